// SerialLink: the serial port as a byte link, over a pty pair.
#include "link/serial_link.h"

#include "support/pty_pair.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// SetUp points COM3 at the pty slave, opens it and sets 19200 baud, so every test starts with a
// live, configured port.
class SerialLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.Ok());
        map_.Link(3, pty_.SlavePath());
        ASSERT_TRUE(port_.SetPortName("COM3"));
        ASSERT_TRUE(port_.Open());
        ASSERT_TRUE(ConfigureLikeConnect(port_, 19200));
    }

    PtyPair pty_;
    ScopedComMap map_;
    TCOMSocket port_;
    // Declared after port_, so port_ is built before link_ is constructed from it and destroyed
    // after it.
    SerialLink link_{port_};
};

TEST_F(SerialLinkTest, WaitReadableReturnsWhenBytesArrive) {
    std::thread device([this] {
        // The reply comes only after the wait has had a chance to start.
        pollfd none{};
        // A poll on zero descriptors serves as a 20 ms sleep.
        poll(&none, 0, 20);
        pty_.Send({0x01, 0x03, 0x02});
    });
    const bool readable = link_.WaitReadable(10000);
    device.join();
    ASSERT_TRUE(readable);
    // Readable only means the first byte came; waiting for all three keeps the read count of 3
    // steady.
    ASSERT_TRUE(AwaitQueued(port_, 3));
    std::uint8_t reply[8] = {};
    // Asking for 8 returns the 3 queued bytes rather than waiting for more.
    EXPECT_EQ(link_.ReadBytes(reply, 8), 3);
    EXPECT_EQ(reply[0], 0x01);
    EXPECT_EQ(reply[2], 0x02);
}

TEST_F(SerialLinkTest, WaitReadableWithNothingComingReportsNothing) {
    EXPECT_FALSE(link_.WaitReadable(20));
    EXPECT_FALSE(link_.WaitReadable(0));
}

TEST_F(SerialLinkTest, DiscardInputDropsWaitingBytesOnly) {
    ASSERT_TRUE(pty_.Send(Pattern(300)));
    // All 300 bytes must be queued before the discard, or late arrivals would survive it and fail
    // the empty checks.
    ASSERT_TRUE(AwaitQueued(port_, 300));
    link_.DiscardInput();
    EXPECT_EQ(port_.InQueue(), 0u);
    EXPECT_FALSE(link_.WaitReadable(0));

    ASSERT_TRUE(pty_.Send({0x11, 0x22}));
    ASSERT_TRUE(link_.WaitReadable(10000));
    ASSERT_TRUE(AwaitQueued(port_, 2));
    std::uint8_t got[4] = {};
    EXPECT_EQ(link_.ReadBytes(got, 4), 2);
    EXPECT_EQ(got[0], 0x11);
    EXPECT_EQ(got[1], 0x22);
}

TEST_F(SerialLinkTest, WritesReachTheLine) {
    const std::vector<std::uint8_t> frame = {0xFF, 0x01, 0x00, 0x00, 0x00, 0x08, 0x28, 0x12};
    EXPECT_EQ(link_.WriteBytes(frame.data(), 8), 8);
    EXPECT_EQ(pty_.Receive(8), frame);
    // Zero and negative lengths write nothing and report 0.
    EXPECT_EQ(link_.WriteBytes(frame.data(), 0), 0);
    EXPECT_EQ(link_.WriteBytes(frame.data(), -1), 0);
}

TEST_F(SerialLinkTest, UpAndBaudFollowTheOpenPort) {
    EXPECT_TRUE(link_.IsUp());
    EXPECT_EQ(link_.Baud(), 19200);
    // Once closed, each call reports false or 0.
    ASSERT_TRUE(port_.Close());
    EXPECT_FALSE(link_.IsUp());
    EXPECT_EQ(link_.Baud(), 0);
    EXPECT_FALSE(link_.WaitReadable(10));
    std::uint8_t byte = 0;
    EXPECT_EQ(link_.ReadBytes(&byte, 1), 0);
    EXPECT_EQ(link_.WriteBytes(&byte, 1), 0);
    link_.DiscardInput(); // harmless on a closed port
}

} // namespace
