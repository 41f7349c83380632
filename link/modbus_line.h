// The line settings a connect writes onto a serial port before Modbus RTU goes over it.
#pragma once

#include "link/tcomsocket.h"

#include <cstdint>
#include <string>
#include <string_view>

// Speed used when the speed field holds no number.
inline constexpr std::uint32_t kFallbackBaud = 500000;

enum class LineParity : std::uint8_t { None, Even, Odd };

// How characters go over the line: always 8 data bits; parity and stop bits as the devices
// expect (many use even parity or two stop bits); and whether the kernel drives the RS-485
// transceiver's direction by RTS.
struct LineFormat {
    std::uint32_t baud = 9600;
    LineParity parity = LineParity::None;
    int stopBits = 1;   // 1 or 2
    bool rs485 = false; // the kernel's RS-485 mode, RTS high while sending
};

// The format's short name: "8N1", "8E1", "8O2"; empty for a format no line has.
std::string LineFormatName(const LineFormat& format);
// Takes parity and stop bits from a short name ("8N1", "8e2"; 8 data bits only); speed and RS-485
// stay. False, and format unchanged, for any other text.
bool ParseLineFormatName(std::string_view name, LineFormat& format);
// Bits of one character: start bit, 8 data bits, the parity bit, the stop bits.
int CharacterBits(const LineFormat& format);

// After ReadState: 8 data bits, no parity, one stop bit, no hardware or software flow
// control, DTR and RTS held off, 1024-byte queues, and writes bounded by 10 ms a byte plus
// 100 ms. Every other setting keeps what ReadState found. Then WriteState, SetupQueues,
// WriteTimeouts and ReadState, each only if the one before succeeded.
[[nodiscard]] bool ConfigureModbusLine(TCOMSocket& port, std::uint32_t baud);
// The same with the format's parity (checked on received bytes: a byte that arrives with bad
// parity is read as 0, so its frame fails the CRC check) and stop bits. With format.rs485 the
// kernel's RS-485 mode is asked for once the line is set; a driver that refuses it does not fail
// the call (port.Rs485 tells). False for a format no line has (speed 0, stop bits other than 1
// or 2, an unknown parity).
[[nodiscard]] bool ConfigureModbusLine(TCOMSocket& port, const LineFormat& format);
