// The boards' speed codes, and a line's speed as a plain number through termios2 (BOTHER).
#include "link/line_speed.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

namespace {

// Retries while the ioctl fails with EINTR, so an interrupting signal is not taken for a failure.
int RetryIoctl(int fd, unsigned long request, termios2* tio) {
    int rc;
    do
        rc = ioctl(fd, request, tio);
    while (rc == -1 && errno == EINTR);
    return rc;
}

} // namespace

// 9600 gives 3; a speed not in the table, such as 14400, gives 0.
std::uint8_t BoardSpeedCode(int baud) {
    for (const BoardSpeed& speed : kBoardSpeeds) {
        if (speed.baud == baud)
            return speed.code;
    }
    return 0;
}

int BoardSpeedBaud(int code) {
    for (const BoardSpeed& speed : kBoardSpeeds) {
        if (speed.code == code)
            return speed.baud;
    }
    return 0;
}

bool ReadLineSpeed(int fd, std::uint32_t& baud) {
    termios2 tio{};
    if (RetryIoctl(fd, TCGETS2, &tio) != 0)
        return false;
    baud = tio.c_ospeed;
    return true;
}

bool WriteLineSpeed(int fd, std::uint32_t baud) {
    termios2 tio{};
    if (RetryIoctl(fd, TCGETS2, &tio) != 0)
        return false;
    // Clears the Bxxx code from the output and input speed fields (the input one sits IBSHIFT bits
    // up) and sets BOTHER in both, so the kernel takes c_ospeed and c_ispeed as plain numbers.
    tio.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ospeed = baud;
    tio.c_ispeed = baud;
    return RetryIoctl(fd, TCSETS2, &tio) == 0;
}
