// The store of what happened: an SQLite file beside the settings, written in batches from the
// event loop and read by the History window and `--history`. It never stops the program: when
// the disk is full, the file locked or unreadable, it pauses, says why, keeps what it was given
// in memory (up to a bound) and tries again on a timer.
#pragma once

#include "history/history_event.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QString>
#include <QTimer>

#include <deque>
#include <vector>

inline constexpr int kDefaultHistoryDays = 365;
inline constexpr qint64 kDefaultHistoryMaxBytes = qint64{256} * 1024 * 1024;
// Events kept in memory while the store is paused; the oldest go first beyond it.
inline constexpr std::size_t kMaxPendingEvents = 100000;
inline constexpr int kHistoryRetryMs = 5000;

struct TemperaturePoint {
    qint64 timeMs;
    float first;
    float second;
};

class HistoryStore : public QObject {
    Q_OBJECT
public:
    enum class Mode { Write, ReadOnly };
    // Opens (or creates) the file. A store that cannot be opened is paused, not failed: it
    // keeps trying. ReadOnly never creates, sets aside or changes the file.
    explicit HistoryStore(const QString& path, Mode mode = Mode::Write, QObject* parent = nullptr);
    ~HistoryStore() override;

    const QString& Path() const { return path_; }
    bool IsOpen() const { return db_.isOpen(); }
    // Empty while writing goes well; otherwise why it does not ("the disk is full").
    const QString& PausedWhy() const { return pausedWhy_; }
    // Where a corrupt file was moved to, when it was.
    const QString& SetAside() const { return setAside_; }

    // Queues an event; it is written at the end of this turn of the event loop.
    void Record(const HistoryEvent& event);
    // Writes what is queued now, in one transaction. False (and paused) when it could not.
    bool Flush();
    // What the retry timer does while paused: opens the file again if need be, and writes.
    void Retry();
    std::size_t Pending() const { return pending_.size(); }
    // Events lost because the memory bound was reached while paused.
    std::size_t Dropped() const { return dropped_; }

    // Retention: events older than `days` before now go, and the oldest go while the file
    // holds more than maxBytes of events.
    void SetRetention(int days, qint64 maxBytes);
    // One bounded step of pruning; true when more is left to do. nowMs: the present.
    bool PruneStep(qint64 nowMs);

    std::vector<HistoryEvent> Query(const HistoryFilter& filter);
    // The sensor's readings in [sinceMs, untilMs), oldest first.
    std::vector<TemperaturePoint> Temperatures(qint64 sinceMs, qint64 untilMs);
    // The last state of each relay before sinceMs (-1: none known), for on-time sums.
    std::vector<int> RelayStatesBefore(qint64 sinceMs, int channels);
    // The error of the last query; empty when it went well.
    const QString& QueryError() const { return queryError_; }

signals:
    void Paused(const QString& why);
    void Resumed();
    // A damaged file was set aside and a new one begun.
    void Notice(const QString& text);

private:
    bool Open();
    // The error of the first statement that failed; none when the schema stands.
    QSqlError CreateSchema();
    // Moves a file SQLite cannot read aside, named with the time, so nothing is emptied.
    bool SetFileAside();
    void Pause(const QString& why);
    void ScheduleFlush();
    QString Why(const QSqlError& error) const;

    QString path_;
    QString connection_;
    Mode mode_;
    QSqlDatabase db_;
    std::deque<HistoryEvent> pending_;
    std::size_t dropped_ = 0;
    QString pausedWhy_;
    QString setAside_;
    QString queryError_;
    bool flushQueued_ = false;
    QTimer retryTimer_;
    QTimer pruneTimer_;
    int days_ = kDefaultHistoryDays;
    qint64 maxBytes_ = kDefaultHistoryMaxBytes;
};
