// relaysim seen on the wire: raw RTU exchanges over TCP and the pty, every fault, pacing,
// and the requests a device must not answer.
#include "sim_link.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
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

namespace {

// A line of devices at their own speeds and formats. Board 1 understands every speed and
// format, so its reply marks the end of whatever the request before it brought.
const std::vector<std::string> kMixedLine = {
    "--device", "board:1",       "--device", "board:7@19200", "--device", "board:200@19200",
    "--device", "sensor:3@9600", "--device", "other:9",       "--device", "board:4/8E1"};

const Bytes kMarkRequest = WithCrc("010100000008");
const Bytes kMarkReply = WithCrc("01010100");

// Reads until the bytes end in tail; what came before the tail, or nullopt when it never came.
std::optional<Bytes> BytesBefore(SimLink& link, const Bytes& tail) {
    Bytes got;
    while (got.size() < tail.size() ||
           !std::equal(tail.begin(), tail.end(), got.end() - static_cast<long>(tail.size()))) {
        const Bytes more = link.Receive(1, kReplyTimeoutMs);
        if (more.empty())
            return std::nullopt;
        got.insert(got.end(), more.begin(), more.end());
    }
    return Bytes(got.begin(), got.end() - static_cast<long>(tail.size()));
}

enum class Heard { Sound, Garbled, Silence };

struct HearingCase {
    const char* name;
    int masterBaud;
    const char* masterFormat;
    std::string request; // hex, CRC added
    Heard heard;
    std::string reply; // Sound: hex, CRC added
    std::string check; // control command run afterwards
    std::string checkReply;
};

const HearingCase kHearingCases[] = {
    {"board_7_at_19200", 19200, "8N1", "070100000008", Heard::Sound, "07010100", "", ""},
    {"board_200_at_19200", 19200, "8N1", "C80100000008", Heard::Sound, "C8010100", "", ""},
    {"board_7_at_9600", 9600, "8N1", "070100000008", Heard::Garbled, "", "", ""},
    {"board_200_at_9600", 9600, "8N1", "C80100000008", Heard::Garbled, "", "", ""},
    {"sensor_at_9600", 9600, "8N1", "030300010002", Heard::Sound, "0303040929FE02", "", ""},
    {"sensor_at_19200", 19200, "8N1", "030300010002", Heard::Garbled, "", "", ""},
    {"other_kind_read_coils", 9600, "8N1", "090100000008", Heard::Sound, "098101", "", ""},
    {"other_kind_read_registers", 19200, "8N1", "090300000001", Heard::Sound, "098301", "", ""},
    {"nobody_at_5", 19200, "8N1", "050100000008", Heard::Silence, "", "", ""},
    {"write_heard", 19200, "8N1", "07050000FF00", Heard::Sound, "07050000FF00", "coils 7",
     "ok coils 7 01"},
    {"write_not_heard", 9600, "8N1", "07050000FF00", Heard::Garbled, "", "coils 7",
     "ok coils 7 00"},
    {"even_board_even_master", 9600, "8E1", "040100000008", Heard::Sound, "04010100", "", ""},
    {"even_board_no_parity", 9600, "8N1", "040100000008", Heard::Garbled, "", "", ""},
    {"even_board_odd_master", 9600, "8O1", "040100000008", Heard::Garbled, "", "", ""},
    {"even_board_two_stop_bits", 9600, "8E2", "040100000008", Heard::Garbled, "", "", ""},
    {"even_board_at_any_speed", 38400, "8E1", "040100000008", Heard::Sound, "04010100", "", ""},
};

class DeviceHearing : public ::testing::TestWithParam<HearingCase> {};

TEST_P(DeviceHearing, AnswersOnlyAtItsSpeedAndFormat) {
    const HearingCase& c = GetParam();
    SimProcess sim(kMixedLine);
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Pty(sim.PtyPath());
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    ASSERT_TRUE(link.SetLine(c.masterBaud, c.masterFormat)) << link.Error();
    ASSERT_TRUE(link.Send(WithCrc(c.request)));
    ASSERT_TRUE(link.Send(kMarkRequest));
    const std::optional<Bytes> heard = BytesBefore(link, kMarkReply);
    ASSERT_TRUE(heard.has_value()) << "board 1 did not answer";
    switch (c.heard) {
    case Heard::Sound:
        EXPECT_EQ(ToHex(*heard), ToHex(WithCrc(c.reply)));
        break;
    case Heard::Garbled:
        // Something is there, and no master could take it for a reply.
        EXPECT_GE(heard->size(), 2u);
        EXPECT_FALSE(HasValidCrc(*heard)) << ToHex(*heard);
        break;
    case Heard::Silence:
        EXPECT_EQ(ToHex(*heard), "");
        break;
    }
    if (!c.check.empty()) {
        EXPECT_EQ(sim.Command(c.check), c.checkReply);
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceHearing, ::testing::ValuesIn(kHearingCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DeviceHearing, EveryDeviceAnswersOverTcp) {
    SimProcess sim(kMixedLine);
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Tcp(sim.TcpPort());
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    const std::pair<const char*, const char*> exchanges[] = {
        {"070100000008", "07010100"},       {"C80100000008", "C8010100"},
        {"030300010002", "0303040929FE02"}, {"040100000008", "04010100"},
        {"090100000008", "098101"},
    };
    for (const auto& [request, reply] : exchanges)
        ExpectOnlyReply(link, WithCrc(request), WithCrc(reply));
}

// What the simulator reads of the master's settings, which every decision above rests on.
TEST(DeviceHearing, ReadsTheMastersSettingsFromThePty) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Pty(sim.PtyPath());
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    struct Case {
        int baud;
        const char* format;
        bool parityCheck;
        const char* reply;
    };
    const Case cases[] = {
        {19200, "8N1", true, "ok line 19200 8N1"},
        {9600, "8E1", true, "ok line 9600 8E1"},
        {38400, "8O2", true, "ok line 38400 8O2"},
        {250000, "8N2", true, "ok line 250000 8N2"},
        {9600, "8O1", false, "ok line 9600 8O1"},
        // The pty drops PARENB; even parity without the input check cannot be seen.
        {9600, "8E1", false, "ok line 9600 8N1"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(link.SetLine(c.baud, c.format, c.parityCheck)) << link.Error();
        EXPECT_EQ(sim.Command("line"), c.reply) << c.baud << " " << c.format;
    }
}

// A device's processing time holds its reply back, on both lines, paced or not; a device's own
// turnaround wins over the line's. Only lower bounds: a busy machine may make a reply later.
TEST(Timing, TurnaroundHoldsTheReplyBack) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string request;
        std::size_t replyLength;
        double minMs;
    };
    const double charMs = 10000.0 / 9600.0;
    const Case cases[] = {
        {"line_turnaround", {"--turnaround", "120"}, "010100000008", 6, 120.0},
        {"own_turnaround",
         {"--turnaround", "120", "--device", "board:5+250"},
         "050100000008",
         6,
         250.0},
        {"own_turnaround_shorter",
         {"--turnaround", "200", "--device", "board:5+0", "--boards", "1"},
         "010100000008",
         6,
         200.0},
        {"paced",
         {"--baud", "9600", "--turnaround", "100"},
         "010100000008",
         6,
         8 * charMs + 100 + charMs},
        {"other_kind", {"--turnaround", "150", "--device", "other:9"}, "090100000008", 5, 150.0},
    };
    for (const Case& c : cases) {
        SimProcess sim(c.args);
        ASSERT_TRUE(sim.Ready()) << c.name << ": " << sim.Error();
        for (LineKind kind : {LineKind::Tcp, LineKind::Pty}) {
            SimLink link = OpenLine(sim, kind);
            ASSERT_TRUE(link.IsOpen()) << link.Error();
            const Bytes reply = Exchange(link, WithCrc(c.request), c.replyLength);
            ASSERT_EQ(reply.size(), c.replyLength) << c.name;
            EXPECT_TRUE(HasValidCrc(reply)) << c.name;
            EXPECT_GE(link.ArrivalMs().front(), c.minMs - 0.5) << c.name;
        }
    }
}

// Reads as the master's reads returned them: the arrival time of each, in order.
std::vector<double> ReadTimes(const std::vector<double>& arrivalMs) {
    std::vector<double> reads;
    for (double ms : arrivalMs)
        if (reads.empty() || ms != reads.back())
            reads.push_back(ms);
    return reads;
}

TEST(Timing, AdapterLatencyDeliversTheReplyInOnePiece) {
    SimProcess sim({"--adapter-latency", "150"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    // Split in two 60 ms apart: well within the adapter's latency, so both pieces wait for
    // the same release.
    ASSERT_TRUE(sim.Ok("fault 1 split 3 60"));
    SimLink pty = SimLink::Pty(sim.PtyPath());
    ASSERT_TRUE(pty.IsOpen()) << pty.Error();
    const Bytes coilOn = WithCrc("01050002FF00");
    EXPECT_EQ(ToHex(Exchange(pty, coilOn, 8)), ToHex(coilOn));
    const std::vector<double> reads = ReadTimes(pty.ArrivalMs());
    EXPECT_EQ(reads.size(), 1u);
    ASSERT_FALSE(reads.empty());
    EXPECT_GE(reads.front(), 150.0);
    // TCP has no adapter: the pieces keep their gap.
    SimLink tcp = SimLink::Tcp(sim.TcpPort());
    EXPECT_EQ(ToHex(Exchange(tcp, coilOn, 8)), ToHex(coilOn));
    const std::vector<double>& at = tcp.ArrivalMs();
    ASSERT_EQ(at.size(), 8u);
    EXPECT_GE(at[3] - at[2], 50.0);
}

TEST(Timing, AdapterLatencyMakesPacedBytesComeInBursts) {
    const int latencyMs = 20;
    SimProcess sim({"--baud", "9600", "--adapter-latency", std::to_string(latencyMs),
                    "--sensor-registers", "60"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    SimLink link = SimLink::Pty(sim.PtyPath());
    ASSERT_TRUE(link.IsOpen()) << link.Error();
    // 48 registers: 101 bytes over 105 ms of wire time.
    const Bytes reply = Exchange(link, WithCrc("030300010030"), 101);
    ASSERT_EQ(reply.size(), 101u);
    EXPECT_TRUE(HasValidCrc(reply));
    const std::vector<double> reads = ReadTimes(link.ArrivalMs());
    // Each burst holds what came within one latency of its first byte, so the 100 character
    // times after the first byte make at most six bursts (fewer reads when the reader is late).
    EXPECT_LE(reads.size(), 6u);
    // Burst k leaves no sooner than k latencies after the first, which leaves one latency
    // after the first byte's wire time (request, 3.5 characters of silence, one character).
    const double charMs = 10000.0 / 9600.0;
    for (std::size_t k = 0; k < reads.size(); ++k)
        EXPECT_GE(reads[k], (8 + 3.5 + 1) * charMs + static_cast<double>((k + 1) * latencyMs) - 0.5)
            << "read " << k;
}

} // namespace
