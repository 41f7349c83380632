// The line's format on a real pty: parity and stop bits as the line shows them, the driver
// features a pty lacks (low latency, RS-485 mode) reported without spoiling the port, and ports
// opened by their Linux names.
#include "link/line_speed.h"
#include "link/modbus_line.h"
#include "link/port_errors.h"
#include "panel/tcomsocket.h"
#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <termios.h>

namespace {

struct FormatCase {
    const char* name; // the short name, which also parses back
    LineParity parity;
    int stopBits;
    int characterBits;
};

const FormatCase kFormats[] = {
    {"8N1", LineParity::None, 1, 10}, {"8E1", LineParity::Even, 1, 11},
    {"8O1", LineParity::Odd, 1, 11},  {"8N2", LineParity::None, 2, 11},
    {"8E2", LineParity::Even, 2, 12}, {"8O2", LineParity::Odd, 2, 12},
};

class LineFormatTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ok());
        map_.Link(2, pty_.SlavePath());
    }

    // Opens COM2 for a test; the observer, opened first, sees the line the port sets.
    void Open() {
        observer_ = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_NE(observer_, -1);
        ASSERT_TRUE(port_.SetPortName("COM2"));
        ASSERT_TRUE(port_.Open());
    }
    void TearDown() override {
        port_.Close();
        if (observer_ != -1)
            close(observer_);
    }

    // The port still carries bytes both ways.
    void ExpectUsable() {
        const std::vector<std::uint8_t> request = {0x01, 0x01, 0x00, 0x00, 0x00, 0x08};
        EXPECT_EQ(port_.Write(request.data(), 6), 6u);
        EXPECT_EQ(pty_.Receive(6), request);
        ASSERT_TRUE(pty_.Send({0x01, 0x01, 0x01}));
        ASSERT_TRUE(AwaitQueued(port_, 3));
        std::uint8_t reply[3] = {};
        EXPECT_EQ(port_.Read(reply, 3), 3u);
        EXPECT_EQ(reply[2], 0x01);
    }

    PtyPair pty_;
    ScopedComMap map_;
    TCOMSocket port_;
    int observer_ = -1;
};

TEST_F(LineFormatTest, ParityAndStopBitsReachTheLine) {
    Open();
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        LineFormat format;
        format.baud = 19200;
        format.parity = c.parity;
        format.stopBits = c.stopBits;
        ASSERT_TRUE(port_.SetFormat(format));

        termios line{};
        ASSERT_EQ(tcgetattr(observer_, &line), 0);
        // A pty always keeps 8 data bits and drops PARENB, whatever it is told; odd parity,
        // the parity check of received bytes and the stop bits it keeps as set.
        EXPECT_EQ(line.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ((line.c_cflag & PARODD) != 0, c.parity == LineParity::Odd);
        EXPECT_EQ((line.c_iflag & INPCK) != 0, c.parity != LineParity::None);
        EXPECT_EQ((line.c_cflag & CSTOPB) != 0, c.stopBits == 2);
        EXPECT_EQ(cfgetospeed(&line), static_cast<speed_t>(B19200));
        EXPECT_EQ(port_.Format().parity, c.parity);
        EXPECT_EQ(port_.Format().stopBits, c.stopBits);
        EXPECT_EQ(port_.Rs485.state, PortFeature::NotTried);
    }
    ExpectUsable();
}

TEST_F(LineFormatTest, TheOldCallIs8N1) {
    Open();
    LineFormat odd;
    odd.parity = LineParity::Odd;
    odd.stopBits = 2;
    ASSERT_TRUE(port_.SetFormat(odd));
    ASSERT_TRUE(ConfigureLikeConnect(port_, 9600));
    termios line{};
    ASSERT_EQ(tcgetattr(observer_, &line), 0);
    EXPECT_EQ(line.c_cflag & (PARENB | PARODD | CSTOPB), 0u);
    EXPECT_EQ(line.c_iflag & INPCK, 0u);
    EXPECT_EQ(port_.Format().baud, 9600u);
}

TEST_F(LineFormatTest, FormatsNoLineHasAreRefusedAndTouchNothing) {
    Open();
    ASSERT_TRUE(ConfigureLikeConnect(port_, 9600));
    const auto broken = [](void (*change)(LineFormat&)) {
        LineFormat f;
        change(f);
        return f;
    };
    const LineFormat formats[] = {
        broken([](LineFormat& f) { f.baud = 0; }),
        broken([](LineFormat& f) { f.stopBits = 0; }),
        broken([](LineFormat& f) { f.stopBits = 3; }),
        broken([](LineFormat& f) { f.parity = static_cast<LineParity>(7); }),
        broken([](LineFormat& f) { f.dataBits = 9; }),
        broken([](LineFormat& f) { f.dataBits = 4; }),
    };
    termios before{};
    ASSERT_EQ(tcgetattr(observer_, &before), 0);
    for (const LineFormat& f : formats) {
        EXPECT_FALSE(port_.SetFormat(f));
        EXPECT_EQ(LineFormatName(f), "");
        EXPECT_EQ(port_.Format().baud, 9600u);
        termios after{};
        ASSERT_EQ(tcgetattr(observer_, &after), 0);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
    }
}

