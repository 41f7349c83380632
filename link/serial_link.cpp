// Adapts TCOMSocket to the byte-link operations of the reply wait.
#include "link/serial_link.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <poll.h>
#include <termios.h>

namespace {

// Discarding reads in chunks of this size until nothing is left.
constexpr int kDiscardChunk = 256;

} // namespace

bool SerialLink::IsUp() const {
    return port_.IsOpen();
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
    return static_cast<int>(port_.Write(data, static_cast<std::uint32_t>(count)));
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
