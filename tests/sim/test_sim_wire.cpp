// relaysim seen on the wire: raw RTU exchanges over TCP and the pty, every fault, pacing,
// and the requests a device must not answer.
#include "sim_link.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

using simtest::Bytes;
using simtest::FromHex;
using simtest::HasValidCrc;
using simtest::SimLink;
using simtest::ToHex;
using simtest::WithCrc;

constexpr int kReplyTimeoutMs = 2000;

// Sends request, returns exactly the bytes of the expected reply length (fewer on timeout).
Bytes Exchange(SimLink& link, const Bytes& request, std::size_t replyLength,
               int timeoutMs = kReplyTimeoutMs) {
    EXPECT_TRUE(link.Send(request)) << link.Error();
    return link.Receive(replyLength, timeoutMs);
}

// Sends request and expects exactly the reply, with no byte after it for a short while.
void ExpectOnlyReply(SimLink& link, const Bytes& request, const Bytes& expected) {
    EXPECT_EQ(ToHex(Exchange(link, request, expected.size())), ToHex(expected));
    EXPECT_EQ(ToHex(link.Receive(1, 100)), "");
}

enum class LineKind { Tcp, Pty };

SimLink OpenLine(SimProcess& sim, LineKind kind) {
    return kind == LineKind::Tcp ? SimLink::Tcp(sim.TcpPort()) : SimLink::Pty(sim.PtyPath());
}

// One request after control set-up, the reply it must get and the state it leaves.
struct WireCase {
    const char* name;
    std::vector<std::string> setup;
    std::string request; // hex, CRC added
    std::string reply;   // hex, CRC added
    std::string check;   // control command run afterwards
    std::string checkReply;
};

const WireCase kWireCases[] = {
    {"write_coil", {}, "01050003FF00", "01050003FF00", "coils 1", "ok coils 1 08"},
    {"write_all_coils", {}, "010F0000000801FF", "010F00000008", "coils 1", "ok coils 1 FF"},
    {"read_coils", {"coils 2 81"}, "020100000008", "02010181", "", ""},
    {"read_inputs", {"inputs 1 3C"}, "010200000008", "0102013C", "", ""},
    {"read_temperatures", {"temp 3 -5 -2000"}, "030300010002", "030304FFFBF830", "", ""},
    {"set_speed", {}, "011003E90001020007", "011003E90001", "reg 1 1001", "ok reg 1 1001 7"},
    {"read_address_at_zero", {}, "000300000001", "0003020001", "", ""},
    {"unknown_function", {}, "0111", "019101", "", ""},
    {"out_of_range", {}, "010100070002", "018102", "", ""},
};

class WireExchange : public ::testing::TestWithParam<std::tuple<LineKind, WireCase>> {};

TEST_P(WireExchange, RepliesAsAModbusDevice) {
    const auto& [kind, c] = GetParam();
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    for (const std::string& command : c.setup)
        ASSERT_TRUE(sim.Ok(command)) << sim.Error();
    SimLink link = OpenLine(sim, kind);
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    const Bytes expected = WithCrc(c.reply);
    EXPECT_EQ(ToHex(Exchange(link, WithCrc(c.request), expected.size())), ToHex(expected));
    if (!c.check.empty()) {
        EXPECT_EQ(sim.Command(c.check), c.checkReply);
    }
    const std::vector<SimProcess::LogEntry> log = sim.Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].hex, ToHex(WithCrc(c.request)));
    EXPECT_EQ(log[0].line, kind == LineKind::Tcp ? "tcp" : "pty");
    EXPECT_TRUE(log[0].frame);
}

INSTANTIATE_TEST_SUITE_P(Lines, WireExchange,
                         ::testing::Combine(::testing::Values(LineKind::Tcp, LineKind::Pty),
                                            ::testing::ValuesIn(kWireCases)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == LineKind::Tcp ? "tcp_"
                                                                                         : "pty_") +
                                    std::get<1>(info.param).name;
                         });

