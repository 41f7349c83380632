// Line settings of the master against those of each device.
#include "tools/relaysim/line_match.h"

#include "link/line_speed.h"
#include "modbus/crc.h"

#include <algorithm>
#include <cerrno>

namespace {

constexpr std::size_t kMinGarbled = 2;
constexpr std::size_t kMaxGarbled = 256;

// Callers pass n from 1 to 7, so both shifts stay between 1 and 7 and never reach the full 8 bits
// of the byte.
std::uint8_t RotateLeft(std::uint8_t b, int n) {
    return static_cast<std::uint8_t>((b << n) | (b >> (8 - n)));
}

} // namespace

CharacterFormat FormatFromTermios(const termios& tio) {
    CharacterFormat format;
    // PARODD is tested first, so it alone marks odd parity even without PARENB. PARENB or INPCK
    // without PARODD means even. With none of the three, parity stays None.
    if ((tio.c_cflag & PARODD) != 0)
        format.parity = LineParity::Odd;
    else if ((tio.c_cflag & PARENB) != 0 || (tio.c_iflag & INPCK) != 0)
        format.parity = LineParity::Even;
    format.stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
    return format;
}

LineSettings ReadPtyLine(int fd, int fallbackBaud) {
    LineSettings line;
    std::uint32_t baud = 0;
    // The fallback is used when fd is negative, when the speed cannot be read, or when it reads as
    // 0. The format stays unknown unless tcgetattr succeeds.
    line.baud =
        fd >= 0 && ReadLineSpeed(fd, baud) && baud > 0 ? static_cast<int>(baud) : fallbackBaud;
    termios tio{};
    int rc = -1;
    if (fd >= 0)
        do
            rc = tcgetattr(fd, &tio);
        while (rc != 0 && errno == EINTR);
    if (rc == 0)
        line.format = FormatFromTermios(tio);
    return line;
}

bool HearsLine(int deviceBaud, const std::optional<CharacterFormat>& deviceFormat,
               const LineSettings& line) {
    // A speed of 0 on either side means unknown and never rules a device out.
    if (deviceBaud > 0 && line.baud > 0 && deviceBaud != line.baud)
        return false;
    return !(deviceFormat && line.format && *deviceFormat != *line.format);
}

Bytes GarbledReply(const Bytes& reply, int deviceBaud, int lineBaud) {
    if (reply.empty())
        return {};
    std::size_t count = reply.size();
    // Adding half the device speed rounds to the nearest count. An 8-byte reply from a 9600 device
    // on a 19200 line gives (153600 + 4800) / 9600 = 16. At 19200 against 9600 it gives 86400 /
    // 19200 = 4.
    if (deviceBaud > 0 && lineBaud > 0)
        count = static_cast<std::size_t>(
            (static_cast<long long>(reply.size()) * lineBaud + deviceBaud / 2) / deviceBaud);
    count = std::clamp(count, kMinGarbled, kMaxGarbled);
    Bytes garbled;
    // Byte i reuses reply[i % size], so a count longer than the reply repeats it. Each byte is
    // rotated by 1 to 7 bits, cycling with i, and then inverted.
    for (std::size_t i = 0; i < count; ++i)
        garbled.push_back(static_cast<std::uint8_t>(
            ~RotateLeft(reply[i % reply.size()], 1 + static_cast<int>(i % 7))));
    // However unlikely, scrambled bytes must not pass for a reply.
    if (CrcOk(garbled.data(), static_cast<int>(garbled.size())))
        garbled.back() = static_cast<std::uint8_t>(garbled.back() ^ 0x01);
    return garbled;
}
