// `relaypanel --history`: its options and times, and what it prints from a prepared store as a
// table, CSV and JSON.
#include "history/history_command.h"
#include "history/history_store.h"
#include "support/temp_dir.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include <cstdio>

namespace {

// Noon on a fixed date in local time, so the calendar words are easy to check: "today" is local
// midnight, 12 hours before kNow, and "yesterday" is 36 hours before.
const qint64 kNow = QDateTime(QDate(2026, 12, 17), QTime(12, 0)).toMSecsSinceEpoch();
constexpr qint64 kHourMs = 3600 * 1000;

// Each text is read against kNow. A bare date means its midnight, and "2026-12-17 08:30" is 3 h 30
// min before noon. A time to come ("tomorrow"), month 13 and a negative span give no time at all.
TEST(HistoryCommand, TimesAndOptions) {
    struct TimeCase {
        const char* text;
        std::optional<qint64> ms;
    };
    const TimeCase times[] = {
        {"now", kNow},
        {"2h", kNow - 2 * kHourMs},
        {"90s", kNow - 90 * 1000},
        {"7d", kNow - 7 * 24 * kHourMs},
        {"today", kNow - 12 * kHourMs},
        {"yesterday", kNow - 36 * kHourMs},
        {"2026-12-17", kNow - 12 * kHourMs},
        {"2026-12-17 08:30", kNow - 3 * kHourMs - 30 * 60 * 1000},
        {"2026-12-17T11:59:59", kNow - 1000},
        {"tomorrow", std::nullopt},
        {"2026-13-01", std::nullopt},
        {"-2h", std::nullopt},
    };
    // SCOPED_TRACE names the failing text in the report, since one loop checks every case.
    for (const TimeCase& c : times) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseHistoryTime(QString::fromLatin1(c.text), kNow), c.ms);
    }

    // A separate value ("--since 2h") and the "=" form ("--until=now") are both accepted in one
    // argument list.
    const HistoryRequest all =
        ParseHistoryRequest({"relaypanel", "--history", "--since", "2h", "--until=now", "--channel",
                             "9", "--kind", "input", "--board", "2", "--csv"},
                            kNow);
    ASSERT_TRUE(all.error.isEmpty()) << all.error.toStdString();
    EXPECT_EQ(all.filter.sinceMs, kNow - 2 * kHourMs);
    EXPECT_EQ(all.filter.untilMs, kNow);
    EXPECT_EQ(all.filter.channel, 9);
    // The user counts boards from 1 (see the "1 to 2" error below), but the filter counts from 0,
    // so "--board 2" is kept as 1. Channels are 0 to 15 on both sides, so 9 stays 9.
    EXPECT_EQ(all.filter.board, 1);
    EXPECT_EQ(all.filter.kind, EventKind::Input);
    EXPECT_EQ(all.format, HistoryRequest::Format::Csv);

    struct ErrorCase {
        QStringList arguments;
        const char* error;
    };
    // Each case's arguments follow "relaypanel --history", and the error text must match exactly,
    // quotes and full stop included.
    const ErrorCase errors[] = {
        {{"--since"}, "--since needs a time."},
        {{"--since", "soon"}, "--since: 'soon' is not a time."},
        {{"--channel", "16"}, "--channel: '16' is not a channel from 0 to 15."},
        {{"--board", "0"}, "--board: '0' is not a board from 1 to 2."},
        {{"--kind", "relays"},
         "--kind: 'relays' is not relay, input, temperature, link or failure."},
        {{"--connect"}, "--history: unexpected argument '--connect'."},
    };
    for (const ErrorCase& c : errors) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(
            ParseHistoryRequest(QStringList{"relaypanel", "--history"} + c.arguments, kNow).error,
            QString::fromLatin1(c.error));
    }
}

