// The serial port on termios, and the port list built from the COM map.
#include "link/tcomsocket.h"

#include "link/com_map.h"
#include "link/line_speed.h"
#include "link/port_number.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/serial.h>
#include <map>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

struct TCOMSocket::SavedLine {
    termios tio{};
    // The RS-485 settings found before this program switched the mode on.
    serial_rs485 rs485{};
    // A speed set through termios2 cannot travel back through tcsetattr; it is put back apart.
    bool customSpeed = false;
    std::uint32_t baud = 0;
};

namespace {

constexpr std::string_view kComPrefix = "COM";
// Characters of a port name that ComparePortNumbers reads after the prefix.
constexpr std::size_t kNumberChars = 16;
// The speed code of a line whose rate was set as a number (BOTHER, which <termios.h> lacks).
constexpr speed_t kCustomSpeedCode = 0010000;
// Longest write time-out honoured; keeps the deadline arithmetic in range.
constexpr std::uint64_t kMaxWriteTimeoutMs = 24ull * 60 * 60 * 1000;

struct SpeedCode {
    std::uint32_t baud;
    speed_t code;
};

constexpr SpeedCode kSpeedCodes[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

bool SpeedCodeOf(std::uint32_t baud, speed_t& code) {
    for (const SpeedCode& entry : kSpeedCodes) {
        if (entry.baud == baud) {
            code = entry.code;
            return true;
        }
    }
    return false;
}

std::uint32_t BaudOf(speed_t code) {
    for (const SpeedCode& entry : kSpeedCodes) {
        if (entry.code == code)
            return entry.baud;
    }
    return 0;
}

template <typename Call> auto RetryOnInterrupt(Call call) {
    decltype(call()) rc;
    do
        rc = call();
    while (rc == -1 && errno == EINTR);
    return rc;
}

// A pty has no modem lines and refuses their ioctls; that is not a failure of the line.
bool SetModemLine(int fd, int line, bool on) {
    const int rc = RetryOnInterrupt([&] { return ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line); });
    return rc == 0 || errno == ENOTTY || errno == EINVAL;
}

int ByteSizeOf(tcflag_t cflag) {
    switch (cflag & CSIZE) {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

bool ByteSizeFlag(std::uint8_t byteSize, tcflag_t& flag) {
    switch (byteSize) {
    case 5:
        flag = CS5;
        return true;
    case 6:
        flag = CS6;
        return true;
    case 7:
        flag = CS7;
        return true;
    case 8:
        flag = CS8;
        return true;
    default:
        return false;
    }
}

std::uint8_t ParityOf(tcflag_t cflag) {
    if ((cflag & PARENB) == 0)
        return kNoParity;
    if ((cflag & CMSPAR) != 0)
        return (cflag & PARODD) != 0 ? kMarkParity : kSpaceParity;
    return (cflag & PARODD) != 0 ? kOddParity : kEvenParity;
}

bool ParityFlags(std::uint8_t parity, tcflag_t& flags) {
    switch (parity) {
    case kNoParity:
        flags = 0;
        return true;
    case kOddParity:
        flags = PARENB | PARODD;
        return true;
    case kEvenParity:
        flags = PARENB;
        return true;
    case kMarkParity:
        flags = PARENB | CMSPAR | PARODD;
        return true;
    case kSpaceParity:
        flags = PARENB | CMSPAR;
        return true;
    default:
        return false;
    }
}

// Milliseconds left until deadline, for poll; -1 waits without end.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline, bool bounded) {
    if (!bounded)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(
        std::clamp<long long>(left.count(), 0, std::numeric_limits<int>::max()));
}

} // namespace

TCOMSocket::TCOMSocket() = default;

TCOMSocket::~TCOMSocket() {
    if (IsOpen())
        Close();
}

bool TCOMSocket::SetPortName(const std::string& name) {
    if (IsOpen())
        return false;
    if (!name.empty() && name.front() == '/')
        return SetPortPath(name);
    if (name.compare(0, kComPrefix.size(), kComPrefix) != 0)
        return false;
    PortPath.clear();
    PortNumber = PortNumberFromText(std::string_view(name).substr(kComPrefix.size()));
    return PortNumber != 0;
}

bool TCOMSocket::SetPortPath(const std::string& path) {
    if (IsOpen() || path.empty() || path.front() != '/')
        return false;
    PortPath = path;
    PortNumber = 0;
    return true;
}

bool TCOMSocket::Open() {
    Close();
    LastError = 0;
    LinkProblem.clear();
    LowLatency = {};
    Rs485 = {};
    const PortTarget target =
        PortPath.empty() ? ResolveComName(PortNumber) : ResolvePortPath(PortPath);
    DevicePath = target.device;
    if (DevicePath.empty()) {
        LastError = target.error != 0 ? target.error : ENODEV;
        LinkProblem = target.problem;
        return false;
    }

    const int fd = RetryOnInterrupt(
        [&] { return open(DevicePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
    if (fd == -1) {
        LastError = errno;
        return false;
    }

    auto saved = std::unique_ptr<SavedLine>(new (std::nothrow) SavedLine);
    // The lock comes before TIOCEXCL so that a refused open never marks a port someone else
    // holds. Root ignores TIOCEXCL; the lock is what refuses a held port there.
    const bool ok = saved && tcgetattr(fd, &saved->tio) == 0 &&
                    RetryOnInterrupt([&] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 &&
                    RetryOnInterrupt([&] { return ioctl(fd, TIOCEXCL); }) == 0;
    if (!ok) {
        LastError = saved ? errno : ENOMEM;
        close(fd); // also drops a lock taken above
        return false;
    }
    std::uint32_t baud = 0;
    if (cfgetospeed(&saved->tio) == kCustomSpeedCode && ReadLineSpeed(fd, baud)) {
        saved->customSpeed = true;
        saved->baud = baud;
    }
    saved_ = std::move(saved);
    Handle = fd;
    ++Opens;
    AskLowLatency();
    return true;
}

// A USB adapter holds received bytes until its latency timer runs out (16 ms on an FTDI chip);
// in low-latency mode its driver sets the timer to 1 ms. UARTs and ptys have no such mode.
void TCOMSocket::AskLowLatency() {
    serial_struct serial{};
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCGSERIAL, &serial); }) != 0) {
        LowLatency = {PortFeature::NotSupported, errno};
        return;
    }
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
        LowLatency = {PortFeature::Already, 0};
        return;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCSSERIAL, &serial); }) != 0) {
        LowLatency = {PortFeature::NotSupported, errno};
        return;
    }
    // Some drivers take the call and keep their own timing: believe what reads back.
    serial_struct now{};
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCGSERIAL, &now); }) != 0 ||
        (now.flags & ASYNC_LOW_LATENCY) == 0) {
        LowLatency = {PortFeature::NotSupported, 0};
        return;
    }
    LowLatency = {PortFeature::Took, 0};
}

