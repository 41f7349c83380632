// Test fixtures for the serial port: a pseudo-terminal pair whose slave is the serial port under
// test while the master plays the device on the other end of the line, and a COM map pointed at
// a temp folder of links so the machine's own ports stay out of the tests.
#pragma once

#include "link/com_map.h"
#include "link/modbus_line.h"
#include "panel/tcomsocket.h"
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

class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return;
        slavePath_ = name;
    }
    ~PtyPair() {
        if (master_ != -1)
            close(master_);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool Ok() const { return master_ != -1 && !slavePath_.empty(); }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

    // Sends bytes towards the port, as a device on the line would.
    bool Send(const std::vector<std::uint8_t>& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Receives exactly count bytes the port sent, or fewer if none come for a while.
    std::vector<std::uint8_t> Receive(std::size_t count) const {
        std::vector<std::uint8_t> bytes;
        while (bytes.size() < count) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 5000) <= 0)
                break;
            std::uint8_t chunk[4096];
            const ssize_t n = read(master_, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n == -1 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        return bytes;
    }

    // What one read() returns once the port has written something; empty after timeoutMs.
    std::vector<std::uint8_t> ReadOnce(int timeoutMs) const {
        pollfd pfd{master_, POLLIN, 0};
        int rc;
        do {
            rc = poll(&pfd, 1, timeoutMs);
        } while (rc == -1 && errno == EINTR);
        if (rc <= 0)
            return {};
        std::uint8_t chunk[256];
        ssize_t n;
        do {
            n = read(master_, chunk, sizeof chunk);
        } while (n == -1 && errno == EINTR);
        return n > 0 ? std::vector<std::uint8_t>(chunk, chunk + n) : std::vector<std::uint8_t>{};
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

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
