// Raw links for the simulator tests.
#include "sim_link.h"

#include "link/line_speed.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace simtest {

// The link object is built before the fd is checked, so a failed socket or connect still returns a
// SimLink, with the reason in error_ and no open fd.
SimLink SimLink::Tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SimLink link(fd, true);
    if (fd < 0) {
        link.error_ = std::strerror(errno);
        return link;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc;
    // A connect interrupted by a signal is tried again.
    do
        rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc < 0 && errno == EINTR);
    if (rc != 0) {
        link.error_ = std::string("connect: ") + std::strerror(errno);
        link.Close();
        return link;
    }
    const int one = 1;
    // TCP_NODELAY sends each small frame at once instead of holding it back to join later bytes;
    // its result is not checked.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return link;
}

SimLink SimLink::Pty(const std::string& path) {
    int fd;
    do
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    SimLink link(fd, false);
    if (fd < 0) {
        link.error_ = "open " + path + ": " + std::strerror(errno);
        return link;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        link.error_ = std::strerror(errno);
        link.Close();
        return link;
    }
    // Raw mode turns off echo and line editing, so frames pass byte for byte; the tcsetattr result
    // is not checked.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    return link;
}

// The format is three characters, as in "8E1". Only the parity character and the stop-bit
// character are read. 'N' means no parity, 'O' means odd, and any other character means even.
// INPCK is set only when parityCheck asks for it.
bool SimLink::SetLine(int baud, const std::string& format, bool parityCheck) {
    termios tio{};
    if (format.size() != 3 || tcgetattr(fd_, &tio) != 0) {
        error_ = "bad format or not a tty";
        return false;
    }
    // The parity and stop bits are cleared first, so that a link set again from 8E2 to 8N1 keeps
    // none of the old settings.
    tio.c_cflag &= ~(PARENB | PARODD | CSTOPB);
    tio.c_iflag &= ~INPCK;
    if (format[1] != 'N') {
        tio.c_cflag |= PARENB | (format[1] == 'O' ? PARODD : 0);
        if (parityCheck)
            tio.c_iflag |= INPCK;
    }
    if (format[2] == '2')
        tio.c_cflag |= CSTOPB;
    if (tcsetattr(fd_, TCSANOW, &tio) != 0 ||
        !WriteLineSpeed(fd_, static_cast<std::uint32_t>(baud))) {
        error_ = std::string("set line: ") + std::strerror(errno);
        return false;
    }
    return true;
}

SimLink::SimLink(SimLink&& other) noexcept
    : fd_(other.fd_), tcp_(other.tcp_), ended_(other.ended_), readErrno_(other.readErrno_),
      error_(std::move(other.error_)), sentAt_(other.sentAt_),
      arrivalMs_(std::move(other.arrivalMs_)) {
    // The source gives up its fd, so its destructor does not close the descriptor that now belongs
    // here.
    other.fd_ = -1;
}

SimLink::~SimLink() {
    Close();
}

void SimLink::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool SimLink::Send(const Bytes& bytes) {
    std::size_t done = 0;
    // The send time is taken before the first byte is written. Receive measures every arrival from
    // this moment.
    sentAt_ = Clock::now();
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with an error instead of raising
        // SIGPIPE.
        const ssize_t n = tcp_ ? send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
                               : write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error_ = std::string("send: ") + std::strerror(errno);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns at most count bytes. It returns fewer when the timeout runs out, when the peer ends the
// stream or when a read fails. ended_ stays set afterwards, so later calls return nothing at once.
Bytes SimLink::Receive(std::size_t count, int timeoutMs) {
    Bytes got;
    arrivalMs_.clear();
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count && fd_ >= 0 && !ended_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        std::uint8_t chunk[512];
        // Only as many bytes are read as are still wanted, so the bytes of a following frame stay
        // unread.
        const std::size_t want = std::min(sizeof chunk, count - got.size());
        const ssize_t n = read(fd_, chunk, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ended_ = true;
            readErrno_ = n < 0 ? errno : 0;
            break;
        }
        // All bytes of one read share the same arrival time, in milliseconds since the last Send,
        // so arrivalMs_ has one entry per byte received.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sentAt_).count();
        for (ssize_t i = 0; i < n; ++i) {
            got.push_back(chunk[i]);
            arrivalMs_.push_back(ms);
        }
    }
    return got;
}

} // namespace simtest
