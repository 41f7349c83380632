// The line settings a connect writes onto a serial port before Modbus RTU goes over it.
#pragma once

#include "link/tcomsocket.h"

#include <cstdint>

// Speed used when the speed field holds no number.
inline constexpr std::uint32_t kFallbackBaud = 500000;

// After ReadState: 8 data bits, no parity, one stop bit, no hardware or software flow
// control, DTR and RTS held off, 1024-byte queues, and writes bounded by 10 ms a byte plus
// 100 ms. Every other setting keeps what ReadState found. Then WriteState, SetupQueues,
// WriteTimeouts and ReadState, each only if the one before succeeded.
[[nodiscard]] bool ConfigureModbusLine(TCOMSocket& port, std::uint32_t baud);
