// One thing that happened to the boards, as the history keeps it, and what a query asks for.
#pragma once

#include "panel/event_cause.h"

#include <QString>
#include <QtGlobal>

#include <limits>
#include <optional>
#include <vector>

enum class EventKind { Relay, Input, Temperature, Link, Failure };

struct HistoryEvent {
    qint64 timeMs = 0; // milliseconds since the epoch, UTC
    EventKind kind = EventKind::Failure;
    std::optional<Cause> cause;
    int board = -1;   // 0 or 1; -1: no board
    int channel = -1; // the output's or input's number, 0 to 15; -1: none
    // Relay and input: 1 on (closed), 0 off (open); temperatures: the sensor's first and second
    // value in degrees; link: 1 up, 0 down.
    double value = 0;
    double value2 = 0;
    QString text; // the channel's or input's name at the time, the failure's words, the link

    bool operator==(const HistoryEvent&) const = default;
};

struct HistoryFilter {
    qint64 sinceMs = std::numeric_limits<qint64>::min();
    qint64 untilMs = std::numeric_limits<qint64>::max(); // exclusive
    int board = -1;
    int channel = -1;
    std::optional<EventKind> kind;
    int limit = 0; // 0: all
};

QString KindName(EventKind kind);
std::optional<EventKind> KindFromName(const QString& name);
std::optional<Cause> CauseFromName(const QString& name);
// "relay 3 on", "input 5 closed", "12.50 / 31.00 °C", "link up", the failure's words.
QString EventText(const HistoryEvent& event);

// Local time to the millisecond, as people read it: "2026-12-17 23:10:05.123".
QString EventTimeText(qint64 timeMs);
// One CSV table of events (RFC 4180, a header line, times in ISO 8601 with their offset).
QString EventsCsv(const std::vector<HistoryEvent>& events);
// How long each of `channels` relays was on within [sinceMs, untilMs): from its relay events
// in that range (oldest first) and its state before it (-1 unknown, counted as off).
std::vector<qint64> RelayOnTimes(const std::vector<HistoryEvent>& events,
                                 const std::vector<int>& before, qint64 sinceMs, qint64 untilMs);
// "2 h 05 min", "3 min 20 s", "12 s".
QString DurationText(qint64 ms);
