// Adapts TCOMSocket to the byte-link operations of the reply wait.
#include "link/serial_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>

namespace {

// Discarding reads in chunks of this size until nothing is left.
constexpr int kDiscardChunk = 256;

} // namespace

bool SerialLink::IsUp() const {
    return port_.IsOpen() && port_.Opens != lostOpening_;
}

bool SerialLink::HungUp(short revents) const {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool SerialLink::Probe() {
    if (!IsUp())
        return false;
    pollfd pfd{port_.Fd(), POLLIN, 0};
    int rc;
    do
        rc = poll(&pfd, 1, 0);
    while (rc == -1 && errno == EINTR);
    // Bytes waiting with the hang-up are still readable; the hang-up counts once they are gone.
    bool lost = rc == -1 || (rc > 0 && HungUp(pfd.revents) && port_.InQueue() == 0);
    // A USB adapter pulled out may leave the descriptor quiet, but its node goes.
    struct stat st {};
    if (!lost && !port_.DevicePath.empty() && stat(port_.DevicePath.c_str(), &st) != 0 &&
        errno == ENOENT)
        lost = true;
    if (lost)
        lostOpening_ = port_.Opens;
    return !lost;
}

void SerialLink::DiscardInput() {
    if (!port_.IsOpen())
        return;
    tcflush(port_.Fd(), TCIFLUSH);
    // Bytes still on their way through the driver's buffers escape the flush; read them away.
    std::uint8_t sink[kDiscardChunk];
    while (port_.Read(sink, sizeof sink) != 0) {
    }
}

int SerialLink::WriteBytes(const std::uint8_t* data, int count) {
    if (count <= 0)
        return 0;
    const int written = static_cast<int>(port_.Write(data, static_cast<std::uint32_t>(count)));
    // A write refused by a line that has gone tells why.
    if (written != count)
        (void)Probe();
    return written;
}

bool SerialLink::WaitReadable(int timeoutMs) {
    if (!port_.IsOpen())
        return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int waitMs = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
        pollfd pfd{port_.Fd(), POLLIN, 0};
        const int rc = poll(&pfd, 1, waitMs);
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc > 0 && HungUp(pfd.revents) && port_.InQueue() == 0) {
            // Nothing more will come on this descriptor.
            lostOpening_ = port_.Opens;
            return false;
        }
        return rc > 0 && (pfd.revents & POLLIN) != 0;
    }
}

int SerialLink::ReadBytes(std::uint8_t* dest, int count) {
    if (count <= 0)
        return 0;
    return static_cast<int>(port_.Read(dest, static_cast<std::uint32_t>(count)));
}

int SerialLink::Baud() const {
    return port_.IsOpen() ? static_cast<int>(port_.Dcb.BaudRate) : 0;
}

int SerialLink::CharacterBits() const {
    if (!port_.IsOpen() || port_.Dcb.ByteSize == 0)
        return 0;
    const int parity = port_.Dcb.Parity != kNoParity ? 1 : 0;
    // One and a half stop bits count as two: the window errs long.
    const int stop = port_.Dcb.StopBits == kOneStopBit ? 1 : 2;
    return 1 + port_.Dcb.ByteSize + parity + stop;
}
