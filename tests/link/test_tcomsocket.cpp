// TCOMSocket against a real pty pair whose slave stands in for the serial device: its port
// operations and the byte link the exchange queue drives; and the port list over a COM map of
// temp folders.
#include "panel/tcomsocket.h"

#include "link/com_map.h"
#include "link/port_names.h"
#include "support/pty_pair.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>

#include <fstream>
#include <functional>
#include <thread>

namespace {

// The fixture links this number to the pty slave, but the tests also write "COM5" literally, so
// this value and those names must change together.
constexpr int kPortNo = 5;

// Each test gets a fresh pty pair, a COM map that points COM5 at its slave, and a port that is not
// yet open. The members are destroyed in reverse order, so port_ closes before the map and the pty
// go away.
class ComPortTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp skips the test body, so no test runs without a working pty.
        ASSERT_TRUE(pty_.Ok());
        map_.Link(kPortNo, pty_.SlavePath());
    }

    // Opens COM5 and sets it up as the connect does.
    void OpenConfigured(std::uint32_t baud = 9600) {
        // These ASSERTs only return from this helper, not from the test, so a caller goes on after
        // a failed open unless it checks for fatal failures itself.
        ASSERT_TRUE(port_.SetPortName("COM" + std::to_string(kPortNo)));
        ASSERT_TRUE(port_.Open());
        ASSERT_TRUE(ConfigureLikeConnect(port_, baud));
    }

    // Declared first so it is destroyed last, after port_ has let go of its slave.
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

// Every case starts from a port that already holds 7, so the expected number shows whether a
// refused name left the old number alone or cleared it.
class SetPortNameTest : public ::testing::TestWithParam<PortNameCase> {};

// Going by the table, refused names that start with "COM" clear the number to 0, while names
// without that prefix leave it at 7. For example, "COM0" gives false and 0, but "LAN" gives false
// and 7.
TEST_P(SetPortNameTest, TakesTheNumberOfComNames) {
    const PortNameCase& c = GetParam();
    TCOMSocket port;
    ASSERT_TRUE(port.SetPortName("COM7"));
    EXPECT_EQ(port.SetPortName(c.name), c.result);
    EXPECT_EQ(port.PortNumber, c.portNumber);
    // A name is only stored, so no case opens the port.
    EXPECT_FALSE(port.IsOpen());
}

// 2147483647 is the largest 32-bit signed value and is accepted; one more than that is out of
// range and clears the number.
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

// Even while the port is open it must refuse its own name, and the number it had stays in place.
TEST_F(ComPortTest, SetPortNameRefusedWhileOpenEvenForItsOwnName) {
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open());
    EXPECT_FALSE(port_.SetPortName("COM5"));
    EXPECT_FALSE(port_.SetPortName("COM9"));
    EXPECT_EQ(port_.PortNumber, 5);
}

// --- Open and Close ------------------------------------------------------------------------

TEST_F(ComPortTest, OpenReachesTheDeviceOfTheComName) {
    // The bytes written go out on the slave and are read back at the master, which proves that
    // "COM5" resolved to this pty.
    OpenConfigured();
    const std::vector<std::uint8_t> frame = {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A};
    EXPECT_EQ(port_.Write(frame.data(), 8), 8u);
    EXPECT_EQ(pty_.Receive(8), frame);
}

// A second Open on an open port must give up the first descriptor before it takes a new one.
TEST_F(ComPortTest, OpenWhileOpenClosesFirstThenOpensAgain) {
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open());
    // Were the first descriptor still held, its lock would refuse the second open.
    ASSERT_TRUE(port_.Open());
    EXPECT_TRUE(port_.IsOpen());
    // fcntl(F_GETFD) returns -1 for a descriptor that is not open, so this shows that Handle names
    // a live descriptor after the reopen.
    EXPECT_NE(fcntl(port_.Handle, F_GETFD), -1);

    // While port_ holds the device, a second socket is refused; once port_ closes, the second
    // socket gets it.
    TCOMSocket other;
    ASSERT_TRUE(other.SetPortName("COM5"));
    EXPECT_FALSE(other.Open());
    ASSERT_TRUE(port_.Close());
    EXPECT_TRUE(other.Open());
}