// A request that must stay unanswered is followed by one that must be answered: the first
// bytes back belong to the second, and nothing else comes.
struct SilentCase {
    const char* name;
    Bytes request;
};

Bytes WrongCrc() {
    Bytes frame = WithCrc("01050000FF00");
    frame[frame.size() - 2] ^= 0x01;
    return frame;
}

class UnansweredRequest : public ::testing::TestWithParam<SilentCase> {};

TEST_P(UnansweredRequest, GetsNoReplyAndChangesNothing) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Tcp(sim.TcpPort());
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    ASSERT_TRUE(link.Send(GetParam().request));
    const Bytes read = WithCrc("010100000008");
    ExpectOnlyReply(link, read, WithCrc("01010100"));
}

INSTANTIATE_TEST_SUITE_P(Requests, UnansweredRequest,
                         ::testing::Values(SilentCase{"bad_crc", WrongCrc()},
                                           SilentCase{"unknown_address", WithCrc("09050000FF00")},
                                           SilentCase{"coil_write_to_address_0",
                                                      WithCrc("00050000FF00")}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Wire, BadCrcIsLoggedAsBad) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Tcp(sim.TcpPort());
    ASSERT_TRUE(link.Send(WrongCrc()));
    const Bytes ok = WithCrc("010100000008");
    ASSERT_EQ(Exchange(link, ok, 6).size(), 6u);
    const auto log = sim.Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].hex, ToHex(WrongCrc()));
    EXPECT_FALSE(log[0].frame);
    EXPECT_TRUE(log[1].frame);
}

TEST(Wire, GarbageBeforeARequestIsSkipped) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Tcp(sim.TcpPort());
    Bytes request = FromHex("FF0110");
    const Bytes read = WithCrc("010100000008");
    request.insert(request.end(), read.begin(), read.end());
    const Bytes expected = WithCrc("01010100");
    EXPECT_EQ(ToHex(Exchange(link, request, expected.size())), ToHex(expected));
}

TEST(Wire, ChosenBoardAnswersAddressZero) {
    for (const char* mode : {"zero", "own"}) {
        SimProcess sim({"--boards", "4,5", "--zero-board", "5", "--zero-reply", mode});
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        SimLink link = SimLink::Tcp(sim.TcpPort());
        const std::string lead = std::string(mode) == "own" ? "05" : "00";
        Bytes expected = WithCrc(lead + "03020005");
        EXPECT_EQ(ToHex(Exchange(link, WithCrc("000300000001"), expected.size())), ToHex(expected))
            << mode;
        // Set address: the reply goes out under the old address, the new one holds after.
        expected = WithCrc(lead + "1000000001");
        EXPECT_EQ(ToHex(Exchange(link, WithCrc("00100000000102000A"), expected.size())),
                  ToHex(expected))
            << mode;
        EXPECT_EQ(sim.Command("reg 10 0"), "ok reg 10 0 10");
        EXPECT_EQ(sim.Command("reg 4 0"), "ok reg 4 0 4");
        expected = WithCrc("0A010100");
        EXPECT_EQ(ToHex(Exchange(link, WithCrc("0A0100000008"), expected.size())), ToHex(expected));
    }
}