// SetUp writes the store into the same temp folder as the settings file that Run names, so the
// command finds both there.
class HistoryCommandRun : public ::testing::Test {
protected:
    void SetUp() override {
        HistoryStore store(QString::fromStdString(dir_.File("relaypanel-history.db")));
        HistoryEvent relay;
        // An hour before kNow, on board 0. The text holds a comma so the CSV below has to quote
        // it.
        relay.timeMs = kNow - kHourMs;
        relay.kind = EventKind::Relay;
        relay.cause = Cause::Script;
        relay.board = 0;
        relay.channel = 3;
        relay.value = 1;
        relay.text = QStringLiteral("pump, north");
        // Copied from the relay and then changed, so its value stays 1, which the table prints as
        // "closed". Board 1 is shown to the user as board 2.
        HistoryEvent input = relay;
        input.timeMs = kNow - 10;
        input.kind = EventKind::Input;
        input.cause = Cause::Poll;
        input.board = 1;
        input.channel = 12;
        input.text = QStringLiteral("door");
        store.Record(relay);
        store.Record(input);
        // Record only queues the events, so they are flushed here before the command opens the
        // file. Otherwise it would read an empty store.
        ASSERT_TRUE(store.Flush());
    }

    // Runs the command with the test's settings file; what it printed, and its status.
    std::pair<QString, int> Run(QStringList arguments) {
        // Temporary FILE streams stand in for stdout and stderr, so the command writes to real
        // streams that can be read back.
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        const int status =
            RunHistoryCommand(QStringList{"relaypanel", "--history", "--settings",
                                          QString::fromStdString(dir_.File("relaypanel.ini"))} +
                                  arguments,
                              out, err);
        QFile file;
        // The command left the stream's position at its end, so it is rewound before reading. The
        // QFile only wraps the stream and does not close it, which is why fclose follows.
        file.open(out, QIODevice::ReadOnly);
        file.seek(0);
        const QString text = QString::fromUtf8(file.readAll());
        file.close();
        std::fclose(out);
        std::fclose(err);
        return {text, status};
    }

    TempDir dir_;
};

TEST_F(HistoryCommandRun, PrintsTheStoreAsATableCsvOrJson) {
    // With no format option the output is a table, one line per event, so two events give two
    // newlines.
    const auto [table, tableStatus] = Run({});
    EXPECT_EQ(tableStatus, 0);
    EXPECT_EQ(table.count(QLatin1Char('\n')), 2);
    EXPECT_TRUE(table.contains("relay 3 on (pump, north)")) << table.toStdString();
    EXPECT_TRUE(table.contains("input 12 closed (door)"));
    // The time column uses the same formatting as EventTimeText, so the test builds the expected
    // text the same way.
    EXPECT_TRUE(table.contains(EventTimeText(kNow - kHourMs)));

    // The CSV has a header and one row, because only the relay passes "--kind relay". Rows end in
    // CRLF, board 0 is printed as 1, the empty value2 stays empty, and the text is quoted for its
    // comma.
    const auto [csv, csvStatus] = Run({"--csv", "--kind", "relay"});
    EXPECT_EQ(csvStatus, 0);
    const QStringList lines = csv.split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2);
    EXPECT_EQ(lines[0], "time,kind,board,channel,value,value2,cause,text");
    EXPECT_TRUE(lines[1].endsWith(",relay,1,3,1,,script,\"pump, north\""))
        << lines[1].toStdString();

    const auto [json, jsonStatus] = Run({"--json", "--since", "30m"});
    EXPECT_EQ(jsonStatus, 0);
    const QJsonArray array = QJsonDocument::fromJson(json.toUtf8()).array();
    // Only what is at most half an hour old, and kNow is in the past of the real clock: none.
    EXPECT_TRUE(array.isEmpty());
    // Only the input is on channel 12. Its board 1 is written as 2 in the JSON, and its cause is
    // written as a word.
    const auto [all, allStatus] = Run({"--json", "--channel", "12"});
    const QJsonArray one = QJsonDocument::fromJson(all.toUtf8()).array();
    ASSERT_EQ(one.size(), 1);
    EXPECT_EQ(one[0].toObject().value("kind").toString(), "input");
    EXPECT_EQ(one[0].toObject().value("board").toInt(), 2);
    EXPECT_EQ(one[0].toObject().value("cause").toString(), "poll");
}

// The settings point into a folder with no store, so the command must exit with status 1 and must
// not create an empty database there.
TEST_F(HistoryCommandRun, NoStoreIsAnErrorAndNothingIsCreated) {
    TempDir empty;
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const QString settings = QString::fromStdString(empty.File("relaypanel.ini"));
    EXPECT_EQ(RunHistoryCommand({"relaypanel", "--history", "--settings", settings}, out, err), 1);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(empty.File("relaypanel-history.db"))));
    std::fclose(out);
    std::fclose(err);
}

} // namespace
