// Test fixtures for the serial port: a pty pair whose slave plays the serial device, and a COM
// map pointed at a temp folder of links so the machine's own ports stay out of the tests.
#pragma once

#include "link/com_map.h"
#include "link/modbus_line.h"
#include "panel/tcomsocket.h"
#include "support/pty_pair.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

// Points the COM map at a ports folder of its own (and empty dev and sys folders) for one test,
// and puts the old roots back afterwards.
class ScopedComMap {
public:
    ScopedComMap() : old_(GetComMapRoots()) {
        std::filesystem::create_directories(dir_.File("ports"));
        std::filesystem::create_directories(dir_.File("dev"));
        std::filesystem::create_directories(dir_.File("sys"));
        SetComMapRoots({dir_.File("ports"), dir_.File("dev"), dir_.File("sys")});
    }
    ~ScopedComMap() { SetComMapRoots(old_); }
    ScopedComMap(const ScopedComMap&) = delete;
    ScopedComMap& operator=(const ScopedComMap&) = delete;

    // Makes "COM" + n name target.
    void Link(int n, const std::string& target) const {
        std::filesystem::create_symlink(target, dir_.File("ports/COM" + std::to_string(n)));
    }
    const TempDir& Dir() const { return dir_; }

private:
    TempDir dir_;
    ComMapRoots old_;
};

// The connect's settings: 8N1, no flow control, DTR and RTS off.
inline bool ConfigureLikeConnect(TCOMSocket& port, std::uint32_t baud) {
    LineFormat format;
    format.baud = baud;
    return port.SetFormat(format);
}

// Waits until the driver has at least count bytes queued for the port (pty bytes reach the
// reading side a moment after the write returns); false if they never all arrive.
inline bool AwaitQueued(TCOMSocket& port, std::uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.InQueue() < count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        poll(nullptr, 0, 1);
    }
    return true;
}

inline std::vector<std::uint8_t> Pattern(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}