bool TCOMSocket::EnableRs485() {
    if (!IsOpen())
        return false;
    if (Rs485.state == PortFeature::Took || Rs485.state == PortFeature::Already)
        return true;
    serial_rs485 found{};
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCGRS485, &found); }) != 0) {
        Rs485 = {PortFeature::NotSupported, errno};
        return false;
    }
    constexpr std::uint32_t kWanted = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if ((found.flags & (kWanted | SER_RS485_RTS_AFTER_SEND)) == kWanted) {
        Rs485 = {PortFeature::Already, 0};
        return true;
    }
    // RTS high while sending and low after, so the transceiver listens between requests.
    serial_rs485 wanted = found;
    wanted.flags = (found.flags | kWanted) & ~static_cast<std::uint32_t>(SER_RS485_RTS_AFTER_SEND);
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCSRS485, &wanted); }) != 0) {
        Rs485 = {PortFeature::NotSupported, errno};
        return false;
    }
    saved_->rs485 = found;
    Rs485 = {PortFeature::Took, 0};
    return true;
}

// Best effort: the port is being given back whether or not its driver takes these back.
void TCOMSocket::RestoreFeatures() {
    if (Rs485.state == PortFeature::Took && saved_)
        RetryOnInterrupt([&] { return ioctl(Handle, TIOCSRS485, &saved_->rs485); });
    if (LowLatency.state == PortFeature::Took) {
        serial_struct serial{};
        if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCGSERIAL, &serial); }) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            RetryOnInterrupt([&] { return ioctl(Handle, TIOCSSERIAL, &serial); });
        }
    }
}

