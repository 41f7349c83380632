// What a device makes of the line it sits on: the master's speed and format as the pty shows
// them, whether a device tuned to its own speed and format understands them, and what the
// master hears when such a device answers anyway.
#pragma once

#include "link/modbus_line.h"

#include <cstdint>
#include <optional>
#include <termios.h>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

struct LineSettings {
    int baud = 0;                     // 0 = unknown (TCP, or not readable)
    std::optional<CharacterFormat> format; // none = unknown
};

// The master's settings of a pty, read on the simulator's side; the master side of a Linux pty
// reports the slave's termios. fallbackBaud stands in when the speed cannot be read.
LineSettings ReadPtyLine(int fd, int fallbackBaud);
// The format a master chose, from the termios a pty keeps. The pty driver clears PARENB on
// every change, so parity is told by what survives: PARODD for odd, and the input parity
// check (INPCK) that a master turning parity on sets with it for even.
CharacterFormat FormatFromTermios(const termios& tio);

// A device understands the line unless its speed or format is known and differs.
bool HearsLine(int deviceBaud, const std::optional<CharacterFormat>& deviceFormat,
               const LineSettings& line);

// What the master receives when a device at another speed or format sends reply: each byte
// scrambled, as many bytes as the master's speed fits into the reply's time (reply length
// times line speed over device speed; the same count at equal speeds), at least 2, at most
// 256, and never a frame with a correct CRC.
Bytes GarbledReply(const Bytes& reply, int deviceBaud, int lineBaud);
