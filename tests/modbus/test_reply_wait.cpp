// The reply window, the reply area and its collector, and the queue's step that waits for a
// reply: pieces, exact counts, late bytes, a line that hangs up or echoes. No window, no process:
// the queue runs on this program's event loop over in-process lines.
#include "modbus/commands.h"
#include "modbus/crc.h"
#include "modbus/frames.h"
#include "modbus/reply_wait.h"
#include "panel/exchange_queue.h"
#include "queued_link.h"
#include "socket_link.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kCoilReply = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x54, 0x0D};

Bytes Collected(const ReplyBuffer& reply) {
    return Bytes(reply.bytes.begin(), reply.bytes.begin() + reply.count);
}

TEST(ReplyWindow, AddsWireTimeAndSilencesToTheAllowance) {
    // 10 + 8 bytes of 10 bits and two 3.5-character silences: 250 bits, 104.2 ms at 2400.
    EXPECT_EQ(ReplyWindowMs(kReadPollLimit, 10, 8, 2400, {0, 10}), kReadPollLimit + 105);
    // At 9600 the same exchange needs 26.04 ms on the wire.
    EXPECT_EQ(ReplyWindowMs(kReadPollLimit, 10, 8, 9600, {0, 10}), kReadPollLimit + 27);
    // A write's short poll limit is lengthened to what a real line needs.
    EXPECT_EQ(ReplyWindowMs(kWritePollLimit, 10, 8, 2400, {0, 10}), kLineAllowanceMs + 105);
    // Without a known format a character counts 11 bits: 275 bits, 114.6 ms at 2400.
    EXPECT_EQ(ReplyWindowMs(kWritePollLimit, 10, 8, 2400), kLineAllowanceMs + 115);
    // Unknown speed (a LAN gateway) counts as the slowest line.
    EXPECT_EQ(ReplyWindowMs(20, 10, 8, 0), ReplyWindowMs(20, 10, 8, kAssumedBaud));
    EXPECT_EQ(ReplyWindowMs(20, 10, 8, -5), ReplyWindowMs(20, 10, 8, kAssumedBaud));
    EXPECT_EQ(ReplyWindowMs(WriteAllCoilsFrame(1, true), 0), kLineAllowanceMs + 115);
}

TEST(ReplyWindow, StaysWithinBoundsOfWritesAndReadsAtTheSlowestSpeed) {
    const Frame frames[] = {
        WriteAllCoilsFrame(1, true), WriteAllCoilsFrame(1, false), WriteCoilFrame(1, 0, true),
        ReadCoilsFrame(1),           ReadInputsFrame(1),           ReadAddressFrame(),
        SetAddressFrame(1),          SetSpeedFrame(1, 1),          ReadTemperaturesFrame(1)};
    for (const Frame& frame : frames) {
        const int window = ReplyWindowMs(frame, kAssumedBaud);
        if (frame.pollLimit == kWritePollLimit)
            EXPECT_LE(window, 250) << "function " << int(frame.Function());
        else
            EXPECT_LE(window, 500) << "function " << int(frame.Function());
        // Faster lines never get a longer window.
        for (int baud : {4800, 9600, 19200, 38400, 57600, 115200})
            EXPECT_LE(ReplyWindowMs(frame, baud), window);
        // And every window leaves the device its poll limit beyond the wire time.
        EXPECT_GT(ReplyWindowMs(frame, 115200), frame.pollLimit);
    }
}

const Frame& AllFrames(int i) {
    static const Frame frames[] = {
        WriteAllCoilsFrame(1, true), WriteAllCoilsFrame(1, false), WriteCoilFrame(1, 0, true),
        ReadCoilsFrame(1),           ReadInputsFrame(1),           ReadAddressFrame(),
        SetAddressFrame(1),          SetSpeedFrame(1, 1),          ReadTemperaturesFrame(1)};
    return frames[i];
}
constexpr int kFrameCount = 9;

// Microseconds count characters of `bits` bits take at baud.
long long WireUs(int count, int baud, int bits) {
    return (static_cast<long long>(count) * bits * 1000000 + baud - 1) / baud;
}

