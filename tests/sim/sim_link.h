// A raw byte link to relaysim for the tests: a TCP connection to loopback or the pty opened
// as a serial port would be, with the arrival time of every byte received.
#pragma once

#include "sim_bytes.h"

#include <chrono>
#include <string>
#include <vector>

namespace simtest {

class SimLink {
public:
    using Clock = std::chrono::steady_clock;

    // Connects to 127.0.0.1:port.
    static SimLink Tcp(int port);
    // Opens the pty in raw mode, as a serial port is opened.
    static SimLink Pty(const std::string& path);

    SimLink(SimLink&& other) noexcept;
    ~SimLink();
    SimLink(const SimLink&) = delete;
    SimLink& operator=(const SimLink&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    const std::string& Error() const { return error_; }

    // Pty: sets speed and format as a master does, "8E1" turning parity on with its input
    // check (PARENB and INPCK), as libmodbus does; parityCheck false leaves INPCK off.
    bool SetLine(int baud, const std::string& format, bool parityCheck = true);

    bool Send(const Bytes& bytes);
    // Collects bytes until count have come, the link ends or timeoutMs have passed.
    Bytes Receive(std::size_t count, int timeoutMs);
    // Arrival time of every byte of the last Receive, measured from the last Send.
    const std::vector<double>& ArrivalMs() const { return arrivalMs_; }
    // True once a read found the link ended; ReadErrno() tells how (0: orderly end).
    bool Ended() const { return ended_; }
    int ReadErrno() const { return readErrno_; }
    void Close();

private:
    explicit SimLink(int fd, bool tcp) : fd_(fd), tcp_(tcp) {}

    int fd_ = -1;
    bool tcp_ = false;
    bool ended_ = false;
    int readErrno_ = 0;
    std::string error_;
    Clock::time_point sentAt_{};
    std::vector<double> arrivalMs_;
};

} // namespace simtest
