// The history's SQLite file: its schema, batched writes, retention, queries, and the faults a
// file on a disk can have.
#include "history/history_store.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <atomic>

namespace {

// SQLite's primary result codes (the low byte of an extended one).
constexpr int kSqliteBusy = 5;
constexpr int kSqliteLocked = 6;
constexpr int kSqliteReadOnly = 8;
constexpr int kSqliteIoError = 10;
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteFull = 13;
constexpr int kSqliteCantOpen = 14;
constexpr int kSqliteNotADatabase = 26;

// Long enough for another window's batch (a few milliseconds), short enough that a file held
// by another program costs the event loop no visible pause: the batch waits for the retry.
constexpr int kBusyTimeoutMs = 250;
// Rows one pruning step deletes, so a year's worth going at once never stalls the window.
constexpr int kPruneRows = 5000;
constexpr int kPruneIntervalMs = 3600 * 1000;
constexpr qint64 kMsPerDay = qint64{24} * 3600 * 1000;

// Extended codes carry extra bits above the low byte: 778 & 0xff = 10, an I/O error. A native code
// that is not a number gives -1, which matches no constant.
int PrimaryCode(const QSqlError& error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? code & 0xff : -1;
}

// Only corruption and not-a-database count as damage. These make the store set the file aside,
// while every other error only pauses it.
bool IsDamage(const QSqlError& error) {
    const int code = PrimaryCode(error);
    return code == kSqliteCorrupt || code == kSqliteNotADatabase;
}

// QSqlDatabase keeps connections by name, so each store needs its own. The atomic counter gives
// distinct names even to stores made on different threads.
QString NewConnectionName() {
    static std::atomic<int> next{0};
    return QStringLiteral("relaypanel-history-%1").arg(next++);
}

// The cause column is NOT NULL, so -1 stands for "no cause". Query turns any negative value back
// into an empty optional.
QVariant CauseValue(const std::optional<Cause>& cause) {
    return cause ? QVariant(static_cast<int>(*cause)) : QVariant(-1);
}

} // namespace

HistoryStore::HistoryStore(const QString& path, Mode mode, QObject* parent)
    : QObject(parent), path_(QFileInfo(path).absoluteFilePath()), connection_(NewConnectionName()),
      mode_(mode) {
    db_ = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db_.setDatabaseName(path_);
    db_.setConnectOptions(
        mode_ == Mode::ReadOnly
            ? QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs)
            : QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    retryTimer_.setSingleShot(true);
    connect(&retryTimer_, &QTimer::timeout, this, &HistoryStore::Retry);
    pruneTimer_.setSingleShot(true);
    // Pruning runs in steps. While a step reports that more is left, the next one runs at the next
    // turn of the event loop (0 ms). Otherwise it waits an hour.
    connect(&pruneTimer_, &QTimer::timeout, this, [this] {
        const bool more = PruneStep(QDateTime::currentMSecsSinceEpoch());
        pruneTimer_.start(more ? 0 : kPruneIntervalMs);
    });
    // Only a writing store that opened starts pruning. A failed open has already started the retry
    // timer through Pause.
    if (Open() && mode_ == Mode::Write)
        pruneTimer_.start(0);
}

HistoryStore::~HistoryStore() {
    // What the last turn recorded is written before the store goes.
    if (mode_ == Mode::Write && pausedWhy_.isEmpty())
        Flush();
    // The connection is closed and db_ reset before removeDatabase, since Qt warns when a
    // connection is removed while a QSqlDatabase still refers to it.
    db_.close();
    db_ = QSqlDatabase();
    QSqlDatabase::removeDatabase(connection_);
}

QString HistoryStore::Why(const QSqlError& error) const {
    const QString folder = QFileInfo(path_).absolutePath();
    int code = PrimaryCode(error);
    // A failed commit may come without SQLite's code; its words still say what happened.
    if (code < 0 && error.databaseText().contains(QLatin1String("disk is full")))
        code = kSqliteFull;
    switch (code) {
    case kSqliteFull:
        return QStringLiteral("the disk is full");
    case kSqliteBusy:
    case kSqliteLocked:
        return QStringLiteral("%1 is locked by another program").arg(path_);
    case kSqliteReadOnly:
    case kSqliteCantOpen:
        // ReadOnly and CantOpen share one reading: a file that exists but cannot be written is
        // read-only; otherwise the folder is named.
        return QFileInfo::exists(path_) && !QFileInfo(path_).isWritable()
                   ? QStringLiteral("%1 is read-only").arg(path_)
                   : QStringLiteral("cannot write in %1").arg(folder);
    case kSqliteIoError:
        return QStringLiteral("writing %1 failed (%2)").arg(path_, error.databaseText());
    case kSqliteCorrupt:
    case kSqliteNotADatabase:
        return QStringLiteral("%1 is damaged").arg(path_);
    default:
        return error.text();
    }
}