// The speeds a board is sold with.
constexpr int kListedSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};

// When the reply's last byte reaches the computer, counted from the write: the request on the
// wire, the board's turnaround, the reply on the wire, the adapter holding the last bytes for its
// latency timer, and a USB frame each way.
long long LastByteUs(const Frame& frame, int baud, int bits, int turnaroundMs, int latencyMs) {
    constexpr long long kUsbFrameUs = 1000;
    return WireUs(frame.length, baud, bits) + turnaroundMs * 1000LL +
           WireUs(frame.replyLength, baud, bits) + latencyMs * 1000LL + 2 * kUsbFrameUs;
}

// What the scheduler may add before the wait notices the bytes.
constexpr long long kWakeMarginUs = 10000;

struct RealLineCase {
    const char* name;
    int linkBaud; // what the link reports; 0 over LAN
    int lineBaud; // what the line between adapter (or gateway) and board runs at
    int linkBits; // what the link reports of its format; 0 unknown
    int lineBits; // the line's real character
};

std::vector<RealLineCase> RealLines() {
    std::vector<RealLineCase> cases;
    for (int baud : kListedSpeeds) {
        cases.push_back({"8N1", baud, baud, 10, 10});
        cases.push_back({"8E1", baud, baud, 11, 11});
        cases.push_back({"8E2", baud, baud, 12, 12});
        cases.push_back({"format unknown, 8E1", baud, baud, 0, 11});
        cases.push_back({"LAN gateway, 8N1", 0, baud, 0, 10});
        cases.push_back({"LAN gateway, 8E1", 0, baud, 0, 11});
    }
    return cases;
}

// A board that takes 40 ms to answer, behind an adapter that holds bytes 16 ms, is heard at every
// listed speed, serial or over LAN, without any setting; and the slowest boards (50 ms) too.
TEST(ReplyWindow, ASlowBoardBehindAUsbAdapterIsHeardWithoutASetting) {
    for (const RealLineCase& c : RealLines()) {
        for (int i = 0; i < kFrameCount; ++i) {
            const Frame& frame = AllFrames(i);
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.lineBaud) + ", function " +
                         std::to_string(frame.Function()));
            const long long windowUs =
                ReplyWindowMs(frame, c.linkBaud, ReplyTiming{0, c.linkBits}) * 1000LL;
            EXPECT_GE(windowUs, LastByteUs(frame, c.lineBaud, c.lineBits, 40, 16) + kWakeMarginUs);
            EXPECT_GE(windowUs, LastByteUs(frame, c.lineBaud, c.lineBits, kSlowestBoardMs,
                                           kAdapterLatencyMs) +
                                    kWakeMarginUs);
        }
    }
}

// What a board that never answers costs, automatic and with the format unknown: the figures the
// header gives.
TEST(ReplyWindow, ASilentBoardCostsABoundedTime) {
    struct Case {
        const char* name;
        Frame frame;
        int baud;
        int windowMs;
    };
    const Case cases[] = {
        {"write at 2400", WriteAllCoilsFrame(1, true), 2400, 195},
        {"read at 2400", ReadCoilsFrame(1), 2400, 197},
        {"longest at 2400", SetAddressFrame(1), 2400, 233},
        {"write over LAN", WriteAllCoilsFrame(1, true), 0, 195},
        {"read over LAN", ReadCoilsFrame(1), 0, 197},
        {"write at 115200", WriteAllCoilsFrame(1, true), 115200, 83},
        {"read at 115200", ReadCoilsFrame(1), 115200, 103},
        {"longest at 115200", SetAddressFrame(1), 115200, 103},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReplyWindowMs(c.frame, c.baud), c.windowMs);
    }
    // And whatever the format, never past a quarter second at the slowest listed speed.
    for (int i = 0; i < kFrameCount; ++i)
        for (int bits : {10, 11, 12})
            EXPECT_LE(ReplyWindowMs(AllFrames(i), 2400, {0, bits}), 250);
}

