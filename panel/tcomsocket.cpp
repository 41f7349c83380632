// The serial port on termios: exclusive open, the line set up from its description and put
// back at close, and the byte link the exchange queue drives, watched by a socket notifier.
#include "panel/tcomsocket.h"

#include "link/com_map.h"
#include "link/line_speed.h"
#include "link/port_errors.h"
#include "link/port_names.h"
#include "link/port_number.h"

#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <linux/serial.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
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
// The speed code of a line whose rate was set as a number (BOTHER, which <termios.h> lacks).
constexpr speed_t kCustomSpeedCode = 0010000;
// Longest write time-out honoured; keeps the deadline arithmetic in range.
constexpr std::uint64_t kMaxWriteTimeoutMs = 24ull * 60 * 60 * 1000;
// Discarding reads in chunks of this size until nothing is left.
constexpr std::uint32_t kDiscardChunk = 256;

struct SpeedCode {
    std::uint32_t baud;
    speed_t code;
};

// The rates termios has a code for; any other goes through termios2 as a number.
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

tcflag_t DataBitsFlag(int dataBits) {
    switch (dataBits) {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    default:
        return CS8;
    }
}

tcflag_t ParityFlags(LineParity parity) {
    switch (parity) {
    case LineParity::Odd:
        return PARENB | PARODD;
    case LineParity::Even:
        return PARENB;
    case LineParity::None:
        break;
    }
    return 0;
}

// Milliseconds left until deadline, for poll; -1 waits without end.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline, bool bounded) {
    if (!bounded)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
}

QString StableNameOf(const std::string& device) {
    const std::string stable = StableDeviceName(device);
    return QString::fromStdString(stable.empty() ? device : stable);
}

PortTarget TargetOf(const TCOMSocket& port) {
    return port.PortPath.empty() ? ResolveComName(port.PortNumber) : ResolvePortPath(port.PortPath);
}

} // namespace

TCOMSocket::TCOMSocket(QObject* parent) : LineLink(parent) {}

TCOMSocket::~TCOMSocket() {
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

bool TCOMSocket::Open(const QString& name, const LineFormat& format) {
    Close();
    // A name that is no port name must not be explained by an earlier failure.
    LastError = 0;
    return SetPortName(name.toStdString()) && Open(format);
}

bool TCOMSocket::Open(const LineFormat& format) {
    if (!OpenDevice())
        return false;
    if (format.lowLatency)
        AskLowLatency();
    if (!SetFormat(format)) {
        Close();
        return false;
    }
    notifier_ = std::make_unique<QSocketNotifier>(Handle, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LineLink::Readable);
    return true;
}

bool TCOMSocket::OpenDevice() {
    Close();
    LastError = 0;
    LinkProblem.clear();
    LowLatency = {};
    Rs485 = {};
    const PortTarget target = TargetOf(*this);
    DevicePath = target.device;
    if (DevicePath.empty()) {
        LastError = target.error != 0 ? target.error : ENODEV;
        LinkProblem = target.problem;
        return false;
    }

    // Non-blocking, so a stuck line cannot hold a write past its bound.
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

// The kernel's RS-485 mode, RTS high while sending, for a UART that drives the transceiver's
// direction by RTS. A driver that refuses it leaves the port open and usable.
void TCOMSocket::SetRs485(bool on) {
    if (!on) {
        // A mode this program switched on goes back as it was found.
        if (Rs485.state == PortFeature::Took)
            RetryOnInterrupt([&] { return ioctl(Handle, TIOCSRS485, &saved_->rs485); });
        Rs485 = {};
        return;
    }
    if (Rs485.state == PortFeature::Took || Rs485.state == PortFeature::Already)
        return;
    serial_rs485 found{};
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCGRS485, &found); }) != 0) {
        Rs485 = {PortFeature::NotSupported, errno};
        return;
    }
    constexpr std::uint32_t kWanted = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
    if ((found.flags & (kWanted | SER_RS485_RTS_AFTER_SEND)) == kWanted) {
        Rs485 = {PortFeature::Already, 0};
        return;
    }
    // RTS high while sending and low after, so the transceiver listens between requests.
    serial_rs485 wanted = found;
    wanted.flags = (found.flags | kWanted) & ~static_cast<std::uint32_t>(SER_RS485_RTS_AFTER_SEND);
    if (RetryOnInterrupt([&] { return ioctl(Handle, TIOCSRS485, &wanted); }) != 0) {
        Rs485 = {PortFeature::NotSupported, errno};
        return;
    }
    saved_->rs485 = found;
    Rs485 = {PortFeature::Took, 0};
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

