// TCOMSocket against a real pty pair whose slave stands in for the serial device, and the port
// list over a COM map of temp folders.
#include "link/tcomsocket.h"

#include "link/com_map.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>
#include <functional>

namespace {

constexpr int kPortNo = 5;

class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ok());
        map_.Link(kPortNo, pty_.SlavePath());
    }

    // Opens COM5 and sets it up as the connect does.
    void OpenConfigured(std::uint32_t baud = 9600) {
        ASSERT_TRUE(port_.SetPortName("COM" + std::to_string(kPortNo)));
        ASSERT_TRUE(port_.Open());
        ASSERT_TRUE(ConfigureLikeConnect(port_, baud));
    }

    PtyPair pty_;
    ScopedComMap map_;
    TCOMSocket port_;
};

// --- SetPortName ---------------------------------------------------------------------------

struct PortNameCase {
    const char* label;
    const char* name;
    bool result;
    std::int32_t portNumber; // after the call; the port held 7 before it
};

class SetPortNameTest : public ::testing::TestWithParam<PortNameCase> {};

TEST_P(SetPortNameTest, TakesTheNumberOfComNames) {
    const PortNameCase& c = GetParam();
    TCOMSocket port;
    ASSERT_TRUE(port.SetPortName("COM7"));
    EXPECT_EQ(port.SetPortName(c.name), c.result);
    EXPECT_EQ(port.PortNumber, c.portNumber);
    EXPECT_FALSE(port.IsOpen());
}

INSTANTIATE_TEST_SUITE_P(
    Names, SetPortNameTest,
    ::testing::Values(
        PortNameCase{"com12", "COM12", true, 12}, PortNameCase{"lower_case", "com3", false, 7},
        PortNameCase{"lan", "LAN", false, 7}, PortNameCase{"two_letters", "CO", false, 7},
        PortNameCase{"empty", "", false, 7}, PortNameCase{"prefix_only", "COM", false, 0},
        PortNameCase{"not_a_number", "COMx", false, 0},
        PortNameCase{"trailing_text", "COM3a", false, 0}, PortNameCase{"zero", "COM0", false, 0},
        PortNameCase{"out_of_range", "COM2147483648", false, 0},
        PortNameCase{"largest", "COM2147483647", true, 2147483647}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, SetPortNameRefusedWhileOpenEvenForItsOwnName) {
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open());
    EXPECT_FALSE(port_.SetPortName("COM5"));
    EXPECT_FALSE(port_.SetPortName("COM9"));
    EXPECT_EQ(port_.PortNumber, 5);
}

// --- Open and Close ------------------------------------------------------------------------

TEST_F(ComPortTest, OpenReachesTheDeviceOfTheComName) {
    OpenConfigured();
    const std::vector<std::uint8_t> frame = {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A};
    EXPECT_EQ(port_.Write(frame.data(), 8), 8u);
    EXPECT_EQ(pty_.Receive(8), frame);
}

TEST_F(ComPortTest, OpenWhileOpenClosesFirstThenOpensAgain) {
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open());
    // Were the first descriptor still held, its lock would refuse the second open.
    ASSERT_TRUE(port_.Open());
    EXPECT_TRUE(port_.IsOpen());
    EXPECT_NE(fcntl(port_.Handle, F_GETFD), -1);

    TCOMSocket other;
    ASSERT_TRUE(other.SetPortName("COM5"));
    EXPECT_FALSE(other.Open());
    ASSERT_TRUE(port_.Close());
    EXPECT_TRUE(other.Open());
}

TEST_F(ComPortTest, OpenOfAMissingDeviceFails) {
    map_.Link(8, map_.Dir().File("no-such-device"));
    for (const char* name : {"COM6", "COM8"}) {
        SCOPED_TRACE(name);
        TCOMSocket port;
        ASSERT_TRUE(port.SetPortName(name));
        EXPECT_FALSE(port.Open());
        EXPECT_FALSE(port.IsOpen());
        EXPECT_EQ(port.Handle, TCOMSocket::kClosedHandle);
    }
}

TEST_F(ComPortTest, OpenOfSomethingThatIsNoTtyFails) {
    const std::string file = map_.Dir().File("plain-file");
    std::ofstream(file) << "x";
    map_.Link(9, file);
    ASSERT_TRUE(port_.SetPortName("COM9"));
    EXPECT_FALSE(port_.Open());
    EXPECT_FALSE(port_.IsOpen());
}

TEST_F(ComPortTest, FailedOpenLeavesThePortClosedAndTheOldOneReleased) {
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open());
    port_.PortNumber = 6; // no such device
    EXPECT_FALSE(port_.Open());
    EXPECT_FALSE(port_.IsOpen());
    TCOMSocket other;
    ASSERT_TRUE(other.SetPortName("COM5"));
    EXPECT_TRUE(other.Open());
}