// A reply timeout set by the operator replaces the allowance beyond the wire time: the wire time
// always stays, so even a tiny setting leaves the slowest line possible.
TEST(ReplyWindow, ASetTimeoutReplacesTheAllowanceButNeverTheWireTime) {
    struct Case {
        const char* name;
        int timeoutMs;
        int allowanceMs; // beyond the wire time, for a write and for a read
        int writeAllowanceMs;
    };
    const Case cases[] = {
        {"automatic", 0, kReadPollLimit, kLineAllowanceMs},
        {"negative counts as automatic", -40, kReadPollLimit, kLineAllowanceMs},
        {"one millisecond", 1, 1, 1},
        {"shorter than automatic", 30, 30, 30},
        {"longer than automatic", 2000, 2000, 2000},
        {"longest", kMaxReplyTimeoutMs, kMaxReplyTimeoutMs, kMaxReplyTimeoutMs},
        {"past the longest", 1000000, kMaxReplyTimeoutMs, kMaxReplyTimeoutMs},
    };
    for (const Case& c : cases) {
        for (int baud : {kSlowestSupportedBaud, 2400, 9600, 115200, kFastestSupportedBaud}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(baud));
            const Frame write = WriteAllCoilsFrame(1, true);
            const Frame read = ReadCoilsFrame(1);
            const ReplyTiming timing{c.timeoutMs, 10};
            // Request, reply and seven characters of silence, of 10 bits, rounded up to a ms.
            const auto wireMs = [baud](const Frame& f) {
                return static_cast<int>((WireUs(f.length + f.replyLength + 7, baud, 10) + 999) /
                                        1000);
            };
            EXPECT_EQ(ReplyWindowMs(write, baud, timing), wireMs(write) + c.writeAllowanceMs);
            EXPECT_EQ(ReplyWindowMs(read, baud, timing), wireMs(read) + c.allowanceMs);
        }
    }
}

// The whole window is capped; at every supported speed the cap leaves this program's exchanges
// their wire time and the longest timeout whole.
TEST(ReplyWindow, IsCappedSoNoExchangeLastsMinutes) {
    EXPECT_EQ(ReplyWindowMs(kReadPollLimit, 256, 256, 1), kMaxReplyWindowMs);
    EXPECT_EQ(ReplyWindowMs(kReadPollLimit, 20, 11, 50, {kMaxReplyTimeoutMs, 12}),
              kMaxReplyWindowMs);
    EXPECT_EQ(ReplyWindowMs(kReadPollLimit, 1000000, 1000000, kFastestSupportedBaud,
                            {kMaxReplyTimeoutMs, 0}),
              kMaxReplyWindowMs);
    for (int i = 0; i < kFrameCount; ++i) {
        const Frame& frame = AllFrames(i);
        for (int bits : {10, 11, 12}) {
            SCOPED_TRACE(std::to_string(frame.Function()) + " " + std::to_string(bits));
            const long long wireUs =
                WireUs(frame.length + frame.replyLength + 7, kSlowestSupportedBaud, bits);
            const int window =
                ReplyWindowMs(frame, kSlowestSupportedBaud, {kMaxReplyTimeoutMs, bits});
            EXPECT_LT(window, kMaxReplyWindowMs);
            EXPECT_GE(window * 1000LL, wireUs + kMaxReplyTimeoutMs * 1000LL);
        }
    }
}

TEST(ReplyWindow, SupportedSpeeds) {
    struct Case {
        long long baud;
        bool supported;
    };
    const Case cases[] = {{-9600, false},
                          {0, false},
                          {1, false},
                          {299, false},
                          {kSlowestSupportedBaud, true},
                          {2400, true},
                          {500000, true},
                          {kFastestSupportedBaud, true},
                          {kFastestSupportedBaud + 1LL, false},
                          {1LL << 40, false}};
    for (const Case& c : cases)
        EXPECT_EQ(IsSupportedBaud(c.baud), c.supported) << c.baud;
    for (int baud : kListedSpeeds)
        EXPECT_TRUE(IsSupportedBaud(baud));
}

// A link that knows its format: the window is sized by it unless the operator says otherwise.
class FormattedLink : public QueuedLink {
public:
    FormattedLink(int baud, int bits) : baud_(baud), bits_(bits) {}
    int Baud() const override { return baud_; }
    int CharacterBits() const override { return bits_; }

private:
    int baud_;
    int bits_;
};

