// Unix socket pair line for the exchange queue's tests.
#include "socket_link.h"

#include <QSocketNotifier>

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The descriptor is set to -1 after the close, so a second call does nothing. That matters when
// the destructor runs after HangUpDevice or after a hangup has already closed the link.
void CloseFd(int& fd) {
    if (fd >= 0) {
        // close is not retried on EINTR: on Linux the descriptor is gone either way.
        ::close(fd);
        fd = -1;
    }
}

} // namespace

// fds[0] is the link's end, watched by a notifier that turns readiness into Readable. fds[1] is
// the device's end, which the test drives. If the pair cannot be made, the constructor throws, so
// no object exists without both descriptors.
SocketPairLink::SocketPairLink(int baud) : baud_(baud) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair failed");
    linkFd_ = fds[0];
    deviceFd_ = fds[1];
    notifier_ = std::make_unique<QSocketNotifier>(linkFd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { emit Readable(); });
}

// CloseLink runs first so the notifier is gone before its descriptor closes.
SocketPairLink::~SocketPairLink() {
    CloseLink();
    CloseFd(deviceFd_);
}

void SocketPairLink::CloseLink() {
    // The notifier goes first: it must never watch a closed descriptor.
    notifier_.reset();
    CloseFd(linkFd_);
}

bool SocketPairLink::IsUp() const {
    return linkFd_ >= 0;
}

// The loop drains without blocking until recv reports that nothing is left (an error such as
// EAGAIN) or end-of-file; only EINTR retries. Unlike ReadBytes, an end-of-file here does not close
// the link.
void SocketPairLink::DiscardInput() {
    std::uint8_t scratch[256];
    for (;;) {
        const ssize_t n = ::recv(linkFd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        return;
    }
}

// Partial sends are continued. MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
// Any failure returns 0 rather than the count already sent: if 5 of 8 bytes went out and then the
// device hung up, the caller sees 0.
int SocketPairLink::WriteBytes(const std::uint8_t* data, int count) {
    int done = 0;
    while (done < count) {
        const ssize_t n =
            ::send(linkFd_, data + done, static_cast<std::size_t>(count - done), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return 0;
        done += static_cast<int>(n);
    }
    return done;
}

bool SocketPairLink::WaitReadable(int timeoutMs) {
    pollfd p{linkFd_, POLLIN, 0};
    for (;;) {
        const int r = ::poll(&p, 1, timeoutMs);
        if (r < 0 && errno == EINTR)
            continue;
        // Hangup and error count as readable, so the caller's ReadBytes meets the end-of-file and
        // closes the link. Once linkFd_ is -1, poll ignores it and the call returns false after
        // the timeout.
        return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
}

int SocketPairLink::ReadBytes(std::uint8_t* dest, int count) {
    for (;;) {
        const ssize_t n = ::recv(linkFd_, dest, static_cast<std::size_t>(count), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            // The device hung up: the link is down from now on.
            CloseLink();
            return 0;
        }
        if (n < 0)
            return 0;
        {
            // The total is kept under the mutex and the condition is notified so that
            // WaitUntilRead, running on the test's thread, wakes up.
            std::lock_guard<std::mutex> lock(mutex_);
            totalRead_ += static_cast<int>(n);
        }
        readCv_.notify_all();
        return static_cast<int>(n);
    }
}

bool SocketPairLink::DeviceSend(const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(deviceFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::vector<std::uint8_t> SocketPairLink::DeviceReceive() {
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[256];
    for (;;) {
        const ssize_t n = ::recv(deviceFd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return out;
        out.insert(out.end(), buffer, buffer + n);
    }
}

void SocketPairLink::HangUpDevice() {
    CloseFd(deviceFd_);
}

// Each chunk is waited for up to 10 s, and the loop stops early on timeout or end-of-file. Because
// each chunk drains everything available, the result can be longer than count.
std::vector<std::uint8_t> SocketPairLink::DeviceReceive(std::size_t count) {
    std::vector<std::uint8_t> out;
    while (out.size() < count) {
        pollfd p{deviceFd_, POLLIN, 0};
        const int r = ::poll(&p, 1, 10000);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        const std::vector<std::uint8_t> more = DeviceReceive();
        if (more.empty())
            break;
        out.insert(out.end(), more.begin(), more.end());
    }
    return out;
}

bool SocketPairLink::WaitUntilRead(int total) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked under the lock. The call returns false if the total is not reached
    // within 10 s.
    return readCv_.wait_for(lock, std::chrono::seconds(10), [&] { return totalRead_ >= total; });
}