// Each holder keeps the device while a second opener tries it.
struct HolderCase {
    const char* label;
    std::function<bool(ComPortTest&, const std::string&)> tryWhileHeld;
};

bool OpenCom5(TCOMSocket& port) {
    return port.SetPortName("COM5") && port.Open();
}

bool TryWhileAnotherSocketHolds(ComPortTest&, const std::string&) {
    TCOMSocket holder;
    TCOMSocket second;
    if (!OpenCom5(holder))
        return true; // reported as "opened": the holder must hold
    return OpenCom5(second) || second.IsOpen();
}

bool TryWhileALockHolds(ComPortTest&, const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 || flock(fd, LOCK_EX) != 0)
        return true;
    TCOMSocket port;
    const bool opened = OpenCom5(port) || port.IsOpen();
    close(fd);
    return opened;
}

bool TryWhileAnotherProcessHolds(ComPortTest&, const std::string&) {
    int ready[2];
    int release[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return true;
    if (pipe2(release, O_CLOEXEC) != 0) {
        close(ready[0]);
        close(ready[1]);
        return true;
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(release[1]);
        TCOMSocket holder;
        const char state = OpenCom5(holder) ? 'r' : 'f';
        (void)!write(ready[1], &state, 1);
        char sink;
        while (read(release[0], &sink, 1) == -1 && errno == EINTR) {
        }
        // _exit skips destructors; a pty slave would stay exclusive without the Close.
        holder.Close();
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char state = 0;
    while (read(ready[0], &state, 1) == -1 && errno == EINTR) {
    }
    TCOMSocket port;
    const bool opened = state != 'r' || OpenCom5(port) || port.IsOpen();
    close(release[1]);
    close(ready[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return opened;
}

class HeldPortTest : public ComPortTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldPortTest, OpenOfAHeldPortFails) {
    EXPECT_FALSE(GetParam().tryWhileHeld(*this, pty_.SlavePath()));
    // Once the holder is gone the port opens.
    EXPECT_TRUE(OpenCom5(port_));
}

INSTANTIATE_TEST_SUITE_P(Holders, HeldPortTest,
                         ::testing::Values(HolderCase{"second_socket", TryWhileAnotherSocketHolds},
                                           HolderCase{"plain_flock", TryWhileALockHolds},
                                           HolderCase{"other_process",
                                                      TryWhileAnotherProcessHolds}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, CloseTwiceIsTrueBothTimes) {
    ASSERT_TRUE(OpenCom5(port_));
    const int fd = port_.Handle;
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_TRUE(port_.Close());
    EXPECT_EQ(port_.Handle, TCOMSocket::kClosedHandle);
}

TEST_F(ComPortTest, DestructionReleasesThePort) {
    {
        TCOMSocket port;
        ASSERT_TRUE(OpenCom5(port));
    }
    EXPECT_TRUE(OpenCom5(port_));
}

// --- Line settings -------------------------------------------------------------------------

struct LineCase {
    const char* label;
    std::uint32_t baud;
    speed_t code; // what tcgetattr shows; 0 when the rate has no code of its own
};

class LineSettingsTest : public ComPortTest, public ::testing::WithParamInterface<LineCase> {};

TEST_P(LineSettingsTest, WriteStateAppliesAndCloseRestores) {
    const LineCase& c = GetParam();
    // An observer opened before the port: it sees the line, and opening it later would be
    // refused by the port's exclusive hold.
    const int observer = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(observer, -1);
    termios before{};
    ASSERT_EQ(tcgetattr(observer, &before), 0);

    OpenConfigured(c.baud);
    EXPECT_EQ(port_.Dcb.BaudRate, c.baud);
    EXPECT_EQ(port_.Dcb.ByteSize, 8);
    EXPECT_EQ(port_.Dcb.Parity, kNoParity);
    EXPECT_EQ(port_.Dcb.StopBits, kOneStopBit);

    termios line{};
    ASSERT_EQ(tcgetattr(observer, &line), 0);
    if (c.code != 0) {
        EXPECT_EQ(cfgetospeed(&line), c.code);
    }
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);

    ASSERT_TRUE(port_.Close());
    termios after{};
    ASSERT_EQ(tcgetattr(observer, &after), 0);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    close(observer);
}

INSTANTIATE_TEST_SUITE_P(Speeds, LineSettingsTest,
                         ::testing::Values(LineCase{"b500000", 500000, B500000},
                                           LineCase{"b9600", 9600, B9600},
                                           LineCase{"b2400", 2400, B2400},
                                           LineCase{"custom_250000", 250000, 0}),
                         [](const auto& info) { return std::string(info.param.label); });

// A pty keeps 8 data bits without parity whatever it is told, so of the framing only the stop
// bits show on it; flow control shows in full.
struct FlowCase {
    const char* label;
    std::function<void(TDcb&)> set;
    tcflag_t cflag; // of CSTOPB | CRTSCTS
    tcflag_t iflag; // of IXON | IXOFF
};

class FlowTest : public ComPortTest, public ::testing::WithParamInterface<FlowCase> {};

TEST_P(FlowTest, WriteStateAppliesAndReadStateReadsBack) {
    const FlowCase& c = GetParam();
    OpenConfigured();
    c.set(port_.Dcb);
    const TDcb written = port_.Dcb;
    ASSERT_TRUE(port_.WriteState());
    termios line{};
    ASSERT_EQ(tcgetattr(port_.Fd(), &line), 0);
    EXPECT_EQ(line.c_cflag & (CSTOPB | CRTSCTS), c.cflag);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), c.iflag);

    port_.Dcb = {};
    ASSERT_TRUE(port_.ReadState());
    EXPECT_EQ(port_.Dcb.StopBits, written.StopBits);
    EXPECT_EQ(port_.Dcb.fOutX, written.fOutX);
    EXPECT_EQ(port_.Dcb.fInX, written.fInX);
    EXPECT_EQ(port_.Dcb.fOutxCtsFlow, (c.cflag & CRTSCTS) != 0 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, FlowTest,
    ::testing::Values(FlowCase{"none", [](TDcb&) {}, 0, 0},
                      FlowCase{"two_stop_bits", [](TDcb& d) { d.StopBits = kTwoStopBits; }, CSTOPB,
                               0},
                      FlowCase{"cts_flow", [](TDcb& d) { d.fOutxCtsFlow = 1; }, CRTSCTS, 0},
                      FlowCase{"rts_handshake",
                               [](TDcb& d) { d.fRtsControl = kRtsControlHandshake; }, CRTSCTS, 0},
                      FlowCase{"xon_xoff",
                               [](TDcb& d) {
                                   d.fOutX = 1;
                                   d.fInX = 1;
                               },
                               0, IXON | IXOFF},
                      FlowCase{"dtr_rts_on",
                               [](TDcb& d) {
                                   d.fDtrControl = kDtrControlEnable;
                                   d.fRtsControl = kRtsControlEnable;
                               },
                               0, 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, WriteStateRefusesSettingsNoLineHas) {
    OpenConfigured();
    const TDcb good = port_.Dcb;
    const std::vector<std::function<void(TDcb&)>> breakers = {
        [](TDcb& d) { d.ByteSize = 9; }, [](TDcb& d) { d.ByteSize = 4; },
        [](TDcb& d) { d.Parity = 5; },   [](TDcb& d) { d.StopBits = 3; },
        [](TDcb& d) { d.BaudRate = 0; },
    };
    for (std::size_t i = 0; i < breakers.size(); ++i) {
        SCOPED_TRACE(i);
        port_.Dcb = good;
        breakers[i](port_.Dcb);
        EXPECT_FALSE(port_.WriteState());
    }
}

// --- Read, InQueue, Write ------------------------------------------------------------------

struct ReadCase {
    const char* label;
    std::size_t waiting;
    std::uint32_t count;
    std::uint32_t got;
};

class ReadTest : public ComPortTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, ReadsAtMostCountAndNeverMoreThanWaiting) {
    const ReadCase& c = GetParam();
    OpenConfigured();
    const std::vector<std::uint8_t> sent = Pattern(c.waiting);
    ASSERT_TRUE(pty_.Send(sent));
    ASSERT_TRUE(AwaitQueued(port_, static_cast<std::uint32_t>(c.waiting)));

    std::vector<std::uint8_t> buffer(4096, 0xEE);
    EXPECT_EQ(port_.Read(buffer.data(), c.count), c.got);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.got, sent.begin()));
    EXPECT_EQ(buffer[c.got], 0xEE);
    EXPECT_EQ(port_.InQueue(), c.waiting - c.got);
    EXPECT_EQ(port_.Status.cbInQue, c.waiting - c.got);
    // A read with nothing waiting returns at once with nothing.
    std::vector<std::uint8_t> rest(4096);
    EXPECT_EQ(port_.Read(rest.data(), 4096), c.waiting - c.got);
    EXPECT_EQ(port_.Read(rest.data(), 4096), 0u);
}

INSTANTIATE_TEST_SUITE_P(Counts, ReadTest,
                         ::testing::Values(ReadCase{"five_waiting", 5, 1024, 5},
                                           ReadCase{"more_than_count", 2000, 1024, 1024},
                                           ReadCase{"exactly_count", 8, 8, 8}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ComPortTest, ReadOfZeroBytesAsksNothing) {
    OpenConfigured();
    ASSERT_TRUE(pty_.Send(Pattern(5)));
    ASSERT_TRUE(AwaitQueued(port_, 5));
    port_.Status.cbInQue = 77; // InQueue would overwrite it
    std::uint8_t buffer[8];
    EXPECT_EQ(port_.Read(buffer, 0), 0u);
    EXPECT_EQ(port_.Read(nullptr, 8), 0u);
    EXPECT_EQ(port_.Status.cbInQue, 77u);
    EXPECT_EQ(port_.InQueue(), 5u);
}

TEST_F(ComPortTest, WriteOfNothingWritesNothing) {
    OpenConfigured();
    const std::uint8_t byte = 0x42;
    EXPECT_EQ(port_.Write(&byte, 0), 0u);
    EXPECT_EQ(port_.Write(nullptr, 1), 0u);
    EXPECT_EQ(port_.Write(&byte, 1), 1u);
    EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{0x42});
}

TEST_F(ComPortTest, WriteStopsAtTheTimeOutWithWhatTheDriverTook) {
    OpenConfigured();
    port_.Timeouts.WriteTotalTimeoutMultiplier = 0;
    port_.Timeouts.WriteTotalTimeoutConstant = 50;
    ASSERT_TRUE(port_.WriteTimeouts());
    // Nobody reads the other end, so the pty's buffers fill and the rest cannot go.
    const std::vector<std::uint8_t> lot(4 * 1024 * 1024, 0x55);
    const std::uint32_t written = port_.Write(lot.data(), static_cast<std::uint32_t>(lot.size()));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, lot.size());
}

