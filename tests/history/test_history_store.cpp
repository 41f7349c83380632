// The history's store against a file in a temporary folder: what goes in comes out by filter,
// batches, retention, two writers on one file, and the faults of a disk: a file locked by
// another program, a full disk, a folder that cannot be written, a damaged file.
#include "history/history_store.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// Upper bound for waits on the event loop's batched writes.
constexpr int kWaitMs = 5000;
// Starting from a qint64 makes the products 64-bit. For example, 400 * kDayMs is 34,560,000,000,
// which would overflow an int.
constexpr qint64 kDayMs = qint64{24} * 3600 * 1000;
// The tests' times count from here: a time to come, so the store's own pruning by the real
// date never takes what a test wrote.
constexpr qint64 kT0 = 1'800'000'000'000;

// The board is derived from the channel, so channels 0 to 7 are on board 0 and 8 to 15 on board 1.
// For example, n = 11 gives board 1. Times are offsets from kT0.
HistoryEvent Relay(qint64 t, int n, bool on, Cause cause = Cause::Operator) {
    HistoryEvent event;
    event.timeMs = kT0 + t;
    event.kind = EventKind::Relay;
    event.cause = cause;
    event.board = n / 8;
    event.channel = n;
    event.value = on;
    event.text = QStringLiteral("pump %1").arg(n);
    return event;
}

// Built from Relay to get the same time, board, channel and value fields, then marked as an input
// caused by a poll.
HistoryEvent Input(qint64 t, int n, bool closed) {
    HistoryEvent event = Relay(t, n, closed, Cause::Poll);
    event.kind = EventKind::Input;
    event.text = QStringLiteral("door");
    return event;
}

// The two sensor readings go in value and value2. No board or channel is set.
HistoryEvent Temperature(qint64 t, double first, double second) {
    HistoryEvent event;
    event.timeMs = kT0 + t;
    event.kind = EventKind::Temperature;
    event.cause = Cause::Poll;
    event.value = first;
    event.value2 = second;
    return event;
}

// Turns times back into offsets from kT0, so expectations read as small numbers such as {100,
// 200}.
std::vector<qint64> Times(const std::vector<HistoryEvent>& events) {
    std::vector<qint64> times;
    for (const HistoryEvent& event : events)
        times.push_back(event.timeMs - kT0);
    return times;
}

// Each test gets its own temp folder, so the stores never share a file across tests.
class HistoryStoreTest : public ::testing::Test {
protected:
    QString File() const { return QString::fromStdString(dir_.File("relaypanel-history.db")); }
    TempDir dir_;
};