std::string PortFeatureText(const PortFeatureResult& result) {
    switch (result.state) {
    case PortFeature::NotTried:
        return "not asked for";
    case PortFeature::Took:
        return "on";
    case PortFeature::Already:
        return "already on";
    case PortFeature::NotSupported:
        break;
    }
    if (result.error == 0)
        return "not supported by the driver (it ignored the request)";
    return std::string("not supported by the driver (") + std::strerror(result.error) + ")";
}

bool TCOMSocket::ReadState() {
    if (!IsOpen())
        return false;
    termios tio{};
    if (tcgetattr(Handle, &tio) != 0)
        return false;

    std::uint32_t baud = BaudOf(cfgetospeed(&tio));
    std::uint32_t exact = 0;
    if (ReadLineSpeed(Handle, exact) && exact != 0)
        baud = exact;
    Dcb.BaudRate = baud;
    Dcb.ByteSize = static_cast<std::uint8_t>(ByteSizeOf(tio.c_cflag));
    Dcb.Parity = ParityOf(tio.c_cflag);
    Dcb.StopBits = (tio.c_cflag & CSTOPB) != 0 ? kTwoStopBits : kOneStopBit;
    Dcb.fBinary = 1; // a tty has no text mode of its own once raw
    Dcb.fParity = (tio.c_iflag & INPCK) != 0 ? 1 : 0;
    const bool rtsCts = (tio.c_cflag & CRTSCTS) != 0;
    Dcb.fOutxCtsFlow = rtsCts ? 1 : 0;
    if (rtsCts)
        Dcb.fRtsControl = kRtsControlHandshake;
    else if (Dcb.fRtsControl == kRtsControlHandshake)
        Dcb.fRtsControl = kRtsControlEnable;
    // DTR and RTS as the line holds them; a pty has no modem lines and keeps what was set.
    int lines = 0;
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCMGET, &lines); }) == 0) {
        Dcb.fDtrControl = (lines & TIOCM_DTR) != 0 ? kDtrControlEnable : kDtrControlDisable;
        if (!rtsCts)
            Dcb.fRtsControl = (lines & TIOCM_RTS) != 0 ? kRtsControlEnable : kRtsControlDisable;
    }
    Dcb.fOutX = (tio.c_iflag & IXON) != 0 ? 1 : 0;
    Dcb.fInX = (tio.c_iflag & IXOFF) != 0 ? 1 : 0;
    Dcb.XonChar = static_cast<char>(tio.c_cc[VSTART]);
    Dcb.XoffChar = static_cast<char>(tio.c_cc[VSTOP]);
    Dcb.EofChar = static_cast<char>(tio.c_cc[VEOF]);
    return true;
}

bool TCOMSocket::WriteState() {
    if (!IsOpen())
        return false;
    tcflag_t size = 0;
    tcflag_t parity = 0;
    if (!ByteSizeFlag(Dcb.ByteSize, size) || !ParityFlags(Dcb.Parity, parity))
        return false;
    if (Dcb.StopBits > kTwoStopBits || Dcb.BaudRate == 0)
        return false;

    termios tio{};
    if (tcgetattr(Handle, &tio) != 0)
        return false;
    // Raw bytes: Modbus frames are binary, nothing may be translated, echoed or signalled.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL | size | parity;
    if (Dcb.StopBits != kOneStopBit)
        tio.c_cflag |= CSTOPB; // 1.5 stop bits is what CSTOPB gives with 5 data bits
    if (Dcb.fParity != 0 && parity != 0)
        tio.c_iflag |= INPCK;
    if (Dcb.fOutxCtsFlow != 0 || Dcb.fRtsControl == kRtsControlHandshake)
        tio.c_cflag |= CRTSCTS;
    if (Dcb.fOutX != 0)
        tio.c_iflag |= IXON;
    if (Dcb.fInX != 0)
        tio.c_iflag |= IXOFF;
    if (Dcb.XonChar != 0)
        tio.c_cc[VSTART] = static_cast<cc_t>(Dcb.XonChar);
    if (Dcb.XoffChar != 0)
        tio.c_cc[VSTOP] = static_cast<cc_t>(Dcb.XoffChar);
    // Reads only ever ask for bytes already waiting; they must never block.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // A rate without a speed code goes on through termios2 once the rest is set.
    speed_t code = B38400;
    const bool standard = SpeedCodeOf(Dcb.BaudRate, code);
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0)
        return false;
    if (RetryOnInterrupt([&] { return tcsetattr(Handle, TCSANOW, &tio); }) != 0)
        return false;
    if (!standard && !WriteLineSpeed(Handle, Dcb.BaudRate))
        return false;

    const bool dtrOn = Dcb.fDtrControl != kDtrControlDisable;
    const bool rtsOn = Dcb.fRtsControl != kRtsControlDisable;
    return SetModemLine(Handle, TIOCM_DTR, dtrOn) && SetModemLine(Handle, TIOCM_RTS, rtsOn);
}