TEST(LineFormatNames, NamesParseBackAndCountTheirBits) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(c.name);
        LineFormat format;
        format.baud = 4800;
        format.rs485 = true;
        format.parity = c.parity;
        format.stopBits = c.stopBits;
        EXPECT_EQ(LineFormatName(format), c.name);
        EXPECT_EQ(CharacterBits(format), c.characterBits);

        LineFormat parsed;
        parsed.baud = 4800;
        parsed.rs485 = true;
        ASSERT_TRUE(ParseLineFormatName(c.name, parsed));
        EXPECT_EQ(parsed.parity, c.parity);
        EXPECT_EQ(parsed.stopBits, c.stopBits);
        EXPECT_EQ(parsed.baud, 4800u);
        EXPECT_TRUE(parsed.rs485);
    }
    LineFormat lower;
    EXPECT_TRUE(ParseLineFormatName("8e2", lower));
    EXPECT_EQ(LineFormatName(lower), "8E2");
    for (const char* bad : {"", "8N", "8N3", "7E1", "8X1", "8N12", "N81", "8M1"}) {
        SCOPED_TRACE(bad);
        LineFormat format;
        format.parity = LineParity::Odd;
        EXPECT_FALSE(ParseLineFormatName(bad, format));
        EXPECT_EQ(format.parity, LineParity::Odd);
    }
}

// The port sizes the reply window by the character it has set.
TEST_F(LineFormatTest, TheLinkCountsTheBitsOfItsCharacter) {
    EXPECT_EQ(port_.CharacterBits(), 0); // closed
    Open();
    struct Case {
        LineParity parity;
        int stopBits;
        int dataBits;
        int bits;
    };
    const Case cases[] = {{LineParity::None, 1, 8, 10},
                          {LineParity::Even, 1, 8, 11},
                          {LineParity::Odd, 2, 8, 12},
                          {LineParity::None, 2, 7, 10}};
    for (const Case& c : cases) {
        LineFormat format;
        format.parity = c.parity;
        format.stopBits = c.stopBits;
        format.dataBits = c.dataBits;
        ASSERT_TRUE(port_.SetFormat(format));
        EXPECT_EQ(port_.CharacterBits(), c.bits);
        EXPECT_EQ(CharacterBits(format), c.bits);
    }
}

// A pty has neither a latency timer nor RS-485 mode: the port says so and works as before.
TEST_F(LineFormatTest, DriverFeaturesAPtyLacksAreReportedAndThePortStaysUsable) {
    Open();
    EXPECT_EQ(port_.LowLatency.state, PortFeature::NotSupported);
    EXPECT_EQ(port_.LowLatency.error, ENOTTY);
    EXPECT_EQ(PortFeatureText(port_.LowLatency),
              "not supported by the driver (Inappropriate ioctl for device)");

    LineFormat format;
    format.parity = LineParity::Even;
    format.rs485 = true;
    EXPECT_TRUE(port_.SetFormat(format));
    EXPECT_EQ(port_.Rs485.state, PortFeature::NotSupported);
    EXPECT_EQ(port_.Rs485.error, ENOTTY);
    EXPECT_TRUE(port_.IsOpen());
    ExpectUsable();
    // Without RS-485 mode nothing is asked of the driver. (The parity changes too: a pty drops
    // the parity bit, and asking it again for the parity it dropped is refused.)
    format.rs485 = false;
    format.parity = LineParity::None;
    EXPECT_TRUE(port_.SetFormat(format));
    EXPECT_EQ(port_.Rs485.state, PortFeature::NotTried);
    EXPECT_TRUE(port_.Close());
    // A closed port asks nothing.
    format.rs485 = true;
    EXPECT_FALSE(port_.SetFormat(format));
    EXPECT_EQ(port_.Rs485.state, PortFeature::NotTried);
}