TEST_F(HistoryStoreTest, WhatIsRecordedComesBackWholeAndByFilter) {
    HistoryStore store(File());
    ASSERT_TRUE(store.PausedWhy().isEmpty()) << store.PausedWhy().toStdString();
    // The failure and link events set only a few fields. Their board stays at its default, which
    // the board filter below does not match.
    HistoryEvent failure;
    failure.timeMs = kT0 + 500;
    failure.text = QStringLiteral("board 2 does not answer");
    HistoryEvent link;
    link.timeMs = kT0 + 600;
    link.kind = EventKind::Link;
    link.value = 1;
    link.text = QStringLiteral("COM1 connected");
    const std::vector<HistoryEvent> all = {Relay(100, 3, true),
                                           Input(200, 9, true),
                                           Temperature(300, 21.5, -3.25),
                                           Relay(400, 11, false, Cause::Script),
                                           failure,
                                           link};
    for (const HistoryEvent& event : all)
        store.Record(event);
    // Written by the event loop at the end of this turn, in one batch.
    EXPECT_EQ(store.Pending(), all.size());
    // Pending counts events not yet written. Reaching zero means the event loop wrote the batch.
    ASSERT_TRUE(QTest::qWaitFor([&] { return store.Pending() == 0; }, kWaitMs));

    // A second, read-only store on the same path sees every event, equal field by field and in
    // time order, so the batch really reached the file.
    HistoryStore reader(File(), HistoryStore::Mode::ReadOnly);
    EXPECT_EQ(reader.Query({}), all);

    struct Case {
        const char* what;
        HistoryFilter filter;
        std::vector<qint64> times;
    };
    HistoryFilter since;
    since.sinceMs = kT0 + 300;
    HistoryFilter until;
    until.untilMs = kT0 + 300;
    HistoryFilter board;
    board.board = 1;
    HistoryFilter channel;
    channel.channel = 3;
    HistoryFilter kind;
    kind.kind = EventKind::Input;
    HistoryFilter limit;
    limit.limit = 2;
    // since keeps the event at exactly 300, until drops it, and a limit of 2 returns the two
    // oldest.
    const Case cases[] = {
        {"since, inclusive", since, {300, 400, 500, 600}},
        {"until, exclusive", until, {100, 200}},
        {"board", board, {200, 400}},
        {"channel", channel, {100}},
        {"kind", kind, {200}},
        {"limit", limit, {100, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Times(reader.Query(c.filter)), c.times);
    }
    // Only the one temperature event falls in the window, and both of its readings come back.
    const std::vector<TemperaturePoint> points = reader.Temperatures(kT0, kT0 + 1000);
    ASSERT_EQ(points.size(), 1u);
    EXPECT_FLOAT_EQ(points[0].first, 21.5f);
    EXPECT_FLOAT_EQ(points[0].second, -3.25f);
    // Each channel gets its last relay value before the given time. Channel 3 was switched on at
    // 100, channel 11 off at 400, and channel 0 has no event, so it reads -1.
    EXPECT_EQ(reader.RelayStatesBefore(kT0 + 450, 16)[3], 1);
    EXPECT_EQ(reader.RelayStatesBefore(kT0 + 450, 16)[11], 0);
    EXPECT_EQ(reader.RelayStatesBefore(kT0 + 450, 16)[0], -1);
}

TEST_F(HistoryStoreTest, RetentionDropsWhatIsOlderThanItsDaysAndKeepsTheFileUnderItsSize) {
    HistoryStore store(File());
    // One event a day for 400 days, alternating off and on, with now at the end of the last day.
    const qint64 now = kT0 + 400 * kDayMs;
    for (int day = 0; day < 400; ++day)
        store.Record(Relay(day * kDayMs, 0, day % 2));
    ASSERT_TRUE(store.Flush());
    // A size of 0 drops nothing by size here, since kDefaultHistoryDays events remain afterwards.
    store.SetRetention(kDefaultHistoryDays, 0);
    // PruneStep returns true while there is more to remove, so it is called until it has nothing
    // left.
    while (store.PruneStep(now)) {
    }
    const std::vector<HistoryEvent> left = store.Query({});
    ASSERT_FALSE(left.empty());
    // The cutoff keeps the event exactly kDefaultHistoryDays days old. With D =
    // kDefaultHistoryDays, days 400 - D to 399 survive, which is D events.
    EXPECT_EQ(left.front().timeMs, now - kDefaultHistoryDays * kDayMs);
    EXPECT_EQ(left.size(), static_cast<std::size_t>(kDefaultHistoryDays));

    // A size limit: the oldest go until what is left fits.
    for (int i = 0; i < 20000; ++i)
        store.Record(Relay(400 * kDayMs + i, i % 16, i % 2));
    ASSERT_TRUE(store.Flush());
    const qint64 limit = 256 * 1024;
    // A 256 KiB limit with no day limit, over 20,000 events written at now + 0 to now + 19999.
    store.SetRetention(0, limit);
    while (store.PruneStep(now)) {
    }
    const std::vector<HistoryEvent> kept = store.Query({});
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), 20000u);
    // The newest stay.
    EXPECT_EQ(kept.back().timeMs, now + 19999);
}

// Two stores write to one file in alternating batches of ten, waiting until both have flushed. All
// 100 rows arrive, and neither store pauses over the other.
TEST_F(HistoryStoreTest, TwoWindowsShareOneFile) {
    HistoryStore first(File());
    HistoryStore second(File());
    for (int i = 0; i < 100; ++i) {
        (i % 2 ? first : second).Record(Relay(i, i % 16, true));
        // Each batch at the end of its turn, the two interleaved.
        if (i % 10 == 9) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return first.Pending() == 0 && second.Pending() == 0; }, kWaitMs));
        }
    }
    ASSERT_TRUE(first.Flush());
    ASSERT_TRUE(second.Flush());
    EXPECT_EQ(first.Query({}).size(), 100u);
    EXPECT_TRUE(first.PausedWhy().isEmpty());
    EXPECT_TRUE(second.PausedWhy().isEmpty());
}