bool HistoryStore::Open() {
    // The check comes first so a reader reports the missing file by name. A reader's Pause starts
    // no retry, so it stays paused.
    if (mode_ == Mode::ReadOnly && !QFileInfo::exists(path_)) {
        Pause(QStringLiteral("%1 does not exist").arg(path_));
        return false;
    }
    // There are at most two attempts. The second happens only after a damaged file has been set
    // aside, and damage found again then pauses.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!db_.open()) {
            Pause(Why(db_.lastError()));
            return false;
        }
        // The first statement reads the file's header: a file that is no database, or a
        // damaged one, shows itself here.
        QSqlError error;
        {
            QSqlQuery probe(db_);
            if (!probe.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")))
                error = probe.lastError();
        }
        // Only a writer creates the schema; a reader uses the tables the file already has.
        if (error.type() == QSqlError::NoError && mode_ == Mode::Write)
            error = CreateSchema();
        if (error.type() == QSqlError::NoError)
            return true;
        // The connection is closed before the file is renamed or the store paused, so a later
        // Retry or Flush sees it closed and reopens it.
        db_.close();
        if (mode_ == Mode::Write && IsDamage(error) && attempt == 0 && SetFileAside())
            continue;
        Pause(Why(error));
        return false;
    }
    return false;
}

QSqlError HistoryStore::CreateSchema() {
    QSqlQuery query(db_);
    // events_time serves time ranges and pruning. events_kind (kind, channel, time) serves
    // RelayStatesBefore and Temperatures.
    const char* statements[] = {
        // Pruning hands pages back to the disk only when the file was made to allow it.
        "PRAGMA auto_vacuum = INCREMENTAL",
        // Two windows of one user write the same file: readers never wait for a writer.
        "PRAGMA journal_mode = WAL",
        // A batch lost in a power cut is acceptable; an fsync on every batch is not.
        "PRAGMA synchronous = NORMAL",
        "CREATE TABLE IF NOT EXISTS events (time INTEGER NOT NULL, kind INTEGER NOT NULL, "
        "cause INTEGER NOT NULL, board INTEGER NOT NULL, channel INTEGER NOT NULL, "
        "value REAL NOT NULL, value2 REAL NOT NULL, text TEXT NOT NULL)",
        "CREATE INDEX IF NOT EXISTS events_time ON events (time)",
        "CREATE INDEX IF NOT EXISTS events_kind ON events (kind, channel, time)",
    };
    // The first statement that fails stops the list and its error is returned. Statements before
    // it stay applied.
    for (const char* statement : statements)
        if (!query.exec(QString::fromLatin1(statement)))
            return query.lastError();
    return QSqlError();
}

bool HistoryStore::SetFileAside() {
    // The stamp is local time to the second. A second set-aside within the same second needs a
    // name that already exists, so the rename fails and the store pauses.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString aside = path_ + QStringLiteral(".damaged-") + stamp;
    if (!QFile::rename(path_, aside)) {
        Pause(QStringLiteral("%1 is damaged and cannot be moved aside").arg(path_));
        return false;
    }
    // Its log goes with it: it belongs to that file, and must not be played into a new one.
    for (const char* suffix : {"-wal", "-shm"})
        if (QFileInfo::exists(path_ + QLatin1String(suffix)))
            QFile::rename(path_ + QLatin1String(suffix), aside + QLatin1String(suffix));
    setAside_ = aside;
    emit Notice(QStringLiteral("history: %1 was damaged; kept as %2, a new one begun")
                    .arg(QFileInfo(path_).fileName(), QFileInfo(aside).fileName()));
    return true;
}

void HistoryStore::Pause(const QString& why) {
    // Paused is emitted only when the reason changes, so repeated failures for the same reason
    // stay quiet. In write mode every call restarts the retry timer.
    const bool changed = pausedWhy_ != why;
    pausedWhy_ = why;
    if (mode_ == Mode::Write)
        retryTimer_.start(kHistoryRetryMs);
    if (changed)
        emit Paused(why);
}

void HistoryStore::Retry() {
    if (!db_.isOpen() && !Open())
        return;
    // Flush clears the pause itself after a commit. This branch covers an empty queue, where Flush
    // returns true without writing anything.
    if (Flush() && !pausedWhy_.isEmpty()) {
        pausedWhy_.clear();
        emit Resumed();
    }
}

