#include "modbus/commands.h"
#include "modbus/frames.h"
#include "modbus/reply_wait.h"
#include "queued_link.h"
#include "socket_link.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kCoilReply = {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x54, 0x0D};

Bytes Collected(const ReplyBuffer& reply) {
    return Bytes(reply.bytes.begin(), reply.bytes.begin() + reply.count);
}

TEST(ReplyWindow, AddsWireTimeAndSilencesToThePollLimit) {
    // 10 + 8 bytes of 10 bits and two 3.5-character silences: 250 bits, 104.2 ms at 2400.
    EXPECT_EQ(ReplyWindowMs(20, 10, 8, 2400), 20 + 105);
    // At 9600 the same exchange needs 26.04 ms on the wire.
    EXPECT_EQ(ReplyWindowMs(20, 10, 8, 9600), 20 + 27);
    // Unknown speed (a LAN gateway) counts as the slowest line.
    EXPECT_EQ(ReplyWindowMs(20, 10, 8, 0), ReplyWindowMs(20, 10, 8, kAssumedBaud));
    EXPECT_EQ(ReplyWindowMs(WriteAllCoilsFrame(1, true), 0), 20 + 105);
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

// A device on the other end of a socket pair, answering from its own thread.
class ReplyWaitTest : public ::testing::Test {
protected:
    SocketPairLink link{9600};
    std::thread device;

    void TearDown() override {
        if (device.joinable())
            device.join();
    }
};

TEST_F(ReplyWaitTest, ReplyInTwoPiecesIsCollectedWholeAndInOrder) {
    device = std::thread([this] {
        link.DeviceSend(Bytes(kCoilReply.begin(), kCoilReply.begin() + 3));
        // The second piece comes only after the wait has taken the first, so two polls are needed.
        link.WaitUntilRead(3);
        link.DeviceSend(Bytes(kCoilReply.begin() + 3, kCoilReply.end()));
    });
    const ReplyBuffer reply = AwaitReply(link, 8, kWritePollLimit, 10);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(Collected(reply), kCoilReply);
}

TEST_F(ReplyWaitTest, EndsOnTheExactCountWithoutReadingFurther) {
    // A byte sent after the wait has ended stays on the link: the wait took exactly its 8.
    const ReplyBuffer reply = [&] {
        link.DeviceSend(kCoilReply);
        return AwaitReply(link, 8, kWritePollLimit, 10);
    }();
    link.DeviceSend({0x99});
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(reply.count, 8);
    std::uint8_t next = 0;
    ASSERT_TRUE(link.WaitReadable(1000));
    ASSERT_EQ(link.ReadBytes(&next, 1), 1);
    EXPECT_EQ(next, 0x99);
}

struct IncompleteCase {
    const char* name;
    Bytes sent;
};

class IncompleteReplyTest : public ReplyWaitTest,
                            public ::testing::WithParamInterface<IncompleteCase> {};

TEST_P(IncompleteReplyTest, RunsToTheWindowEndAndKeepsTheFirstBytesInOrder) {
    const Bytes& sent = GetParam().sent;
    link.DeviceSend(sent);
    const auto start = std::chrono::steady_clock::now();
    const ReplyBuffer reply = AwaitReply(link, 8, kWritePollLimit, 10);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(Collected(reply), sent);
    // A count other than the expected one never ends the wait early.
    EXPECT_GE(waited, std::chrono::milliseconds(ReplyWindowMs(kWritePollLimit, 10, 8, 9600)));
    // Positions no byte of this exchange reached read 0.
    for (int i = reply.count; i < kReplyAreaSize; ++i)
        ASSERT_EQ(reply.bytes[i], 0) << "position " << i;
}

INSTANTIATE_TEST_SUITE_P(Counts, IncompleteReplyTest,
                         ::testing::Values(IncompleteCase{"nothing", {}},
                                           IncompleteCase{"one_short", Bytes(kCoilReply.begin(),
                                                                             kCoilReply.end() - 1)},
                                           IncompleteCase{"one_long",
                                                          [] {
                                                              Bytes b = kCoilReply;
                                                              b.push_back(0xAA);
                                                              return b;
                                                          }()}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyWaitTest, LateBytesOfAnEarlierExchangeAreDiscardedBeforeTheNextRequest) {
    const Frame request = WriteAllCoilsFrame(1, true);
    // A late tail of an earlier reply is already waiting.
    link.DeviceSend({0x01, 0x05, 0x00});
    ASSERT_TRUE(link.WaitReadable(1000));

    link.DiscardInput();
    ASSERT_EQ(link.WriteBytes(request.Data(), request.length), request.length);
    device = std::thread([this] { link.DeviceSend(kCoilReply); });
    const ReplyBuffer reply = AwaitReply(link, request);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(Collected(reply), kCoilReply);
}

TEST_F(ReplyWaitTest, WithoutDiscardingLateBytesWouldSpoilTheReply) {
    link.DeviceSend({0x01, 0x05, 0x00});
    link.DeviceSend(kCoilReply);
    const ReplyBuffer reply = AwaitReply(link, 8, kWritePollLimit, 10);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(reply.count, 11);
}

TEST_F(ReplyWaitTest, TransactDiscardsWritesAndCollects) {
    const Frame request = WriteCoilFrame(1, 3, true);
    link.DeviceSend({0xEE, 0xEE});
    ASSERT_TRUE(link.WaitReadable(1000));
    device = std::thread([this, &request] {
        // Answer once the request is in, with its echo, as a board does.
        Bytes got;
        while (got.size() < static_cast<std::size_t>(request.length)) {
            const Bytes more = link.DeviceReceive();
            got.insert(got.end(), more.begin(), more.end());
            if (more.empty())
                std::this_thread::yield();
        }
        link.DeviceSend(got);
    });
    ModbusMaster master;
    master.SetLink(&link);
    const ReplyBuffer reply = master.Transact(request).reply;
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(Collected(reply), Bytes(request.bytes.begin(), request.bytes.begin() + 8));
}

TEST_F(ReplyWaitTest, HangUpEndsTheWaitIncomplete) {
    link.DeviceSend({0x01, 0x0F});
    link.HangUpDevice();
    const ReplyBuffer reply = AwaitReply(link, 8, kReadPollLimit, 10);
    EXPECT_FALSE(reply.complete);
    EXPECT_EQ(Collected(reply), (Bytes{0x01, 0x0F}));
    EXPECT_FALSE(link.IsUp());
    // A link that is down gets nothing written and nothing awaited.
    ModbusMaster master;
    master.SetLink(&link);
    const Exchange exchange = master.Transact(ReadCoilsFrame(1));
    EXPECT_EQ(exchange.reason, Reason::NoLink);
    EXPECT_EQ(exchange.reply.count, 0);
}

// A link that hands out scripted bytes, to watch how the wait reads.
using ScriptedLink = QueuedLink;

TEST(ReplyWaitReads, NeverReadPastTheAreaAndDropTheOverflow) {
    ScriptedLink link;
    for (int i = 0; i < kReplyAreaSize + 44; ++i)
        link.waiting.push_back(static_cast<std::uint8_t>(i));
    const ReplyBuffer reply = AwaitReply(link, 8, 1, 8);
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
    link.waiting.assign(kCoilReply.begin(), kCoilReply.end());
    const ReplyBuffer reply = AwaitReply(link, 8, kWritePollLimit, 10);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(link.waits, 1);
}

TEST(ReplyWaitReads, ExpectingNothingIsCompleteAtOnce) {
    ScriptedLink link;
    const ReplyBuffer reply = AwaitReply(link, 0, kReadPollLimit, 8);
    EXPECT_TRUE(reply.complete);
    EXPECT_EQ(link.waits, 0);
}

} // namespace

// The idle hook gets its turns while a silent device keeps the wait to its end, and a reply that
// comes while the hook runs is taken, even when the hook runs past the end of the window.
TEST_F(ReplyWaitTest, IdleHookRunsBetweenSlicesAndLosesNoReply) {
    struct Case {
        const char* name;
        bool deviceAnswers;
        int hookMs; // how long each turn of the hook takes
    };
    const Case cases[] = {
        {"silent device", false, 0},
        {"reply during a long turn", true, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int turns = 0;
        const ReplyBuffer reply = AwaitReply(link, 8, kWritePollLimit, 10, [&] {
            ++turns;
            if (c.deviceAnswers && turns == 1)
                link.DeviceSend(kCoilReply);
            std::this_thread::sleep_for(std::chrono::milliseconds(c.hookMs));
        });
        EXPECT_EQ(reply.complete, c.deviceAnswers);
        if (c.deviceAnswers) {
            EXPECT_EQ(Collected(reply), kCoilReply);
        } else {
            // However late the machine wakes it, the hook gets a turn before a silent window
            // ends.
            EXPECT_GE(turns, 1);
        }
    }
}
