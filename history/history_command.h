// `relaypanel --history`: prints what the store beside the settings file holds, without a
// window, as a table, CSV or JSON.
#pragma once

#include "history/history_event.h"

#include <QString>
#include <QStringList>

#include <cstdio>

// The command line asks for the history (it holds --history).
bool IsHistoryCommand(const QStringList& arguments);

struct HistoryRequest {
    HistoryFilter filter;
    enum class Format { Table, Csv, Json } format = Format::Table;
    QString settingsFile; // empty: the usual one
    QString error;        // what is wrong with the command line, for a person
};

// arguments[0] is the program. nowMs: the present, for times such as "2h" (ago) or "today".
HistoryRequest ParseHistoryRequest(const QStringList& arguments, qint64 nowMs);
// A time as the options take it: "2026-12-17", "2026-12-17 08:30", "2026-12-17T08:30:15", a
// time ago ("90s", "30m", "2h", "7d"), "now", "today" or "yesterday" (their midnight).
std::optional<qint64> ParseHistoryTime(const QString& text, qint64 nowMs);
// Prints the events as the request asks.
QString FormatEvents(const std::vector<HistoryEvent>& events, HistoryRequest::Format format);
// Runs the command: 0 when printed, 1 when the store cannot be read, 2 for a bad command line.
int RunHistoryCommand(const QStringList& arguments, std::FILE* out = stdout,
                      std::FILE* err = stderr);
