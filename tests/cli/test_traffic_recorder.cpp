// The traffic recorder without a window: rows from the exchanges, named by their link, the
// newest kept up to the limit and handed to a view while one is open; and the text of a row
// for the log and for CSV files.
#include "cli/traffic.h"
#include "modbus/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TrafficRecorder, KeepsTheNewestRowsNamedByTheirLinkAndFeedsAnOpenView) {
    std::string link = "COM7";
    TrafficRecorder recorder([&link] { return link; }, 3);
    std::vector<TrafficRow> viewed;
    for (int coil = 0; coil < 5; ++coil) {
        if (coil == 2)
            recorder.SetViewSink([&viewed](const TrafficRow& row) { viewed.push_back(row); });
        if (coil == 4)
            link = "LAN";
        recorder.RequestSent(WriteCoilFrame(1, static_cast<std::uint8_t>(coil), true));
    }
    ASSERT_EQ(recorder.Rows().size(), 3u);
    EXPECT_EQ(recorder.Rows().front().bytes, RequestRow(WriteCoilFrame(1, 2, true)).bytes);
    EXPECT_EQ(recorder.Rows().back().bytes, RequestRow(WriteCoilFrame(1, 4, true)).bytes);
    EXPECT_EQ(recorder.Rows()[1].link, "COM7");
    EXPECT_EQ(recorder.Rows().back().link, "LAN");
    // Only what came while the view was open.
    ASSERT_EQ(viewed.size(), 3u);
    EXPECT_EQ(viewed.front().bytes, recorder.Rows().front().bytes);
    recorder.ClearRows();
    EXPECT_TRUE(recorder.Rows().empty());
}

TEST(TrafficRecorder, RowsReadAsLogLinesAndCsvRecords) {
    TrafficRow row = RequestRow(WriteCoilFrame(1, 3, true));
    row.link = "COM7";
    EXPECT_TRUE(TrafficLogLine(row).startsWith("COM7 sent [01][05][00][03][FF][00]"))
        << TrafficLogLine(row).toStdString();
    row.direction = Direction::Received;
    row.meaning = "board 1: coil 3 on, \"held\"";
    row.verdict = "ok";
    row.replyTimeUs = 12345;
    const QString log = TrafficLogLine(row);
    EXPECT_TRUE(log.startsWith("COM7 received <01><05><00><03><FF><00>")) << log.toStdString();
    EXPECT_TRUE(log.endsWith(" | board 1: coil 3 on, \"held\" | ok | reply 12.3 ms"))
        << log.toStdString();
    // A cell with a comma or a quote is quoted, its quotes doubled.
    const QString csv = TrafficCsvLine(row);
    EXPECT_TRUE(csv.contains(",\"board 1: coil 3 on, \"\"held\"\"\",ok,12.3")) << csv.toStdString();
    EXPECT_EQ(TrafficCsvHeader().count(','), csv.count(',') - 1); // the comma inside the quotes
}

} // namespace