bool TCOMSocket::WriteTimeouts() {
    return IsOpen();
}

bool TCOMSocket::SetupQueues() {
    return IsOpen();
}

std::uint32_t TCOMSocket::InQueue() {
    if (!IsOpen())
        return 0;
    int waiting = 0;
    if (RetryOnInterrupt([&] { return ioctl(Handle, FIONREAD, &waiting); }) != 0 || waiting < 0)
        return 0;
    Status.cbInQue = static_cast<std::uint32_t>(waiting);
    return Status.cbInQue;
}

std::uint32_t TCOMSocket::Read(void* buffer, std::uint32_t count) {
    if (!IsOpen() || buffer == nullptr || count == 0)
        return 0;
    const std::uint32_t waiting = std::min(InQueue(), count);
    if (waiting == 0)
        return 0;
    const ssize_t got = RetryOnInterrupt([&] { return read(Handle, buffer, waiting); });
    return got > 0 ? static_cast<std::uint32_t>(got) : 0;
}

std::uint32_t TCOMSocket::Write(const void* buffer, std::uint32_t count) {
    if (!IsOpen() || buffer == nullptr || count == 0)
        return 0;
    const std::uint64_t limitMs =
        std::min(std::uint64_t{Timeouts.WriteTotalTimeoutMultiplier} * count +
                     Timeouts.WriteTotalTimeoutConstant,
                 kMaxWriteTimeoutMs);
    const bool bounded = limitMs != 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);

    // The descriptor stays non-blocking so a stuck line cannot hold the caller past the
    // time-out: write what the driver takes, wait for room, repeat.
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    std::uint32_t written = 0;
    while (written < count) {
        const ssize_t n = write(Handle, bytes + written, count - written);
        if (n > 0) {
            written += static_cast<std::uint32_t>(n);
            continue;
        }
        if (n == -1 && errno == EINTR)
            continue;
        if (n == -1 && errno != EAGAIN && errno != EWOULDBLOCK)
            return 0;
        const int waitMs = MillisecondsLeft(deadline, bounded);
        if (waitMs == 0)
            break;
        pollfd pfd{Handle, POLLOUT, 0};
        const int rc = poll(&pfd, 1, waitMs);
        if (rc == -1 && errno != EINTR)
            return 0;
        if (rc > 0 && (pfd.revents & (POLLERR | POLLNVAL)) != 0)
            return 0;
    }
    return written;
}

bool TCOMSocket::Close() {
    if (!IsOpen())
        return true;
    RestoreFeatures();
    if (saved_) {
        // Best effort: the port is being given back whether or not its settings return.
        if (RetryOnInterrupt([&] { return tcsetattr(Handle, TCSANOW, &saved_->tio); }) == 0 &&
            saved_->customSpeed)
            WriteLineSpeed(Handle, saved_->baud);
    }
    RetryOnInterrupt([&] { return ioctl(Handle, TIOCNXCL); });
    RetryOnInterrupt([&] { return flock(Handle, LOCK_UN); });
    // close() is not retried: Linux releases the descriptor even when it reports EINTR.
    close(Handle);
    Handle = kClosedHandle;
    saved_.reset();
    return true;
}

void ListSerialPorts(std::vector<std::string>& list) {
    list.clear();
    std::vector<std::string> names;
    for (const auto& entry : ReadComMap())
        names.push_back(std::string(kComPrefix) + std::to_string(entry.first));
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return ComparePortNumbers(a, b) < 0;
    });
    list.insert(list.end(), names.begin(), names.end());
}

int ComparePortNumbers(const std::string& a, const std::string& b) {
    const auto numberOf = [](const std::string& name) {
        if (name.size() <= kComPrefix.size())
            return 0;
        return static_cast<int>(
            PortNumberFromText(std::string_view(name).substr(kComPrefix.size(), kNumberChars)));
    };
    const int na = numberOf(a);
    const int nb = numberOf(b);
    return na < nb ? -1 : (na > nb ? 1 : 0);
}