TEST(ReplyWindow, TakesTheLinksSpeedAndFormat) {
    const Frame frame = ReadCoilsFrame(1);
    for (int bits : {0, 10, 11, 12}) {
        SCOPED_TRACE(bits);
        const FormattedLink link(2400, bits);
        EXPECT_EQ(ReplyWindowMs(frame, link), ReplyWindowMs(frame, 2400, {0, bits}));
        EXPECT_EQ(ReplyWindowMs(frame, link, {250, 0}), ReplyWindowMs(frame, 2400, {250, bits}));
        // The operator's format wins over the link's.
        EXPECT_EQ(ReplyWindowMs(frame, link, {0, 12}), ReplyWindowMs(frame, 2400, {0, 12}));
    }
    EXPECT_LT(ReplyWindowMs(frame, FormattedLink(2400, 10)),
              ReplyWindowMs(frame, FormattedLink(2400, 12)));
}

// --- Reply time ----------------------------------------------------------------------------

TEST(ReplyTime, RunsFromTheRequestsLastByteToTheReplysLastByte) {
    QueuedLink link;
    ReplyCollector collector(8);
    const auto beforeTake = std::chrono::steady_clock::now();
    link.waiting.assign(kCoilReply.begin(), kCoilReply.begin() + 5);
    EXPECT_FALSE(collector.Take(link));
    const auto firstPiece = collector.Finish().lastByteAt;
    EXPECT_GE(firstPiece, beforeTake);
    // A look at the link that finds nothing moves nothing.
    EXPECT_FALSE(collector.Take(link));
    EXPECT_EQ(collector.Finish().lastByteAt, firstPiece);
    link.waiting.assign(kCoilReply.begin() + 5, kCoilReply.end());
    EXPECT_TRUE(collector.Take(link));
    const ReplyBuffer reply = collector.Finish();
    EXPECT_GE(reply.lastByteAt, firstPiece);
    EXPECT_LE(reply.waitStart, beforeTake);

    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        milliseconds writtenBefore; // the write, this long before the reply's last byte
        int baud;
        int bits;
        microseconds expected;
    };
    const Case cases[] = {
        // 8 characters of 10 bits at 9600: 8334 us on the wire.
        {"9600 8N1", milliseconds(50), 9600, 10, microseconds(50000 - 8334)},
        {"9600 unknown format", milliseconds(50), 9600, 0, microseconds(50000 - 9167)},
        {"115200 8E1", milliseconds(20), 115200, 11, microseconds(20000 - 764)},
        {"LAN: nothing taken off", milliseconds(30), 0, 0, microseconds(30000)},
        {"faster than its speed (a pty)", milliseconds(1), 2400, 10, microseconds(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto time = ReplyTime(reply.lastByteAt - c.writtenBefore, 8, c.baud, reply, c.bits);
        ASSERT_TRUE(time.has_value());
        EXPECT_EQ(*time, c.expected);
    }
    // Counted from the wait's start when no write time is given.
    EXPECT_EQ(ReplyTime(reply, 8, 9600, 10), ReplyTime(reply.waitStart, 8, 9600, reply, 10));
}

TEST(ReplyTime, NoReplyNoTime) {
    QueuedLink link;
    ReplyCollector collector(8);
    EXPECT_FALSE(collector.Take(link));
    const ReplyBuffer reply = collector.Finish();
    EXPECT_EQ(reply.lastByteAt, std::chrono::steady_clock::time_point{});
    EXPECT_FALSE(ReplyTime(reply, 8, 9600).has_value());
    EXPECT_FALSE(ReplyTime(ReplyBuffer{}, 8, 9600).has_value());
}

// A queue over a scripted line whose device answers the write of all coils with its reply.
TEST(ReplyTime, TheQueueRecordsTheLastByte) {
    QueuedLink link;
    link.onWrite = [&](const Bytes&) { link.Arrive(kCoilReply); };
    ExchangeQueue queue;
    queue.SetLink(&link);
    LastReply last;
    queue.AddObserver(&last);
    const auto before = std::chrono::steady_clock::now();
    const CommandResult result = RunCommand(queue, WriteAllCoilsCommand(1, true));
    EXPECT_TRUE(result.Ok()) << result.Text();
    const ReplyBuffer& reply = last.reply;
    EXPECT_TRUE(reply.complete);
    EXPECT_GE(reply.waitStart, before);
    EXPECT_GE(reply.lastByteAt, reply.waitStart);
    EXPECT_LE(reply.lastByteAt, std::chrono::steady_clock::now());
    // The outcome carries the reply time the watchers were shown.
    EXPECT_GE(result.replyTimeUs, 0);
    EXPECT_EQ(result.replyTimeUs, reply.replyTimeUs);
}

// A queue over a socket pair whose far end plays the device from a thread of its own; the
// event loop does the waiting, as in the program.
class ReplyWaitTest : public ::testing::Test {
protected:
    SocketPairLink link{9600};
    ExchangeQueue queue;
    LastReply last;
    std::thread device;

    void SetUp() override {
        queue.SetLink(&link);
        queue.AddObserver(&last);
    }
    void TearDown() override {
        if (device.joinable())
            device.join();
    }
    // The device answers once the whole request is in, with the bytes `answer` makes of it.
    void AnswerWith(std::size_t requestLength, std::function<Bytes(const Bytes&)> answer) {
        device = std::thread([this, requestLength, answer] {
            const Bytes request = link.DeviceReceive(requestLength);
            if (request.size() == requestLength)
                link.DeviceSend(answer(request));
        });
    }
};

TEST_F(ReplyWaitTest, ReplyInTwoPiecesIsCollectedWholeAndInOrder) {
    const Command command = WriteAllCoilsCommand(1, true);
    device = std::thread([this, &command] {
        if (link.DeviceReceive(command.request.length).size() != 10u)
            return;
        link.DeviceSend(Bytes(kCoilReply.begin(), kCoilReply.begin() + 3));
        // The second piece comes only after the queue has taken the first, so the event loop
        // has to bring it in a second time.
        if (link.WaitUntilRead(3))
            link.DeviceSend(Bytes(kCoilReply.begin() + 3, kCoilReply.end()));
    });
    const CommandResult result = RunCommand(queue, command);
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(last.reply.complete);
    EXPECT_EQ(Collected(last.reply), kCoilReply);
}

// Records the bytes the queue dropped as nobody's.
class StrayRecorder : public ExchangeObserver {
public:
    Bytes stray;
    void RequestSent(const Frame&) override {}
    void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome&) override {}
    void StrayBytes(const std::uint8_t* bytes, int count) override {
        stray.insert(stray.end(), bytes, bytes + count);
    }
};