// --- A closed port -------------------------------------------------------------------------

TEST(ClosedPortTest, EveryOperationReportsNothingDone) {
    TCOMSocket port;
    ASSERT_TRUE(port.SetPortName("COM1"));
    std::uint8_t buffer[16] = {1, 2, 3};
    port.Dcb.BaudRate = 9600;
    port.Dcb.ByteSize = 8;

    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle, TCOMSocket::kClosedHandle);
    EXPECT_FALSE(port.ReadState());
    EXPECT_FALSE(port.WriteState());
    EXPECT_FALSE(port.WriteTimeouts());
    EXPECT_FALSE(port.SetupQueues());
    EXPECT_EQ(port.InQueue(), 0u);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(port.Write(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(port.Close());
    EXPECT_EQ(port.Dcb.BaudRate, 9600u); // ReadState touched nothing
    EXPECT_EQ(port.PortNumber, 1);
}

// --- Port list -----------------------------------------------------------------------------

struct CompareCase {
    const char* label;
    const char* a;
    const char* b;
    int sign;
};

class ComparePortNumbersTest : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ComparePortNumbersTest, OrdersByTheNumberAfterThreeCharacters) {
    const CompareCase& c = GetParam();
    const int result = ComparePortNumbers(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    const int reverse = ComparePortNumbers(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, ComparePortNumbersTest,
    ::testing::Values(CompareCase{"smaller", "COM1", "COM2", -1},
                      CompareCase{"numeric_not_text", "COM10", "COM2", 1},
                      CompareCase{"equal", "COM3", "COM3", 0},
                      CompareCase{"prefix_not_read", "XYZ5", "COM5", 0},
                      CompareCase{"lan_counts_zero", "LAN", "COM1", -1},
                      CompareCase{"no_numbers_equal", "COM", "COMx", 0},
                      CompareCase{"negative", "COM-1", "COM0", -1},
                      CompareCase{"out_of_range_zero", "COM99999999999", "COM1", -1},
                      CompareCase{"largest", "COM2147483647", "COM2147483646", 1},
                      CompareCase{"sixteen_chars_read", "COM00000000000000012", "COM2", -1},
                      CompareCase{"short_names", "C", "", 0}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ListSerialPortsTest, ListsResolvingNamesByAscendingNumber) {
    ScopedComMap map;
    const std::string device = map.Dir().File("dev/ttyX");
    std::ofstream(device) << "";
    for (int n : {10, 2, 1})
        map.Link(n, device);
    map.Link(4, map.Dir().File("gone")); // left behind, resolves to nothing
    std::vector<std::string> list = {"stale", "LAN"};
    ListSerialPorts(list);
    EXPECT_EQ(list, (std::vector<std::string>{"COM1", "COM2", "COM10"}));
}

TEST(ListSerialPortsTest, NoPortsGiveAnEmptyList) {
    ScopedComMap map;
    std::vector<std::string> list = {"COM3"};
    ListSerialPorts(list);
    EXPECT_TRUE(list.empty());
}

} // namespace