TEST_F(ComPortTest, OpenOfAMissingDeviceFails) {
    // COM6 is never linked and COM8 points at a file that does not exist. Both must fail and leave
    // the handle at its closed value.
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

// The link resolves to a regular file, so the device exists but is no terminal, and Open has to
// refuse it.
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
    // The number is set directly because SetPortName is refused while the port is open. The next
    // Open then aims at an unmapped COM6.
    port_.PortNumber = 6; // no such device
    EXPECT_FALSE(port_.Open());
    EXPECT_FALSE(port_.IsOpen());
    // The failed reopen still closed the COM5 descriptor, because another socket can now open it.
    TCOMSocket other;
    ASSERT_TRUE(other.SetPortName("COM5"));
    EXPECT_TRUE(other.Open());
}

// Each holder keeps the device while a second opener tries it.
struct HolderCase {
    const char* label;
    // Returns true when the second opener got the port, and also when the holder itself could not
    // be set up, so a broken setup fails the test rather than passing it.
    std::function<bool(ComPortTest&, const std::string&)> tryWhileHeld;
};

// Open is only tried once the name has been accepted.
bool OpenCom5(TCOMSocket& port) {
    return port.SetPortName("COM5") && port.Open();
}

bool TryWhileAnotherSocketHolds(ComPortTest&, const std::string&) {
    TCOMSocket holder;
    TCOMSocket second;
    if (!OpenCom5(holder))
        return true; // reported as "opened": the holder must hold
    // IsOpen is checked too, so an Open that reports failure but leaves a descriptor behind still
    // counts as opened.
    return OpenCom5(second) || second.IsOpen();
}

// The lock is taken on a separate descriptor, outside any TCOMSocket, so Open must respect an
// exclusive flock that another opener holds. Closing fd releases that lock.
bool TryWhileALockHolds(ComPortTest&, const std::string& device) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 || flock(fd, LOCK_EX) != 0)
        return true;
    TCOMSocket port;
    const bool opened = OpenCom5(port) || port.IsOpen();
    close(fd);
    return opened;
}

// The child opens the port and reports 'r' or 'f' through ready, then blocks on release until the
// parent closes its end. A state other than 'r' counts as opened, so the test fails when the child
// could not hold the port.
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
        // Each side closes the pipe ends it does not use. If the child kept release[1] open, its
        // read would never see end-of-file and the child would never exit.
        close(ready[0]);
        close(release[1]);
        TCOMSocket holder;
        const char state = OpenCom5(holder) ? 'r' : 'f';
        (void)!write(ready[1], &state, 1);
        char sink;
        // The parent never writes to release, so this read ends with end-of-file once the parent
        // closes release[1]. Only EINTR restarts it.
        while (read(release[0], &sink, 1) == -1 && errno == EINTR) {
        }
        // _exit skips destructors; a pty slave would stay exclusive without the Close.
        holder.Close();
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char state = 0;
    // If the child dies before it writes, read returns 0 and state stays 0, which counts as
    // opened.
    while (read(ready[0], &state, 1) == -1 && errno == EINTR) {
    }
    TCOMSocket port;
    const bool opened = state != 'r' || OpenCom5(port) || port.IsOpen();
    close(release[1]);
    close(ready[0]);
    int status = 0;
    // The child is reaped before returning, so its hold is gone by the time the test opens the
    // port itself.
    waitpid(child, &status, 0);
    return opened;
}

class HeldPortTest : public ComPortTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(HeldPortTest, OpenOfAHeldPortFails) {
    // In every case the holder is gone once tryWhileHeld returns: the sockets are destroyed, the
    // lock descriptor is closed or the child is reaped. That is why the open that follows must
    // succeed.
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
    // The descriptor number is kept so the test can show afterwards that it was really closed.
    const int fd = port_.Handle;
    EXPECT_TRUE(port_.Close());
    EXPECT_FALSE(port_.IsOpen());
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    // Closing an already closed port still succeeds and leaves the handle at its closed value.
    EXPECT_TRUE(port_.Close());
    EXPECT_EQ(port_.Handle, TCOMSocket::kClosedHandle);
}