TEST_F(HistoryStoreTest, AFileLockedByAnotherProgramPausesTheStoreUntilItIsFree) {
    HistoryStore store(File());
    QSignalSpy paused(&store, &HistoryStore::Paused);
    QSignalSpy resumed(&store, &HistoryStore::Resumed);
    {
        // A separate Qt connection holds SQLite's exclusive lock, so the store's write is refused
        // while it lasts.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "other");
        other.setDatabaseName(File());
        ASSERT_TRUE(other.open());
        QSqlQuery lock(other);
        ASSERT_TRUE(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")));
        store.Record(Relay(1, 1, true));
        // The failed flush pauses the store once and gives a reason, but keeps the event queued.
        EXPECT_FALSE(store.Flush());
        ASSERT_EQ(paused.count(), 1);
        EXPECT_TRUE(store.PausedWhy().contains("locked by another program"))
            << store.PausedWhy().toStdString();
        // Nothing is lost meanwhile, and more comes.
        store.Record(Relay(2, 1, false));
        EXPECT_EQ(store.Pending(), 2u);
        // The lock is released, the query finished and the connection closed inside the block. The
        // QSqlDatabase handle then goes out of scope before removeDatabase, which requires no live
        // handle.
        ASSERT_TRUE(lock.exec(QStringLiteral("ROLLBACK")));
        lock.finish();
        other.close();
    }
    QSqlDatabase::removeDatabase("other");
    // One Retry writes both queued events in order and emits Resumed once.
    store.Retry();
    EXPECT_EQ(resumed.count(), 1);
    EXPECT_TRUE(store.PausedWhy().isEmpty());
    EXPECT_EQ(Times(store.Query({})), (std::vector<qint64>{1, 2}));
}

TEST_F(HistoryStoreTest, AFullDiskPausesTheStoreAndNothingIsLostWhenThereIsRoomAgain) {
    HistoryStore store(File());
    // An empty flush creates the file first, so used is its starting size.
    ASSERT_TRUE(store.Flush());
    const qint64 used = QFileInfo(File()).size();
    HistoryEvent big = Relay(1, 1, true);
    big.text = QString(64 * 1024, QLatin1Char('x'));
    {
        // While the limit is in scope, the file may grow only 4096 bytes past that size. Eight 64
        // KiB texts, about 512 KiB, cannot fit.
        FileSizeLimit limit(static_cast<rlim_t>(used + 4096));
        ASSERT_TRUE(limit.Ok());
        for (int i = 0; i < 8; ++i)
            store.Record(big);
        EXPECT_FALSE(store.Flush());
        EXPECT_FALSE(store.PausedWhy().isEmpty());
        // All eight are still queued, so the failed write dropped nothing.
        EXPECT_EQ(store.Pending(), 8u);
        // While paused, the retry finds no room either.
        store.Retry();
        EXPECT_FALSE(store.PausedWhy().isEmpty());
    }
    // With the limit gone, a single Retry writes all eight events.
    store.Retry();
    EXPECT_TRUE(store.PausedWhy().isEmpty()) << store.PausedWhy().toStdString();
    EXPECT_EQ(store.Query({}).size(), 8u);
}

TEST_F(HistoryStoreTest, AFolderThatCannotBeWrittenPausesTheStoreUntilItCan) {
    const QString folder = QString::fromStdString(dir_.File("gone"));
    // The folder does not exist yet, so the store cannot open.
    HistoryStore store(folder + "/relaypanel-history.db");
    EXPECT_FALSE(store.IsOpen());
    EXPECT_TRUE(store.PausedWhy().contains("cannot write in")) << store.PausedWhy().toStdString();
    // An event recorded while the store is closed is kept and written once the folder exists and
    // Retry reopens the file.
    store.Record(Relay(1, 1, true));
    ASSERT_TRUE(QDir().mkpath(folder));
    store.Retry();
    EXPECT_TRUE(store.PausedWhy().isEmpty()) << store.PausedWhy().toStdString();
    EXPECT_EQ(store.Query({}).size(), 1u);
}

TEST_F(HistoryStoreTest, ADamagedFileIsSetAsideWithItsDateNeverEmptied) {
    struct Case {
        const char* what;
        QByteArray (*make)(const QString& path);
    };
    // Two kinds of damage: bytes that are no database at all, and a real database of 5000 events
    // cut to a third of its size.
    const Case cases[] = {
        {"garbage", [](const QString&) { return QByteArray(10000, '\x5a'); }},
        {"truncated",
         [](const QString& path) {
             {
                 HistoryStore full(path);
                 for (int i = 0; i < 5000; ++i)
                     full.Record(Relay(i, i % 16, i % 2));
                 // The inner scope closes the full store before its file is read back.
                 full.Flush();
             }
             QFile file(path);
             file.open(QIODevice::ReadOnly);
             QByteArray bytes = file.readAll();
             bytes.truncate(bytes.size() / 3);
             return bytes;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const QString path = QString::fromStdString(dir.File("relaypanel-history.db"));
        const QByteArray bytes = c.make(path);
        // The log files beside the database are removed, so the store meets the damaged bytes
        // alone.
        QFile::remove(path + "-wal");
        QFile::remove(path + "-shm");
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
        }
        // The damaged file must be moved aside, unchanged, under a name with ".damaged-" and
        // today's date. A fresh file then holds only the new event, and the store is not paused.
        HistoryStore store(path);
        store.Record(Relay(7, 1, true));
        store.Flush();
        store.Query({});
        EXPECT_TRUE(store.PausedWhy().isEmpty()) << store.PausedWhy().toStdString();
        ASSERT_FALSE(store.SetAside().isEmpty());
        EXPECT_TRUE(QFileInfo(store.SetAside())
                        .fileName()
                        .startsWith("relaypanel-history.db.damaged-" +
                                    QDate::currentDate().toString("yyyyMMdd")));
        QFile aside(store.SetAside());
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), bytes);
        EXPECT_EQ(Times(store.Query({})), (std::vector<qint64>{7}));
    }
}

} // namespace