void HistoryStore::Record(const HistoryEvent& event) {
    if (mode_ != Mode::Write)
        return;
    // The queue is bounded. At kMaxPendingEvents the oldest event is dropped and counted, so a
    // long pause costs the oldest events rather than memory.
    if (pending_.size() >= kMaxPendingEvents) {
        pending_.pop_front();
        ++dropped_;
    }
    pending_.push_back(event);
    ScheduleFlush();
}

void HistoryStore::ScheduleFlush() {
    // While paused the retry timer writes; every event would otherwise try the disk again.
    if (flushQueued_ || !pausedWhy_.isEmpty())
        return;
    flushQueued_ = true;
    // The queued call gathers every event recorded in the same turn of the event loop into one
    // transaction. flushQueued_ keeps at most one call waiting.
    QMetaObject::invokeMethod(
        this,
        [this] {
            flushQueued_ = false;
            Flush();
        },
        Qt::QueuedConnection);
}

bool HistoryStore::Flush() {
    if (mode_ != Mode::Write)
        return false;
    if (!db_.isOpen() && !Open())
        return false;
    if (pending_.empty())
        return true;
    QSqlError error;
    if (db_.transaction()) {
        QSqlQuery insert(db_);
        bool ok = insert.prepare(
            QStringLiteral("INSERT INTO events (time, kind, cause, board, channel, value, value2, "
                           "text) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"));
        // The loop stops at the first failed insert. The rollback then undoes the whole batch
        // while pending_ keeps it, so a retry writes each event once.
        for (auto it = pending_.begin(); ok && it != pending_.end(); ++it) {
            insert.bindValue(0, it->timeMs);
            insert.bindValue(1, static_cast<int>(it->kind));
            insert.bindValue(2, CauseValue(it->cause));
            insert.bindValue(3, it->board);
            insert.bindValue(4, it->channel);
            insert.bindValue(5, it->value);
            insert.bindValue(6, it->value2);
            // The text column is NOT NULL, so a null QString is stored as an empty string.
            insert.bindValue(7, it->text.isNull() ? QStringLiteral("") : it->text);
            ok = insert.exec();
        }
        if (!ok)
            error = insert.lastError();
        // finish() frees the prepared statement before the commit.
        insert.finish();
        if (ok && db_.commit()) {
            pending_.clear();
            if (!pausedWhy_.isEmpty()) {
                pausedWhy_.clear();
                emit Resumed();
            }
            return true;
        }
        // When every insert succeeded, the failure was the commit, and its error sits on the
        // connection rather than on the query.
        if (ok)
            error = db_.lastError();
        db_.rollback();
    } else {
        error = db_.lastError();
    }
    if (IsDamage(error)) {
        // Nothing of the old file is lost: it is kept aside, and the batch goes to a new one.
        db_.close();
        // Once the damaged file is moved aside and a new one opened, Flush runs again to write the
        // kept batch into the new file.
        if (SetFileAside() && Open())
            return Flush();
        return false;
    }
    // Any other error pauses the store. pending_ is kept, and the retry timer writes it later.
    Pause(Why(error));
    return false;
}

void HistoryStore::SetRetention(int days, qint64 maxBytes) {
    days_ = days;
    maxBytes_ = maxBytes;
    // New limits take effect at once because a pruning step is started now.
    if (mode_ == Mode::Write && db_.isOpen())
        pruneTimer_.start(0);
}

bool HistoryStore::PruneStep(qint64 nowMs) {
    // Returns true when more rows may be left, which tells the timer to run the next step at once.
    if (mode_ != Mode::Write || !db_.isOpen() || !pausedWhy_.isEmpty())
        return false;
    QSqlQuery query(db_);
    const QString deleteOldest = QStringLiteral(
        "DELETE FROM events WHERE rowid IN (SELECT rowid FROM events %1 ORDER BY time LIMIT %2)");
    // Age limit: a step deletes at most kPruneRows of the oldest rows before now minus days_ days;
    // 30 days is 2592000000 ms. A full step means more may remain.
    if (days_ > 0) {
        query.prepare(deleteOldest.arg(QStringLiteral("WHERE time < ?")).arg(kPruneRows));
        query.addBindValue(nowMs - qint64{days_} * kMsPerDay);
        if (!query.exec())
            return false;
        if (query.numRowsAffected() >= kPruneRows)
            return true;
    }
    // Size limit: live bytes are (page_count - freelist_count) * page_size. 10000 pages with 2000
    // free at 4096 bytes gives 32768000 bytes. Over maxBytes_, the oldest rows go, and steps
    // continue while any are deleted.
    if (maxBytes_ > 0) {
        qint64 pages = 0;
        qint64 free = 0;
        qint64 pageSize = 0;
        if (query.exec(QStringLiteral("PRAGMA page_count")) && query.next())
            pages = query.value(0).toLongLong();
        if (query.exec(QStringLiteral("PRAGMA freelist_count")) && query.next())
            free = query.value(0).toLongLong();
        if (query.exec(QStringLiteral("PRAGMA page_size")) && query.next())
            pageSize = query.value(0).toLongLong();
        if ((pages - free) * pageSize > maxBytes_) {
            if (!query.exec(deleteOldest.arg(QString()).arg(kPruneRows)))
                return false;
            return query.numRowsAffected() > 0;
        }
    }
    // Pages freed by the deletions go back to the disk.
    query.exec(QStringLiteral("PRAGMA incremental_vacuum"));
    return false;
}

