// The Modbus line settings: the connect's sequence of calls, and the names of line formats.
#include "link/modbus_line.h"

#include <cctype>

namespace {

constexpr std::uint32_t kQueueSize = 1024;
constexpr TCommTimeouts kLineTimeouts{100, 10, 100, 10, 100};
constexpr int kDataBits = 8;

bool ValidFormat(const LineFormat& format) {
    const bool parityKnown = format.parity == LineParity::None ||
                             format.parity == LineParity::Even || format.parity == LineParity::Odd;
    return format.baud != 0 && parityKnown && (format.stopBits == 1 || format.stopBits == 2);
}

std::uint8_t DcbParity(LineParity parity) {
    switch (parity) {
    case LineParity::Even:
        return kEvenParity;
    case LineParity::Odd:
        return kOddParity;
    case LineParity::None:
        break;
    }
    return kNoParity;
}

} // namespace

std::string LineFormatName(const LineFormat& format) {
    if (!ValidFormat(format))
        return {};
    const char parity = format.parity == LineParity::Even  ? 'E'
                        : format.parity == LineParity::Odd ? 'O'
                                                           : 'N';
    return std::to_string(kDataBits) + parity + std::to_string(format.stopBits);
}

bool ParseLineFormatName(std::string_view name, LineFormat& format) {
    if (name.size() != 3 || name[0] != '0' + kDataBits)
        return false;
    LineFormat parsed = format;
    switch (std::toupper(static_cast<unsigned char>(name[1]))) {
    case 'N':
        parsed.parity = LineParity::None;
        break;
    case 'E':
        parsed.parity = LineParity::Even;
        break;
    case 'O':
        parsed.parity = LineParity::Odd;
        break;
    default:
        return false;
    }
    if (name[2] != '1' && name[2] != '2')
        return false;
    parsed.stopBits = name[2] - '0';
    format = parsed;
    return true;
}

int CharacterBits(const LineFormat& format) {
    return 1 + kDataBits + (format.parity == LineParity::None ? 0 : 1) + format.stopBits;
}

bool ConfigureModbusLine(TCOMSocket& port, std::uint32_t baud) {
    LineFormat format;
    format.baud = baud;
    return ConfigureModbusLine(port, format);
}

bool ConfigureModbusLine(TCOMSocket& port, const LineFormat& format) {
    if (!ValidFormat(format))
        return false;
    TDcb& dcb = port.Dcb;
    dcb.BaudRate = format.baud;
    dcb.ByteSize = kDataBits;
    dcb.Parity = DcbParity(format.parity);
    // Without the check a byte spoilt on the line would go on as if it were sound.
    dcb.fParity = format.parity == LineParity::None ? 0 : 1;
    dcb.StopBits = format.stopBits == 2 ? kTwoStopBits : kOneStopBit;
    dcb.fDtrControl = kDtrControlDisable;
    dcb.fRtsControl = kRtsControlDisable;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fAbortOnError = 0;
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    port.InQueueSize = kQueueSize;
    port.OutQueueSize = kQueueSize;
    port.Timeouts = kLineTimeouts;
    if (!port.WriteState() || !port.SetupQueues() || !port.WriteTimeouts())
        return false;
    // The direction control goes on after RTS was set low, so the driver owns RTS from here.
    if (format.rs485)
        (void)port.EnableRs485();
    return port.ReadState();
}
