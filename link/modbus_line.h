// A serial line as plain values: its speed, the format of its characters and the driver modes
// it wants, and the short names of formats ("8E1") that the program, its settings and relaysim
// all use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Speed used when the speed field holds no number.
inline constexpr std::uint32_t kFallbackBaud = 500000;

enum class LineParity : std::uint8_t { None, Even, Odd };

// How one character goes over the line. Modbus RTU uses 8 data bits; parity and stop bits as
// the devices expect (many use even parity or two stop bits).
struct CharacterFormat {
    LineParity parity = LineParity::None;
    int stopBits = 1; // 1 or 2
    int dataBits = 8; // 5 to 8
    bool operator==(const CharacterFormat&) const = default;
};

// Everything a serial port is set up from: no flow control, DTR and RTS held off, raw bytes,
// always; the rest as given here.
struct LineFormat : CharacterFormat {
    std::uint32_t baud = 9600;
    bool rs485 = false;     // the kernel's RS-485 mode, RTS high while sending
    bool lowLatency = true; // ask a USB adapter's driver not to hold received bytes back
    bool operator==(const LineFormat&) const = default;
};

// The formats the program offers, by name, in the order its lists show them.
inline constexpr std::array<std::string_view, 6> kLineFormatNames = {"8N1", "8E1", "8O1",
                                                                     "8N2", "8E2", "8O2"};

// False for a format no line has: speed 0, stop bits other than 1 or 2, data bits outside 5 to
// 8, an unknown parity.
bool ValidLineFormat(const LineFormat& format);
// The format's short name: "8N1", "8E1", "8O2"; empty for a format no line has.
std::string LineFormatName(const CharacterFormat& format);
std::string LineFormatName(const LineFormat& format);
// Takes parity and stop bits from a short name ("8N1", "8e2"; 8 data bits only); everything else
// stays. False, and format unchanged, for any other text.
bool ParseLineFormatName(std::string_view name, CharacterFormat& format);
// Bits of one character: start bit, data bits, the parity bit, the stop bits.
int CharacterBits(const CharacterFormat& format);