TEST(Wire, PacedReplyTakesItsWireTime) {
    SimProcess sim({"--baud", "9600", "--sensor-registers", "60"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    for (LineKind kind : {LineKind::Tcp, LineKind::Pty}) {
        SimLink link = OpenLine(sim, kind);
        ASSERT_TRUE(link.IsOpen()) << link.Error();
        // 48 registers: 3 + 96 + 2 = 101 bytes, at 10 bits a byte 1.04 ms each.
        const Bytes reply = Exchange(link, WithCrc("030300010030"), 101);
        ASSERT_EQ(reply.size(), 101u);
        EXPECT_TRUE(HasValidCrc(reply));
        const std::vector<double>& at = link.ArrivalMs();
        // The request's 8 bytes and 3.5 characters of silence come before the reply, and
        // each reply byte is there only once its 10 bits have passed.
        const double charMs = 10000.0 / 9600.0;
        EXPECT_GE(at.front(), (8 + 3.5 + 1) * charMs - 0.5);
        EXPECT_GE(at.back(), (8 + 3.5 + 101) * charMs - 0.5);
        EXPECT_GE(at.back(), 104.0);
    }
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.Ready()) << sim_.Error();
        link_ = std::make_unique<SimLink>(SimLink::Tcp(sim_.TcpPort()));
        ASSERT_TRUE(link_->IsOpen()) << link_->Error();
    }
    SimProcess sim_;
    std::unique_ptr<SimLink> link_;
    const Bytes coilOn_ = WithCrc("01050002FF00");
    const Bytes readCoils_ = WithCrc("010100000008");
};

TEST_F(Faults, SilenceDropsTheRequestForCount) {
    ASSERT_TRUE(sim_.Ok("fault 1 silence count 1")) << sim_.Error();
    ASSERT_TRUE(link_->Send(coilOn_));
    ExpectOnlyReply(*link_, readCoils_, WithCrc("01010100"));
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 00");
}

TEST_F(Faults, DelayAndLateHoldTheReply) {
    ASSERT_TRUE(sim_.Ok("fault 1 delay 150 count 1"));
    EXPECT_EQ(Exchange(*link_, coilOn_, 8).size(), 8u);
    EXPECT_GE(link_->ArrivalMs().front(), 150.0);

    ASSERT_TRUE(sim_.Ok("fault 1 late 400 count 1"));
    EXPECT_TRUE(Exchange(*link_, coilOn_, 8, 250).empty());
    const Bytes late = link_->Receive(8, kReplyTimeoutMs);
    EXPECT_EQ(ToHex(late), ToHex(coilOn_));
}

TEST_F(Faults, SplitSendsTwoPiecesWithAGap) {
    ASSERT_TRUE(sim_.Ok("fault 1 split 3 80"));
    const Bytes reply = Exchange(*link_, coilOn_, 8);
    EXPECT_EQ(ToHex(reply), ToHex(coilOn_));
    const std::vector<double>& at = link_->ArrivalMs();
    ASSERT_EQ(at.size(), 8u);
    EXPECT_LT(at[2], at[3]);
    EXPECT_GE(at[3] - at[2], 70.0);
}

struct ShapeCase {
    const char* fault;
    std::size_t length;      // reply bytes on the wire
    std::string expectedHex; // empty: checked by predicate below
    bool validCrc;
};

TEST_F(Faults, ReplyShapes) {
    const std::string echo = ToHex(coilOn_);
    const ShapeCase cases[] = {
        {"extra 5A", 9, echo + "5A", false},
        {"badcrc", 8, "", false},
        {"exception 04", 5, ToHex(WithCrc("018504")), true},
    };
    for (const ShapeCase& c : cases) {
        ASSERT_TRUE(sim_.Ok(std::string("fault 1 ") + c.fault + " count 1")) << sim_.Error();
        const Bytes reply = Exchange(*link_, coilOn_, c.length);
        ASSERT_EQ(reply.size(), c.length) << c.fault;
        if (!c.expectedHex.empty()) {
            EXPECT_EQ(ToHex(reply), c.expectedHex) << c.fault;
        }
        EXPECT_EQ(HasValidCrc(reply), c.validCrc) << c.fault;
    }
    // The bad CRC reply still carries the right body.
    ASSERT_TRUE(sim_.Ok("fault 1 badcrc count 1"));
    const Bytes bad = Exchange(*link_, coilOn_, 8);
    EXPECT_EQ(ToHex(Bytes(bad.begin(), bad.begin() + 6)),
              ToHex(Bytes(coilOn_.begin(), coilOn_.begin() + 6)));
    // The exception reply left the coils alone; the others carried the write out.
    ASSERT_TRUE(sim_.Ok("coils 1 00"));
    ASSERT_TRUE(sim_.Ok("fault 1 exception 04 count 1"));
    Exchange(*link_, coilOn_, 5);
    EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 00");
}