TEST_F(ComPortTest, DestructionReleasesThePort) {
    {
        TCOMSocket port;
        ASSERT_TRUE(OpenCom5(port));
    }
    // The port was never closed explicitly; only its destructor could have released it.
    EXPECT_TRUE(OpenCom5(port_));
}

// --- Line settings -------------------------------------------------------------------------

struct LineCase {
    const char* label;
    std::uint32_t baud;
    speed_t code; // what tcgetattr shows; 0 when the rate has no code of its own
};

class LineSettingsTest : public ComPortTest, public ::testing::WithParamInterface<LineCase> {};

// The observer is opened before the port because the port's exclusive hold would refuse it later.
// As a second descriptor on the same tty, it sees the settings the port applies and the ones Close
// puts back.
TEST_P(LineSettingsTest, SetFormatAppliesAndCloseRestores) {
    const LineCase& c = GetParam();
    // An observer opened before the port: it sees the line, and opening it later would be
    // refused by the port's exclusive hold.
    const int observer = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(observer, -1);
    termios before{};
    ASSERT_EQ(tcgetattr(observer, &before), 0);

    OpenConfigured(c.baud);
    EXPECT_EQ(port_.Format().baud, c.baud);
    EXPECT_EQ(port_.Format().dataBits, 8);
    EXPECT_EQ(port_.Format().parity, LineParity::None);
    EXPECT_EQ(port_.Format().stopBits, 1);
    EXPECT_EQ(port_.Baud(), static_cast<int>(c.baud));

    termios line{};
    ASSERT_EQ(tcgetattr(observer, &line), 0);
    // 250000 has no B constant of its own, so only the rates that have one have their speed code
    // checked.
    if (c.code != 0) {
        EXPECT_EQ(cfgetospeed(&line), c.code);
    }
    // The expected raw line is 8 data bits, no parity, one stop bit and no hardware flow control,
    // with CLOCAL set.
    EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(line.c_cflag & CLOCAL, 0u);
    // No software flow control, no CR-to-NL mapping and no input parity check are expected. Input
    // is non-canonical with no echo and no signals, and output is not processed.
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF | ICRNL | INPCK), 0u);
    EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(line.c_oflag & OPOST, 0u);

    ASSERT_TRUE(port_.Close());
    termios after{};
    ASSERT_EQ(tcgetattr(observer, &after), 0);
    // Close must restore each flag word and the speed found before the port opened.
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
// bits show on it; flow control shows in full. Whatever the line held before, the port sets up
// no flow control: the boards speak none.
struct FlowCase {
    const char* label;
    tcflag_t foundCflag; // of CSTOPB | CRTSCTS, set on the line before the port opens
    tcflag_t foundIflag; // of IXON | IXOFF, likewise
    int stopBits;        // asked of the port
    tcflag_t cflag;      // of CSTOPB | CRTSCTS, as the port leaves the line
};

class FlowTest : public ComPortTest, public ::testing::WithParamInterface<FlowCase> {};

// The flags are set through the observer before Open, so the port has to clear any flow control it
// finds. The stop bits, by contrast, must follow what the format asks for.
TEST_P(FlowTest, SetFormatAppliesItsStopBitsAndNoFlowControl) {
    const FlowCase& c = GetParam();
    const int observer = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(observer, -1);
    termios found{};
    ASSERT_EQ(tcgetattr(observer, &found), 0);
    found.c_cflag |= c.foundCflag;
    found.c_iflag |= c.foundIflag;
    ASSERT_EQ(tcsetattr(observer, TCSANOW, &found), 0);

    LineFormat format;
    format.stopBits = c.stopBits;
    ASSERT_TRUE(port_.SetPortName("COM5"));
    ASSERT_TRUE(port_.Open(format));
    termios line{};
    // The settings are read through the port's own descriptor, because the observer only needs to
    // exist before Open.
    ASSERT_EQ(tcgetattr(port_.Fd(), &line), 0);
    EXPECT_EQ(line.c_cflag & (CSTOPB | CRTSCTS), c.cflag);
    EXPECT_EQ(line.c_iflag & (IXON | IXOFF), 0u);
    EXPECT_EQ(port_.Format().stopBits, c.stopBits);
    ASSERT_TRUE(port_.Close());
    close(observer);
}