std::vector<HistoryEvent> HistoryStore::Query(const HistoryFilter& filter) {
    std::vector<HistoryEvent> events;
    queryError_.clear();
    // A closed store gives the reason it paused as the query error.
    if (!db_.isOpen()) {
        queryError_ = pausedWhy_;
        return events;
    }
    // What is still in memory is part of the history too.
    if (mode_ == Mode::Write && pausedWhy_.isEmpty())
        Flush();
    QString sql = QStringLiteral("SELECT time, kind, cause, board, channel, value, value2, text "
                                 "FROM events WHERE time >= ? AND time < ?");
    if (filter.board >= 0)
        sql += QStringLiteral(" AND board = ?");
    if (filter.channel >= 0)
        sql += QStringLiteral(" AND channel = ?");
    if (filter.kind)
        sql += QStringLiteral(" AND kind = ?");
    // rowid breaks ties, so events stamped in the same millisecond come back in the order they
    // were written.
    sql += QStringLiteral(" ORDER BY time, rowid");
    if (filter.limit > 0)
        sql += QStringLiteral(" LIMIT %1").arg(filter.limit);
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    query.prepare(sql);
    query.addBindValue(filter.sinceMs);
    query.addBindValue(filter.untilMs);
    if (filter.board >= 0)
        query.addBindValue(filter.board);
    if (filter.channel >= 0)
        query.addBindValue(filter.channel);
    if (filter.kind)
        query.addBindValue(static_cast<int>(*filter.kind));
    if (!query.exec()) {
        queryError_ = Why(query.lastError());
        return events;
    }
    while (query.next()) {
        HistoryEvent event;
        event.timeMs = query.value(0).toLongLong();
        event.kind = static_cast<EventKind>(query.value(1).toInt());
        const int cause = query.value(2).toInt();
        // The -1 written for "no cause" comes back as an empty optional.
        if (cause >= 0)
            event.cause = static_cast<Cause>(cause);
        event.board = query.value(3).toInt();
        event.channel = query.value(4).toInt();
        event.value = query.value(5).toDouble();
        event.value2 = query.value(6).toDouble();
        event.text = query.value(7).toString();
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<TemperaturePoint> HistoryStore::Temperatures(qint64 sinceMs, qint64 untilMs) {
    std::vector<TemperaturePoint> points;
    queryError_.clear();
    if (!db_.isOpen())
        return points;
    if (mode_ == Mode::Write && pausedWhy_.isEmpty())
        Flush();
    QSqlQuery query(db_);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT time, value, value2 FROM events WHERE kind = ? AND "
                                 "channel = -1 AND time >= ? AND time < ? ORDER BY time"));
    query.addBindValue(static_cast<int>(EventKind::Temperature));
    query.addBindValue(sinceMs);
    query.addBindValue(untilMs);
    if (!query.exec()) {
        queryError_ = Why(query.lastError());
        return points;
    }
    while (query.next())
        points.push_back(
            {query.value(0).toLongLong(), query.value(1).toFloat(), query.value(2).toFloat()});
    return points;
}

// One prepared query is rebound for each channel. This method neither flushes pending events nor
// sets queryError_. A channel with no relay event before sinceMs stays -1, which RelayOnTimes
// counts as off.
std::vector<int> HistoryStore::RelayStatesBefore(qint64 sinceMs, int channels) {
    std::vector<int> states(static_cast<std::size_t>(channels), -1);
    if (!db_.isOpen())
        return states;
    QSqlQuery query(db_);
    query.prepare(QStringLiteral("SELECT value FROM events WHERE kind = ? AND channel = ? AND "
                                 "time < ? ORDER BY time DESC LIMIT 1"));
    for (int n = 0; n < channels; ++n) {
        query.bindValue(0, static_cast<int>(EventKind::Relay));
        query.bindValue(1, n);
        query.bindValue(2, sinceMs);
        if (query.exec() && query.next())
            states[static_cast<std::size_t>(n)] = query.value(0).toDouble() != 0 ? 1 : 0;
    }
    return states;
}