TEST_F(ReplyWaitTest, EndsOnTheExactCountWithoutReadingFurther) {
    // A byte sent after the exchange has ended is none of its reply: the exchange took exactly
    // its 8, and the byte is dropped as nobody's.
    StrayRecorder strays;
    queue.AddObserver(&strays);
    AnswerWith(10, [](const Bytes&) { return kCoilReply; });
    const CommandResult result = RunCommand(queue, WriteAllCoilsCommand(1, true));
    link.DeviceSend({0x99});
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(last.reply.complete);
    EXPECT_EQ(last.reply.count, 8);
    ASSERT_TRUE(RunUntil([&] { return !strays.stray.empty(); }));
    EXPECT_EQ(strays.stray, Bytes{0x99});
}

struct IncompleteCase {
    const char* name;
    Bytes sent;
    Reason reason; // of the write of all coils, whose echo is judged from its first 8 bytes
};

class IncompleteReplyTest : public ReplyWaitTest,
                            public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteReplyTest, RunsToTheWindowEndAndKeepsTheFirstBytesInOrder) {
    const Bytes& sent = GetParam().sent;
    AnswerWith(10, [sent](const Bytes&) { return sent; });
    const auto start = std::chrono::steady_clock::now();
    const CommandResult result = RunCommand(queue, WriteAllCoilsCommand(1, true));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(ReasonName(result.reason), std::string(ReasonName(GetParam().reason)));
    const ReplyBuffer& reply = last.reply;
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(Collected(reply), sent);
    // A count other than the expected one never ends the wait early.
    EXPECT_GE(waited, std::chrono::milliseconds(ReplyWindowMs(kWritePollLimit, 10, 8, 9600)));
    // Positions no byte of this exchange reached read 0.
    for (int i = reply.count; i < kReplyAreaSize; ++i)
        ASSERT_EQ(reply.bytes[i], 0) << "position " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Counts, IncompleteReplyTest,
    ::testing::Values(IncompleteCase{"nothing", {}, Reason::NoReply},
                      IncompleteCase{"one_short", Bytes(kCoilReply.begin(), kCoilReply.end() - 1),
                                     Reason::ShortReply},
                      IncompleteCase{"one_long",
                                     [] {
                                         Bytes b = kCoilReply;
                                         b.push_back(0xAA);
                                         return b;
                                     }(),
                                     Reason::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyWaitTest, LateBytesOfAnEarlierExchangeAreDiscardedBeforeTheNextRequest) {
    // A late tail of an earlier reply is already waiting.
    link.DeviceSend({0x01, 0x05, 0x00});
    ASSERT_TRUE(link.WaitReadable(1000));
    AnswerWith(10, [](const Bytes&) { return kCoilReply; });
    const CommandResult result = RunCommand(queue, WriteAllCoilsCommand(1, true));
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(last.reply.complete);
    EXPECT_EQ(Collected(last.reply), kCoilReply);
}

// Why the queue drops them: a collector that is handed the late tail with the reply takes both.
TEST(ReplyWaitReads, WithoutDiscardingLateBytesWouldSpoilTheReply) {
    QueuedLink link;
    link.waiting = {0x01, 0x05, 0x00};
    link.waiting.insert(link.waiting.end(), kCoilReply.begin(), kCoilReply.end());
    ReplyCollector collector(8);
    EXPECT_FALSE(collector.Take(link));
    const ReplyBuffer reply = collector.Finish();
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(reply.count, 11);
}

TEST_F(ReplyWaitTest, TheQueueDiscardsWritesAndCollects) {
    const Command command = SwitchCoilCommand(1, 3, true);
    const Frame& request = command.request;
    link.DeviceSend({0xEE, 0xEE});
    ASSERT_TRUE(link.WaitReadable(1000));
    // Answer once the request is in, with its echo, as a board does.
    AnswerWith(8, [](const Bytes& got) { return got; });
    const CommandResult result = RunCommand(queue, command);
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(last.reply.complete);
    EXPECT_EQ(Collected(last.reply), Bytes(request.bytes.begin(), request.bytes.begin() + 8));
}

TEST_F(ReplyWaitTest, HangUpEndsTheWaitIncomplete) {
    AnswerWith(8, [this](const Bytes&) {
        link.DeviceSend({0x01, 0x0F});
        link.HangUpDevice();
        return Bytes{};
    });
    const CommandResult result = RunCommand(queue, ReadCoilsCommand(1));
    EXPECT_EQ(ReasonName(result.reason), std::string(ReasonName(Reason::LinkLost)));
    EXPECT_FALSE(last.reply.complete);
    EXPECT_EQ(Collected(last.reply), (Bytes{0x01, 0x0F}));
    EXPECT_FALSE(link.IsUp());
    // A link that is down gets nothing written and nothing awaited.
    const CommandResult next = RunCommand(queue, ReadCoilsCommand(1));
    EXPECT_EQ(next.reason, Reason::NoLink);
    EXPECT_EQ(last.reply.count, 0);
    EXPECT_EQ(last.ended, 2);
}

// A line that hands out scripted bytes, to watch how the queue reads.
using ScriptedLink = QueuedLink;

// Runs `command` on a queue over `link`; also says whether the outcome came before the event
// loop had brought anything else, that is without any wait.
CommandResult RunWatched(ScriptedLink& link, const Command& command, LastReply& last,
                         bool* atOnce = nullptr) {
    ExchangeQueue queue;
    queue.SetLink(&link);
    queue.AddObserver(&last);
    std::optional<CommandResult> result;
    const auto script = link.onWrite;
    link.onWrite = [&](const Bytes& request) {
        if (script)
            script(request);
        // Runs at the event loop's next turn after the write: an outcome already there came
        // from the bytes the write found waiting, not from a wait.
        QMetaObject::invokeMethod(
            &link,
            [&, atOnce] {
                if (atOnce)
                    *atOnce = result.has_value();
            },
            Qt::QueuedConnection);
    };
    queue.Enqueue(command, ExchangeQueue::Priority::Operator,
                  [&](const CommandResult& r) { result = r; });
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); }));
    // The check posted at the write has had its turn.
    QCoreApplication::processEvents();
    link.onWrite = script;
    return result.value_or(CommandResult{});
}