// In everything_found, CSTOPB stays only because two stop bits are asked for, while CRTSCTS, IXON
// and IXOFF are cleared.
INSTANTIATE_TEST_SUITE_P(
    Settings, FlowTest,
    ::testing::Values(FlowCase{"none", 0, 0, 1, 0}, FlowCase{"two_stop_bits", 0, 0, 2, CSTOPB},
                      FlowCase{"cts_flow_found", CRTSCTS, 0, 1, 0},
                      FlowCase{"xon_xoff_found", 0, IXON | IXOFF, 1, 0},
                      FlowCase{"two_stop_bits_found", CSTOPB, 0, 1, 0},
                      FlowCase{"everything_found", CSTOPB | CRTSCTS, IXON | IXOFF, 2, CSTOPB}),
    [](const auto& info) { return std::string(info.param.label); });

// --- Read, InQueue, Write ------------------------------------------------------------------

struct ReadCase {
    const char* label;
    // The bytes the pty sends before the read.
    std::size_t waiting;
    // The count the read asks for.
    std::uint32_t count;
    // What the read must return: the smaller of waiting and count.
    std::uint32_t got;
};

class ReadTest : public ComPortTest, public ::testing::WithParamInterface<ReadCase> {};

// Take more_than_count as an example. With 2000 bytes waiting, a read of 1024 returns 1024 and
// leaves 976. The next read of 4096 takes those 976, and a third read returns 0.
TEST_P(ReadTest, ReadsAtMostCountAndNeverMoreThanWaiting) {
    const ReadCase& c = GetParam();
    OpenConfigured();
    const std::vector<std::uint8_t> sent = Pattern(c.waiting);
    ASSERT_TRUE(pty_.Send(sent));
    // The test waits until all the sent bytes are counted as waiting, so the read does not depend
    // on how fast the pty passes them on.
    ASSERT_TRUE(AwaitQueued(port_, static_cast<std::uint32_t>(c.waiting)));

    // The 0xEE fill is a sentinel: if it survives at buffer[got], Read wrote no more than it
    // reported.
    std::vector<std::uint8_t> buffer(4096, 0xEE);
    EXPECT_EQ(port_.Read(buffer.data(), c.count), c.got);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.got, sent.begin()));
    EXPECT_EQ(buffer[c.got], 0xEE);
    EXPECT_EQ(port_.InQueue(), c.waiting - c.got);
    // InQueue also refreshes Status.cbInQue, so both must agree on what is left.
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
    // 77 is a marker. If Read asked the queue at all, InQueue would overwrite it.
    port_.Status.cbInQue = 77; // InQueue would overwrite it
    std::uint8_t buffer[8];
    EXPECT_EQ(port_.Read(buffer, 0), 0u);
    EXPECT_EQ(port_.Read(nullptr, 8), 0u);
    EXPECT_EQ(port_.Status.cbInQue, 77u);
    // The five bytes are still waiting, so neither read consumed any.
    EXPECT_EQ(port_.InQueue(), 5u);
}

TEST_F(ComPortTest, WriteOfNothingWritesNothing) {
    OpenConfigured();
    const std::uint8_t byte = 0x42;
    // A zero count and a null buffer each return 0. The one byte written afterwards must be the
    // only byte the master receives.
    EXPECT_EQ(port_.Write(&byte, 0), 0u);
    EXPECT_EQ(port_.Write(nullptr, 1), 0u);
    EXPECT_EQ(port_.Write(&byte, 1), 1u);
    EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{0x42});
}

