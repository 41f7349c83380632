// A pseudo-terminal pair for tests: the slave is the serial port under test, the master
// plays the device on the other end of the line.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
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