TEST_F(Faults, NoiseComesBeforeTheReply) {
    ASSERT_TRUE(sim_.Ok("fault 1 noise 5 count 1"));
    const Bytes reply = Exchange(*link_, coilOn_, 13);
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(ToHex(Bytes(reply.begin() + 5, reply.end())), ToHex(coilOn_));
}

TEST_F(Faults, AllTargetsEveryDeviceButOwnFaultWins) {
    ASSERT_TRUE(sim_.Ok("fault all badcrc"));
    ASSERT_TRUE(sim_.Ok("fault 1 extra 00"));
    EXPECT_FALSE(HasValidCrc(Exchange(*link_, WithCrc("030300010002"), 9)));
    EXPECT_EQ(Exchange(*link_, readCoils_, 7).size(), 7u);
    ASSERT_TRUE(sim_.Ok("clear"));
    EXPECT_TRUE(HasValidCrc(Exchange(*link_, WithCrc("030300010002"), 9)));
}

TEST_F(Faults, HangupResetsTheTcpConnection) {
    ASSERT_TRUE(sim_.Ok("fault 1 hangup count 1"));
    EXPECT_TRUE(Exchange(*link_, coilOn_, 8).empty());
    EXPECT_TRUE(link_->Ended());
    EXPECT_EQ(link_->ReadErrno(), ECONNRESET);
    SimLink again = SimLink::Tcp(sim_.TcpPort());
    EXPECT_EQ(ToHex(Exchange(again, coilOn_, 8)), ToHex(coilOn_));
}

TEST(PtyFaults, HangupDropsTheLineAndANewPtyFollows) {
    TempDir ports;
    SimProcess sim({"--ports", ports.Path(), "--com", "4"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string before = sim.PtyPath();
    SimLink link = SimLink::Pty(before);
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    ASSERT_TRUE(sim.Ok("fault 1 hangup count 1"));
    EXPECT_TRUE(Exchange(link, WithCrc("01050002FF00"), 8).empty());
    EXPECT_TRUE(link.Ended());
    ASSERT_TRUE(sim.Refresh()) << sim.Error();
    EXPECT_NE(sim.PtyPath(), before);
    char target[256] = {};
    ASSERT_GT(readlink(sim.ComLink().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), sim.PtyPath());
    SimLink fresh = SimLink::Pty(sim.ComLink());
    ASSERT_TRUE(fresh.IsOpen()) << fresh.Error();
    const Bytes request = WithCrc("010100000008");
    EXPECT_EQ(ToHex(Exchange(fresh, request, 6)), ToHex(WithCrc("01010100")));
}

TEST(Pty, NextUserStartsClean) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    {
        SimLink first = SimLink::Pty(sim.PtyPath());
        ASSERT_TRUE(first.IsOpen()) << first.Error();
        ASSERT_EQ(ioctl(first.Fd(), TIOCEXCL), 0);
        // A late reply that only lands once this user has gone.
        ASSERT_TRUE(sim.Ok("fault 1 delay 100 count 1"));
        ASSERT_TRUE(first.Send(WithCrc("01050002FF00")));
    }
    // Let the late reply fall into the closed port, then come back.
    SimLink waitLink = SimLink::Tcp(sim.TcpPort());
    ASSERT_TRUE(sim.Ok("fault 2 delay 200 count 1"));
    EXPECT_EQ(Exchange(waitLink, WithCrc("020100000008"), 6).size(), 6u);
    SimLink second = SimLink::Pty(sim.PtyPath());
    ASSERT_TRUE(second.IsOpen()) << second.Error();
    ASSERT_TRUE(sim.Ok("status"));
    int exclusive = -1;
    ASSERT_EQ(ioctl(second.Fd(), TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0);
    ExpectOnlyReply(second, WithCrc("010100000008"), WithCrc("01010104"));
}

} // namespace