TEST_F(ComPortTest, WriteStopsAtTheTimeOutWithWhatTheDriverTook) {
    OpenConfigured();
    // With this write limit, Write must give up and report a partial count.
    port_.WriteLimit = {0, 50};
    // Nobody reads the other end, so the pty's buffers fill and the rest cannot go.
    const std::vector<std::uint8_t> lot(4 * 1024 * 1024, 0x55);
    const std::uint32_t written = port_.Write(lot.data(), static_cast<std::uint32_t>(lot.size()));
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, lot.size());
}

// --- The byte link ------------------------------------------------------------------------

class ByteLinkTest : public ComPortTest {
protected:
    void SetUp() override {
        ComPortTest::SetUp();
        // Opened at 19200 so the Baud check in UpAndBaudFollowTheOpenPort can tell this rate from
        // the 9600 default.
        OpenConfigured(19200);
    }
};

TEST_F(ByteLinkTest, WaitReadableReturnsWhenBytesArrive) {
    std::thread device([this] {
        // The reply comes only after the wait has had a chance to start.
        pollfd none{};
        // A poll on no descriptors simply sleeps for about 20 ms.
        poll(&none, 0, 20);
        pty_.Send({0x01, 0x03, 0x02});
    });
    const bool readable = port_.WaitReadable(10000);
    // The thread is joined before any ASSERT can return early; a std::thread that is still
    // joinable when destroyed calls std::terminate.
    device.join();
    ASSERT_TRUE(readable);
    ASSERT_TRUE(AwaitQueued(port_, 3));
    std::uint8_t reply[8] = {};
    // Eight bytes are asked for, but only the three that came are returned.
    EXPECT_EQ(port_.ReadBytes(reply, 8), 3);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[2], 0x02);
}

TEST_F(ByteLinkTest, WaitReadableWithNothingComingReportsNothing) {
    EXPECT_FALSE(port_.WaitReadable(20));
    // With a timeout of 0, WaitReadable returns at once.
    EXPECT_FALSE(port_.WaitReadable(0));
}

TEST_F(ByteLinkTest, DiscardInputDropsWaitingBytesOnly) {
    ASSERT_TRUE(pty_.Send(Pattern(300)));
    ASSERT_TRUE(AwaitQueued(port_, 300));
    // All 300 queued bytes are dropped, and the check after it shows that no wakeup remains.
    port_.DiscardInput();
    EXPECT_EQ(port_.InQueue(), 0u);
    EXPECT_FALSE(port_.WaitReadable(0));

    // Bytes sent after the discard must still arrive, so the discard dropped only input and did
    // not shut the line.
    ASSERT_TRUE(pty_.Send({0x11, 0x22}));
    ASSERT_TRUE(port_.WaitReadable(10000));
    ASSERT_TRUE(AwaitQueued(port_, 2));
    std::uint8_t got[4] = {};
    EXPECT_EQ(port_.ReadBytes(got, 4), 2);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[1], 0x22);
}

TEST_F(ByteLinkTest, WritesReachTheLine) {
    const std::vector<std::uint8_t> frame = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x08, 0x28, 0x12};
    EXPECT_EQ(port_.WriteBytes(frame.data(), 8), 8);
    EXPECT_EQ(pty_.Receive(8), frame);
    // A count of zero or below writes nothing and returns 0.
    EXPECT_EQ(port_.WriteBytes(frame.data(), 0), 0);
    EXPECT_EQ(port_.WriteBytes(frame.data(), -1), 0);
}

TEST_F(ByteLinkTest, UpAndBaudFollowTheOpenPort) {
    EXPECT_TRUE(port_.IsUp());
    EXPECT_TRUE(port_.Probe());
    EXPECT_EQ(port_.Baud(), 19200);
    ASSERT_TRUE(port_.Close());
    // After Close the byte link reports itself down, its rate reads 0, and each of its calls
    // returns nothing.
    EXPECT_FALSE(port_.IsUp());
    EXPECT_EQ(port_.Baud(), 0);
    EXPECT_FALSE(port_.WaitReadable(10));
    std::uint8_t byte = 0;
    EXPECT_EQ(port_.ReadBytes(&byte, 1), 0);
    EXPECT_EQ(port_.WriteBytes(&byte, 1), 0);
    port_.DiscardInput(); // harmless on a closed port
}

