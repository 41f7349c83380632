// Line speeds: the speeds the boards know with the code their speed register takes for each,
// and speeds beyond the fixed Bxxx table, which the kernel's termios2 interface takes as a
// number (kept apart from <termios.h>, whose headers cannot meet termios2's in one file).
#pragma once

#include <array>
#include <cstdint>

struct BoardSpeed {
    int baud;
    std::uint8_t code; // the value of the boards' speed register for this speed
};

// Every speed a board can be set to, slowest first: the program's speed lists, the scan and the
// traffic view's reading of a speed write all come from here.
inline constexpr std::array<BoardSpeed, 7> kBoardSpeeds = {{
    {2400, 1},
    {4800, 2},
    {9600, 3},
    {19200, 4},
    {38400, 5},
    {57600, 6},
    {115200, 7},
}};

// The speed register's code for baud; 0 (which no board takes) for a speed no board knows.
std::uint8_t BoardSpeedCode(int baud);
// The speed a code stands for; 0 for a code no board knows.
int BoardSpeedBaud(int code);

// The output speed the driver reports for fd, in baud; false when fd is not a tty.
bool ReadLineSpeed(int fd, std::uint32_t& baud);
// Sets input and output speed of fd to baud, any rate the driver accepts; false on failure.
bool WriteLineSpeed(int fd, std::uint32_t baud);