TEST(ReplyWaitReads, NeverReadPastTheAreaAndDropTheOverflow) {
    ScriptedLink link;
    link.onWrite = [&](const Bytes&) {
        link.readSizes.clear();
        for (int i = 0; i < kReplyAreaSize + 44; ++i)
            link.waiting.push_back(static_cast<std::uint8_t>(i));
    };
    LastReply last;
    RunWatched(link, WriteAllCoilsCommand(1, true), last);
    const ReplyBuffer& reply = last.reply;
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(reply.count, kReplyAreaSize);
    EXPECT_EQ(reply.dropped, 44);
    ASSERT_FALSE(link.readSizes.empty());
    EXPECT_EQ(link.readSizes.front(), kReplyAreaSize);
    for (int i = 0; i < kReplyAreaSize; ++i)
        ASSERT_EQ(reply.bytes[i], static_cast<std::uint8_t>(i));
}

TEST(ReplyWaitReads, ExactCountNeedsNoFurtherWait) {
    ScriptedLink link;
    // The reply is there the moment the request is out; the line never says so.
    link.onWrite = [&](const Bytes&) { link.waiting.assign(kCoilReply.begin(), kCoilReply.end()); };
    LastReply last;
    bool atOnce = false;
    const CommandResult result = RunWatched(link, WriteAllCoilsCommand(1, true), last, &atOnce);
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(last.reply.complete);
    EXPECT_TRUE(atOnce);
}