// The boards' speed register: code n is the n-th speed of the list, 0 is none.
TEST(BoardSpeeds, CodesAndSpeedsGoBothWays) {
    const std::pair<int, int> table[] = {{2400, 1},  {4800, 2},  {9600, 3},  {19200, 4},
                                         {38400, 5}, {57600, 6}, {115200, 7}};
    ASSERT_EQ(kBoardSpeeds.size(), std::size(table));
    for (const auto& [baud, code] : table) {
        SCOPED_TRACE(baud);
        EXPECT_EQ(BoardSpeedCode(baud), code);
        EXPECT_EQ(BoardSpeedBaud(code), baud);
    }
    for (int baud : {0, -1, 1200, 500000, 250000})
        EXPECT_EQ(BoardSpeedCode(baud), 0) << baud;
    for (int code : {0, 8, 255, -1})
        EXPECT_EQ(BoardSpeedBaud(code), 0) << code;
}

TEST(PortFeatureTexts, SayWhatCameOfTheRequest) {
    EXPECT_EQ(PortFeatureText({}), "not asked for");
    EXPECT_EQ(PortFeatureText({PortFeature::Took, 0}), "on");
    EXPECT_EQ(PortFeatureText({PortFeature::Already, 0}), "already on");
    EXPECT_EQ(PortFeatureText({PortFeature::NotSupported, 0}),
              "not supported by the driver (it ignored the request)");
    EXPECT_EQ(PortFeatureText({PortFeature::NotSupported, EPERM}),
              "not supported by the driver (Operation not permitted)");
}

// --- Ports by their Linux names ------------------------------------------------------------

class LinuxNameTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pty_.Ok()); }

    PtyPair pty_;
    ScopedComMap map_; // no COM names: only the path can lead to the pty
    TCOMSocket port_;
};

TEST_F(LinuxNameTest, ADevicePathOrALinkToItOpensThatDevice) {
    const std::string byId = map_.Dir().File("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    std::filesystem::create_symlink(pty_.SlavePath(), byId);
    const std::string device = std::filesystem::canonical(pty_.SlavePath()).string();
    for (const std::string& name : {pty_.SlavePath(), byId}) {
        SCOPED_TRACE(name);
        for (bool byPortName : {false, true}) {
            ASSERT_TRUE(byPortName ? port_.SetPortName(name) : port_.SetPortPath(name));
            EXPECT_EQ(port_.PortNumber, 0);
            EXPECT_EQ(port_.PortPath, name);
            ASSERT_TRUE(port_.Open());
            EXPECT_EQ(port_.DevicePath, device);
            ASSERT_TRUE(ConfigureLikeConnect(port_, 9600));
            const std::uint8_t byte = 0x5A;
            EXPECT_EQ(port_.Write(&byte, 1), 1u);
            EXPECT_EQ(pty_.Receive(1), std::vector<std::uint8_t>{0x5A});
            ASSERT_TRUE(port_.Close());
        }
    }
}

TEST_F(LinuxNameTest, NamesThatAreNoAbsolutePathAreRefused) {
    for (const char* name : {"", "ttyUSB0", "dev/ttyUSB0", "./ttyUSB0"})
        EXPECT_FALSE(port_.SetPortPath(name)) << name;
    ASSERT_TRUE(port_.SetPortPath(pty_.SlavePath()));
    ASSERT_TRUE(port_.Open());
    EXPECT_FALSE(port_.SetPortPath(pty_.SlavePath())); // not while open
    ASSERT_TRUE(port_.Close());
    // A COM name drops the path again.
    ASSERT_TRUE(port_.SetPortName("COM4"));
    EXPECT_EQ(port_.PortPath, "");
    EXPECT_EQ(port_.PortNumber, 4);
    EXPECT_FALSE(port_.Open()); // no COM4 here: the path is not taken instead
}

TEST_F(LinuxNameTest, ABrokenLinkSaysWhereItLeads) {
    const std::string link = map_.Dir().File("by-id-gone");
    std::filesystem::create_symlink("/dev/ttyUSB-relaypanel-missing", link);
    ASSERT_TRUE(port_.SetPortName(link));
    EXPECT_FALSE(port_.Open());
    EXPECT_EQ(port_.LastError, ENOENT);
    const std::string why =
        "the link " + link + " points to /dev/ttyUSB-relaypanel-missing which does not exist";
    EXPECT_EQ(port_.LinkProblem, why);
    EXPECT_EQ(port_.OpenFailure(QString::fromStdString(link)).toStdString(), why);
    EXPECT_EQ(OpenFailureText(link, port_.DevicePath, port_.LastError), why);

    // A missing node that is no link is simply missing.
    const std::string missing = map_.Dir().File("ttyUSB-none");
    ASSERT_TRUE(port_.SetPortName(missing));
    EXPECT_FALSE(port_.Open());
    EXPECT_EQ(port_.LinkProblem, "");
    EXPECT_EQ(port_.OpenFailure(QString::fromStdString(missing)).toStdString(),
              missing + ": no such device (unplugged?)");
}

} // namespace
