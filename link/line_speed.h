// Line speeds beyond the fixed Bxxx table: the kernel's termios2 interface takes the baud rate
// as a number. Kept apart because its headers cannot meet <termios.h> in one file.
#pragma once

#include <cstdint>

// The output speed the driver reports for fd, in baud; false when fd is not a tty.
bool ReadLineSpeed(int fd, std::uint32_t& baud);
// Sets input and output speed of fd to baud, any rate the driver accepts; false on failure.
bool WriteLineSpeed(int fd, std::uint32_t baud);