TEST(ReplyWaitReads, ExpectingNothingIsCompleteAtOnce) {
    ScriptedLink link;
    Command command = ReadCoilsCommand(1);
    command.request.replyLength = 0;
    LastReply last;
    bool atOnce = false;
    RunWatched(link, command, last, &atOnce);
    EXPECT_TRUE(last.reply.complete);
    EXPECT_TRUE(atOnce);
}

// The event loop keeps its turns while a silent device keeps the exchange to its window's end,
// and a reply is taken however late the loop comes back to it: bytes the line never announced,
// and bytes that came while the loop was held up past the window's end.
TEST(ReplyWaitReads, TheLoopRunsDuringTheWaitAndLosesNoReply) {
    struct Case {
        const char* name;
        bool deviceAnswers;
        int holdMs; // how long the loop's first turn after the write is held up
    };
    const Case cases[] = {
        {"silent device", false, 0},
        {"unannounced reply", true, 0},
        {"reply during a long turn", true, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLink link;
        int turns = 0;
        bool busyDuringATurn = false;
        ExchangeQueue* running = nullptr;
        link.onWrite = [&](const Bytes&) {
            QMetaObject::invokeMethod(
                &link,
                [&] {
                    ++turns;
                    busyDuringATurn = running && running->Busy();
                    if (c.deviceAnswers)
                        link.waiting.assign(kCoilReply.begin(), kCoilReply.end());
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
                },
                Qt::QueuedConnection);
        };
        ExchangeQueue queue;
        running = &queue;
        queue.SetLink(&link);
        LastReply last;
        queue.AddObserver(&last);
        const CommandResult result = RunCommand(queue, WriteAllCoilsCommand(1, true));
        EXPECT_EQ(result.Ok(), c.deviceAnswers) << result.Text();
        EXPECT_EQ(last.reply.complete, c.deviceAnswers);
        if (c.deviceAnswers) {
            EXPECT_EQ(Collected(last.reply), kCoilReply);
        }
        // However late the machine wakes it, the loop gets a turn while the exchange waits.
        EXPECT_EQ(turns, 1);
        EXPECT_TRUE(busyDuringATurn);
    }
}

} // namespace

