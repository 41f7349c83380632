// Every request the program sends, the replies a device gives, exception replies and broken
// frames, run through the real commands on the exchange queue over a canned line, to the rows
// the traffic view and the log show: bytes, meaning and verdict.
#include "modbus/commands.h"
#include "modbus/crc.h"
#include "modbus/decode.h"
#include "panel/exchange_queue.h"
#include "queued_link.h"

#include <gtest/gtest.h>

#include <list>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Grows the frame by two bytes and has AppendCrc fill them from the bytes before them, so the
// result is the input followed by its CRC.
Bytes Sealed(Bytes frame) {
    frame.resize(frame.size() + 2);
    AppendCrc(frame.data(), static_cast<int>(frame.size()) - 2);
    return frame;
}

// Flips every bit of the final byte, the CRC's high byte, so the frame's CRC no longer matches its
// contents.
Bytes BadCrc(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// Drops the final byte, so the frame is one byte short of the length the request expects back.
Bytes Short(Bytes frame) {
    frame.pop_back();
    return frame;
}

// Appends a zero byte after the CRC, one byte past a complete frame.
Bytes Extra(Bytes frame) {
    frame.push_back(0x00);
    return frame;
}

// Answers every request with the same bytes, at once.
class CannedLink : public QueuedLink {
public:
    // The same bytes answer every write. Left empty, nothing arrives and the exchange has to end
    // without a reply, which the "no reply" case relies on.
    Bytes reply;

    // Each write triggers the reply straight away, from inside the write hook.
    CannedLink() {
        onWrite = [this](const Bytes&) {
            if (!reply.empty())
                Arrive(reply);
        };
    }
};

// The rows, exactly as the traffic view records them.
class RowRecorder : public ExchangeObserver {
public:
    // Rows in the order the queue reports them; where stray bytes are waiting, their row comes
    // before the request's.
    std::vector<TrafficRow> rows;
    void RequestSent(const Frame& request) override { rows.push_back(RequestRow(request)); }
    void ExchangeEnded(const Frame& request, const ReplyBuffer& reply,
                       const Outcome& outcome) override {
        rows.push_back(ReplyRow(request, reply, outcome));
    }
    // Bytes the queue found on the line that belong to no exchange; they get a row of their own.
    void StrayBytes(const std::uint8_t* bytes, int count) override {
        rows.push_back(StrayRow(bytes, count));
    }
};

// requestHex may be null, which skips the byte comparison for that case. replyMeaning is empty
// where the reply is too broken to read.
struct Case {
    const char* name;
    Command command;
    Bytes reply;
    const char* requestHex;
    const char* requestMeaning;
    const char* replyMeaning;
    const char* verdict;
};

// Board 1, coil 3 on, with its CRC written out. A correct device echoes this frame whole, so it
// serves both as a request and as a reply.
const Bytes kCoil3On = {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A};
// Board 2's coil reply carries one data byte, 0x0D, which is 00001101. Read bit 0 first, it shows
// as 10110000.
const Bytes kCoilsOf2 = Sealed({0x02, 0x01, 0x01, 0x0D});
// Sensor 3's two registers, 0x0929 and 0xFE02. They read as 2345 and, signed, -510, and are shown
// in hundredths as 23.45 and -5.10.
const Bytes kTemperatures = Sealed({0x03, 0x03, 0x04, 0x09, 0x29, 0xFE, 0x02});

// Each case runs one real command against a fixed reply and checks the request row and the reply
// row the observer receives.
TEST(Decode, EveryRequestItsReplyAndTheVerdict) {
    const Command switchCoil3On = SwitchCoilCommand(1, 3, true);
    const Command readCoils2 = ReadCoilsCommand(2);
    const Command readTemps3 = ReadTemperaturesCommand(3);
    const std::vector<Case> cases = {
        // Every request the program sends, answered as a board or the sensor answers it.
        {"switch coil on", switchCoil3On, kCoil3On, "01 05 00 03 FF 00 7C 3A",
         "board 1: switch coil 3 on", "board 1: coil 3 on", "ok"},
        {"switch coil off", SwitchCoilCommand(1, 3, false),
         Sealed({0x01, 0x05, 0x00, 0x03, 0x00, 0x00}), "01 05 00 03 00 00 3D CA",
         "board 1: switch coil 3 off", "board 1: coil 3 off", "ok"},
        {"all on", WriteAllCoilsCommand(2, true), Sealed({0x02, 0x0F, 0x00, 0x00, 0x00, 0x08}),
         nullptr, "board 2: switch all coils on", "board 2: wrote 8 coils from 0", "ok"},
        {"all off", WriteAllCoilsCommand(2, false), Sealed({0x02, 0x0F, 0x00, 0x00, 0x00, 0x08}),
         nullptr, "board 2: switch all coils off", "board 2: wrote 8 coils from 0", "ok"},
        {"read coils", readCoils2, kCoilsOf2, nullptr, "board 2: read coils",
         "board 2: coils 10110000", "ok"},
        {"read inputs", ReadInputsCommand(1), Sealed({0x01, 0x02, 0x01, 0x80}), nullptr,
         "board 1: read inputs", "board 1: inputs 00000001", "ok"},
        {"read address", ReadAddressCommand(), Sealed({0x05, 0x03, 0x02, 0x00, 0x05}),
         "00 03 00 00 00 01 85 DB", "address 0: read bus address", "address 5: bus address 5",
         "ok"},
        {"set address", SetAddressCommand(7), Sealed({0x00, 0x10, 0x00, 0x00, 0x00, 0x01}), nullptr,
         "address 0: set bus address 7", "address 0: bus address written", "ok"},
        {"set speed", SetSpeedCommand(0, 3), Sealed({0x00, 0x10, 0x03, 0xE9, 0x00, 0x01}), nullptr,
         "address 0: set speed 9600 (code 3)", "address 0: speed code written", "ok"},
        {"set speed by its code", SetSpeedCommand(2, 5),
         Sealed({0x02, 0x10, 0x03, 0xE9, 0x00, 0x01}), nullptr,
         "address 2: set speed 38400 (code 5)", "address 2: speed code written", "ok"},
        {"set speed of an unknown code", SetSpeedCommand(2, 9),
         Sealed({0x02, 0x10, 0x03, 0xE9, 0x00, 0x01}), nullptr, "address 2: set speed code 9",
         "address 2: speed code written", "ok"},
        {"read temperatures", readTemps3, kTemperatures, nullptr, "sensor 3: read temperatures",
         "sensor 3: 23.45 / -5.10", "ok"},
        // Exception replies, named and not.
        {"exception", readCoils2, Sealed({0x02, 0x81, 0x02}), nullptr, "board 2: read coils",
         "board 2: exception 02 (illegal data address)", "exception 02 (illegal data address)"},
        {"exception to a write", switchCoil3On, Sealed({0x01, 0x85, 0x04}), nullptr,
         "board 1: switch coil 3 on", "board 1: exception 04 (device failure)",
         "exception 04 (device failure)"},
        {"unnamed exception", readTemps3, Sealed({0x03, 0x83, 0x0C}), nullptr,
         "sensor 3: read temperatures", "sensor 3: exception 0C (unknown exception)",
         "exception 0C (unknown exception)"},
        // Broken frames: nothing to read in them, the verdict says why.
        {"no reply", readCoils2, {}, nullptr, "board 2: read coils", "", "no reply"},
        {"incomplete", readCoils2, Short(kCoilsOf2), nullptr, "board 2: read coils", "",
         "incomplete"},
        {"bad CRC", readTemps3, BadCrc(kTemperatures), nullptr, "sensor 3: read temperatures", "",
         "bad CRC"},
        {"echo mismatch", switchCoil3On, Sealed({0x01, 0x05, 0x00, 0x04, 0xFF, 0x00}), nullptr,
         "board 1: switch coil 3 on", "board 1: coil 4 on", "echo mismatch"},
        {"wrong function", readCoils2, Sealed({0x02, 0x02, 0x01, 0x0D}), nullptr,
         "board 2: read coils", "board 2: inputs 10110000", "wrong function code"},
        // A byte too many: the frame in front is still read, the verdict refuses it.
        {"extra byte", readCoils2, Extra(kCoilsOf2), nullptr, "board 2: read coils",
         "board 2: coils 10110000", "reply too long"},
    };
    // Each case on a line and a queue of its own, all side by side on the one event loop, so
    // the cases without a sound reply wait out one reply window together.
    struct Run {
        // Each run owns its link, recorder and queue; the queue holds pointers to the first two,
        // so none of them may move.
        CannedLink link;
        RowRecorder recorder;
        ExchangeQueue queue;
        bool ended = false;
    };
    // A std::list keeps every Run at a fixed address as more are added. A vector could move them
    // and break the &run captured by the callback and the pointers handed to the queue.
    std::list<Run> runs;
    for (const Case& c : cases) {
        Run& run = runs.emplace_back();
        run.link.reply = c.reply;
        run.queue.SetLink(&run.link);
        run.queue.AddObserver(&run.recorder);
        // The callback only marks the exchange done; everything checked comes from the recorder's
        // rows.
        run.queue.Enqueue(c.command, ExchangeQueue::Priority::Operator,
                          [&run](const CommandResult&) { run.ended = true; });
    }
    // If RunUntil returns false, the test stops before any row is read.
    ASSERT_TRUE(RunUntil([&] {
        for (const Run& run : runs)
            if (!run.ended)
                return false;
        return true;
    }));

    // Runs were created in the same order as cases, so walking both together pairs each case with
    // its own run.
    auto run = runs.begin();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RowRecorder& recorder = (run++)->recorder;

        // Nothing was waiting on these lines, so there is no stray row; each exchange gives
        // exactly one request row and one reply row.
        ASSERT_EQ(recorder.rows.size(), 2u);
        const TrafficRow& sent = recorder.rows[0];
        const TrafficRow& received = recorder.rows[1];
        EXPECT_EQ(sent.direction, Direction::Sent);
        if (c.requestHex) {
            EXPECT_EQ(HexBytes(sent.bytes.data(), static_cast<int>(sent.bytes.size())),
                      c.requestHex);
        }
        EXPECT_EQ(sent.meaning, c.requestMeaning);
        EXPECT_EQ(sent.verdict, "");
        EXPECT_EQ(received.direction, Direction::Received);
        // The received row holds the bytes exactly as they came, including a short, spoilt or
        // overlong frame.
        EXPECT_EQ(received.bytes, c.reply);
        EXPECT_EQ(received.meaning, c.replyMeaning);
        EXPECT_EQ(received.verdict, c.verdict);
    }
}