// The event loop hears of bytes that come while nobody waits for them, and nothing once the port
// is closed.
TEST_F(ByteLinkTest, BytesThatArriveAreTold) {
    // Readable is the signal the event loop hears. The spy records each emission, and wait returns
    // true once one comes within the limit.
    QSignalSpy readable(&port_, &LineLink::Readable);
    ASSERT_TRUE(pty_.Send({0x7E}));
    EXPECT_TRUE(readable.wait(10000));
    // The waiting byte is dropped before Close, so nothing from it is left to report.
    port_.DiscardInput();
    ASSERT_TRUE(port_.Close());
    // Signals recorded so far are cleared, so the wait that follows counts only what comes after
    // Close.
    readable.clear();
    ASSERT_TRUE(pty_.Send({0x7F}));
    // Nothing can come from a notifier that is gone.
    EXPECT_FALSE(readable.wait(100));
}

// --- A closed port -------------------------------------------------------------------------

TEST(ClosedPortTest, EveryOperationReportsNothingDone) {
    // The name is accepted but the port is never opened, so every call meets a closed port.
    TCOMSocket port;
    ASSERT_TRUE(port.SetPortName("COM1"));
    std::uint8_t buffer[16] = {1, 2, 3};
    LineFormat format;
    format.baud = 19200;

    EXPECT_FALSE(port.IsOpen());
    EXPECT_EQ(port.Handle, TCOMSocket::kClosedHandle);
    EXPECT_FALSE(port.SetFormat(format));
    EXPECT_EQ(port.InQueue(), 0u);
    EXPECT_EQ(port.Read(buffer, sizeof buffer), 0u);
    EXPECT_EQ(port.Write(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(port.IsUp());
    EXPECT_FALSE(port.Probe());
    EXPECT_FALSE(port.WaitReadable(10));
    EXPECT_EQ(port.ReadBytes(buffer, 1), 0);
    EXPECT_EQ(port.WriteBytes(buffer, 1), 0);
    port.DiscardInput(); // harmless on a closed port
    EXPECT_TRUE(port.Close());
    // The format still shows the 9600 default because the refused SetFormat did not store 19200.
    EXPECT_EQ(port.Format().baud, 9600u); // SetFormat touched nothing
    EXPECT_EQ(port.Baud(), 0);
    EXPECT_EQ(port.CharacterBits(), 0);
    EXPECT_EQ(port.StableDevice(), "");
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

// The result is reduced to -1, 0 or 1, and both argument orders are checked, so the comparison
// must be antisymmetric.
TEST_P(ComparePortNumbersTest, OrdersByTheNumberAfterThreeCharacters) {
    const CompareCase& c = GetParam();
    const int result = ComparePortNumbers(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
    const int reverse = ComparePortNumbers(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.sign);
}

// The first three characters are skipped, which is why "XYZ5" equals "COM5". A name with no
// number, or with a number out of range, counts as 0, so "LAN" sorts before "COM1". Only sixteen
// characters after the prefix are read, so "COM00000000000000012" reads as 1 and sorts before
// "COM2". Names shorter than three characters compare equal.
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

// COM1, COM2 and COM10 all link to one existing file, and COM4 links to a missing one. The list
// must drop its earlier entries, leave out COM4 and sort numerically, so COM10 comes after COM2.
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

// With no links at all, the earlier entry is still cleared.
TEST(ListSerialPortsTest, NoPortsGiveAnEmptyList) {
    ScopedComMap map;
    std::vector<std::string> list = {"COM3"};
    ListSerialPorts(list);
    EXPECT_TRUE(list.empty());
}

} // namespace