// ---- A line that echoes: the request's own bytes come back before any reply.

namespace {

Bytes Of(const Frame& frame) {
    return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

Bytes SealedFrame(Bytes body) {
    body.resize(body.size() + 2);
    AppendCrc(body.data(), static_cast<int>(body.size()) - 2);
    return body;
}

Bytes Joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

struct EchoCase {
    const char* name;
    Frame request;
    LineEcho known; // what the line was known to do before
    Bytes arrived;  // what came back, in one piece and in single bytes alike
    LineEcho found; // what the bytes showed
    Bytes reply;    // what is left for the reply
    int echo;       // bytes dropped as the request's echo
    bool complete;
};

std::vector<EchoCase> EchoCases() {
    const Frame write = WriteCoilFrame(1, 3, true);
    const Frame read = ReadCoilsFrame(1);
    const Bytes coils = SealedFrame({0x01, 0x01, 0x01, 0x05});
    const Bytes garbage = {0x55, 0xAA, 0x55};
    return {
        // A write's sound reply is its request: on a quiet line that is the device.
        {"QuietWriteIsConfirmedByItsCopy", write, LineEcho::Quiet, Of(write), LineEcho::Quiet,
         Of(write), 0, true},
        // On a line that echoes, the first copy is the echo and the second the device's.
        {"EchoedWriteWithItsReply", write, LineEcho::Echoes, Joined({Of(write), Of(write)}),
         LineEcho::Echoes, Of(write), 8, true},
        {"EchoedWriteAlone", write, LineEcho::Echoes, Of(write), LineEcho::Echoes, {}, 8, false},
        {"EchoedReadWithItsReply", read, LineEcho::Echoes, Joined({Of(read), coils}),
         LineEcho::Echoes, coils, 8, true},
        // Not known yet: a read's own bytes can only be its echo.
        {"ReadFindsTheEchoAndItsReply", read, LineEcho::Unknown, Joined({Of(read), coils}),
         LineEcho::Echoes, coils, 8, true},
        {"ReadFindsTheEchoOfASilentDevice",
         read,
         LineEcho::Unknown,
         Of(read),
         LineEcho::Echoes,
         {},
         8,
         false},
        {"ReadFindsAQuietLine", read, LineEcho::Unknown, coils, LineEcho::Quiet, coils, 0, true},
        {"ReadFindsNoiseNoEcho", read, LineEcho::Unknown, garbage, LineEcho::Quiet, garbage, 0,
         false},
        // A write cannot tell: its copy counts as the reply, as on a quiet line; whoever runs
        // the exchange finds out about the echo first.
        {"WriteCannotTell", write, LineEcho::Unknown, Of(write), LineEcho::Quiet, Of(write), 0,
         true},
    };
}

class EchoTest : public ::testing::TestWithParam<EchoCase> {};

TEST_P(EchoTest, TheEchoIsNoReply) {
    const EchoCase& c = GetParam();
    for (const bool byteByByte : {false, true}) {
        SCOPED_TRACE(byteByByte ? "byte by byte" : "in one piece");
        QueuedLink link;
        ReplyCollector collector(c.request, c.known);
        if (byteByByte) {
            for (std::uint8_t b : c.arrived) {
                link.waiting.push_back(b);
                collector.Take(link);
            }
        } else {
            link.waiting.assign(c.arrived.begin(), c.arrived.end());
            collector.Take(link);
        }
        EXPECT_EQ(collector.Complete(), c.complete);
        const ReplyBuffer reply = collector.Finish();
        EXPECT_EQ(collector.Echo(), c.found);
        EXPECT_EQ(Bytes(reply.bytes.begin(), reply.bytes.begin() + reply.count), c.reply);
        EXPECT_EQ(reply.echo, c.echo);
        // Nothing of the echo is left behind in the area.
        for (int i = reply.count; i < reply.count + c.echo && i < kReplyAreaSize; ++i)
            EXPECT_EQ(reply.bytes[i], 0) << "position " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, EchoTest, ::testing::ValuesIn(EchoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