TEST(Decode, BytesWaitingBeforeARequestAreShownAndDropped) {
    CannedLink link;
    link.reply = kCoil3On;
    // Three bytes are already on the line before the request. They must show up as a stray row
    // ahead of the request, and the coil write still succeeds.
    link.waiting = {0x55, 0xAA, 0x01};
    RowRecorder recorder;
    ExchangeQueue queue;
    queue.SetLink(&link);
    queue.AddObserver(&recorder);

    EXPECT_TRUE(RunCommand(queue, SwitchCoilCommand(1, 3, true)).Ok());

    // The rows are the stray bytes, then the request, then the reply.
    ASSERT_EQ(recorder.rows.size(), 3u);
    EXPECT_EQ(recorder.rows[0].direction, Direction::Received);
    EXPECT_EQ(recorder.rows[0].bytes, (Bytes{0x55, 0xAA, 0x01}));
    EXPECT_EQ(recorder.rows[0].verdict, kStrayVerdict);
    EXPECT_EQ(recorder.rows[1].meaning, "board 1: switch coil 3 on");
    EXPECT_EQ(recorder.rows[2].verdict, "ok");
}

// With no link set on the queue, the request is shown but never sent.
TEST(Decode, ARequestWithNothingConnectedIsShownAsNotSent) {
    RowRecorder recorder;
    ExchangeQueue queue;
    queue.AddObserver(&recorder);

    EXPECT_FALSE(RunCommand(queue, SwitchCoilCommand(1, 3, true)).Ok());

    // Only the request row appears, with verdict "not connected"; no reply row follows because
    // nothing was awaited.
    ASSERT_EQ(recorder.rows.size(), 1u);
    EXPECT_EQ(recorder.rows[0].direction, Direction::Sent);
    // The row still shows the full built request, identical to the literal coil-3 frame.
    EXPECT_EQ(recorder.rows[0].bytes, kCoil3On);
    EXPECT_EQ(recorder.rows[0].meaning, "board 1: switch coil 3 on");
    EXPECT_EQ(recorder.rows[0].verdict, "not connected");
}