bool TCOMSocket::SetFormat(const LineFormat& format) {
    if (!IsOpen() || !ValidLineFormat(format))
        return false;
    termios tio{};
    if (tcgetattr(Handle, &tio) != 0)
        return false;
    // Raw bytes: Modbus frames are binary, nothing may be translated, echoed or signalled, and
    // no flow control, which the boards do not speak.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    tio.c_cflag |= CREAD | CLOCAL | DataBitsFlag(format.dataBits) | ParityFlags(format.parity);
    if (format.stopBits == 2)
        tio.c_cflag |= CSTOPB;
    // Without the check a byte spoilt on the line would go on as if it were sound.
    if (format.parity != LineParity::None)
        tio.c_iflag |= INPCK;
    // Reads only ever ask for bytes already waiting; they must never block.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;

    // A rate without a speed code goes on through termios2 once the rest is set.
    speed_t code = B38400;
    const bool standard = SpeedCodeOf(format.baud, code);
    if (cfsetispeed(&tio, code) != 0 || cfsetospeed(&tio, code) != 0)
        return false;
    if (RetryOnInterrupt([&] { return tcsetattr(Handle, TCSANOW, &tio); }) != 0)
        return false;
    if (!standard && !WriteLineSpeed(Handle, format.baud))
        return false;
    if (!SetModemLine(Handle, TIOCM_DTR, false) || !SetModemLine(Handle, TIOCM_RTS, false))
        return false;
    // The direction control goes on after RTS was set low, so the driver owns RTS from here.
    SetRs485(format.rs485);

    format_ = format;
    // The speed as the driver took it, which sizes the reply window.
    std::uint32_t baud = 0;
    termios now{};
    if (ReadLineSpeed(Handle, baud) && baud != 0)
        format_.baud = baud;
    else if (tcgetattr(Handle, &now) == 0 && BaudOf(cfgetospeed(&now)) != 0)
        format_.baud = BaudOf(cfgetospeed(&now));
    return true;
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
    const std::uint64_t limitMs = std::min(
        std::uint64_t{WriteLimit.perByteMs} * count + WriteLimit.fixedMs, kMaxWriteTimeoutMs);
    const bool bounded = limitMs != 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);

    // The descriptor is non-blocking so a stuck line cannot hold the caller past the bound:
    // write what the driver takes, wait for room, repeat.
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
    // The notifier goes before the descriptor it watches.
    notifier_.reset();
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

// ---- The byte link.

bool TCOMSocket::IsUp() const {
    return IsOpen() && Opens != lostOpening_;
}

bool TCOMSocket::HungUp(short revents) {
    // Bytes waiting with the hang-up are still readable; the hang-up counts once they are gone.
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && InQueue() == 0;
}

bool TCOMSocket::Probe() {
    if (!IsUp())
        return false;
    pollfd pfd{Handle, POLLIN, 0};
    const int rc = RetryOnInterrupt([&] { return poll(&pfd, 1, 0); });
    bool lost = rc == -1 || (rc > 0 && HungUp(pfd.revents));
    // A USB adapter pulled out may leave the descriptor quiet, but its node goes.
    struct stat st {};
    if (!lost && !DevicePath.empty() && stat(DevicePath.c_str(), &st) != 0 && errno == ENOENT)
        lost = true;
    if (lost)
        lostOpening_ = Opens;
    return !lost;
}

void TCOMSocket::DiscardInput() {
    if (!IsOpen())
        return;
    tcflush(Handle, TCIFLUSH);
    // Bytes still on their way through the driver's buffers escape the flush; read them away.
    std::uint8_t sink[kDiscardChunk];
    while (Read(sink, kDiscardChunk) != 0) {
    }
}

int TCOMSocket::WriteBytes(const std::uint8_t* data, int count) {
    if (count <= 0)
        return 0;
    const int written = static_cast<int>(Write(data, static_cast<std::uint32_t>(count)));
    // A write refused by a line that has gone tells why.
    if (written != count)
        (void)Probe();
    return written;
}

bool TCOMSocket::WaitReadable(int timeoutMs) {
    if (!IsOpen())
        return false;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        pollfd pfd{Handle, POLLIN, 0};
        const int rc = poll(&pfd, 1, MillisecondsLeft(deadline, true));
        if (rc == -1 && errno == EINTR)
            continue;
        if (rc > 0 && HungUp(pfd.revents)) {
            // Nothing more will come on this descriptor.
            lostOpening_ = Opens;
            return false;
        }
        return rc > 0 && (pfd.revents & POLLIN) != 0;
    }
}

int TCOMSocket::ReadBytes(std::uint8_t* dest, int count) {
    if (count <= 0)
        return 0;
    return static_cast<int>(Read(dest, static_cast<std::uint32_t>(count)));
}

int TCOMSocket::Baud() const {
    return IsOpen() ? static_cast<int>(format_.baud) : 0;
}

int TCOMSocket::CharacterBits() const {
    return IsOpen() ? ::CharacterBits(format_) : 0;
}

// ---- Names and texts.

QString TCOMSocket::OpenFailure(const QString& name) const {
    const bool path = name.startsWith(QLatin1Char('/'));
    if (!path && (!name.startsWith(QStringLiteral("COM")) || PortNumber == 0))
        return QStringLiteral("\"%1\" is not a port name: choose COM1, COM2, ..., a device such "
                              "as /dev/ttyUSB0, or LAN")
            .arg(name);
    if (!LinkProblem.empty())
        return QString::fromStdString(LinkProblem);
    if (LastError != 0)
        return QString::fromStdString(OpenFailureText(name.toStdString(), DevicePath, LastError));
    return QStringLiteral("%1 (%2): the line could not be set up")
        .arg(name, QString::fromStdString(DevicePath));
}

QString TCOMSocket::Describe(const QString& name) const {
    QString text = name;
    const QString device = QString::fromStdString(DevicePath);
    if (!device.isEmpty())
        text += QStringLiteral(" (%1)").arg(device);
    if (IsOpen())
        text += QStringLiteral(" %1 %2")
                    .arg(format_.baud)
                    .arg(QString::fromStdString(LineFormatName(format_)));
    return text;
}

QString TCOMSocket::StableDevice() const {
    if (!IsOpen())
        return {};
    return StableNameOf(DevicePath);
}

QString TCOMSocket::StableDeviceOf(const QString& name) {
    TCOMSocket probe;
    if (!probe.SetPortName(name.toStdString()))
        return {};
    const PortTarget target = TargetOf(probe);
    return target.device.empty() ? QString() : StableNameOf(target.device);
}