TEST(Decode, AnEchoOfTheRequestIsShownAsDroppedNotAsTheReply) {
    const Frame request = WriteCoilFrame(1, 3, true);
    ReplyBuffer reply;
    // The line gave back the request's own 8 bytes and nothing more. The row must report that echo
    // as dropped rather than show it as the reply's bytes.
    reply.echo = request.length;
    Outcome outcome;
    outcome.reason = Reason::NoReply;
    const TrafficRow row = ReplyRow(request, reply, outcome);
    EXPECT_EQ(row.direction, Direction::Received);
    EXPECT_TRUE(row.bytes.empty());
    EXPECT_NE(row.meaning.find("the request's echo (8 bytes) dropped"), std::string::npos)
        << row.meaning;
    // The verdict here is the same text Verdict gives for this outcome anywhere else.
    EXPECT_EQ(row.verdict, Verdict(outcome));
}

struct FrameCase {
    const char* name;
    Bytes request; // sealed
    const char* meaning;
};

// DescribeRequest has to name frames this program never builds. For example, start 0x0010 and
// count 0x0004 read as "4 coils from 16", and register value 0x012C reads as 300.
TEST(Decode, RequestsOfOtherMastersOnTheLine) {
    // What the program never sends, but a view of the line can still meet.
    const std::vector<FrameCase> cases = {
        {"coils elsewhere", Sealed({0x04, 0x01, 0x00, 0x10, 0x00, 0x04}),
         "board 4: read 4 coils from 16"},
        {"registers", Sealed({0x09, 0x03, 0x00, 0x64, 0x00, 0x03}),
         "address 9: read 3 registers from 100"},
        {"coil pattern", Sealed({0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0x0D}),
         "board 1: write coils 10110000"},
        {"other register", Sealed({0x01, 0x10, 0x00, 0x05, 0x00, 0x01, 0x02, 0x01, 0x2C}),
         "address 1: write register 5 = 300"},
        {"unknown function", Sealed({0x01, 0x2B, 0x0E, 0x01, 0x00, 0x00}),
         "address 1: function 2B"},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Frame holds a fixed-size byte array. The sealed request is copied to its front and
        // length is set to the sealed size; every request here fits.
        Frame frame;
        std::copy(c.request.begin(), c.request.end(), frame.bytes.begin());
        frame.length = static_cast<int>(c.request.size());
        EXPECT_EQ(DescribeRequest(frame), c.meaning);
    }
}

} // namespace
