// A line over one end of a Unix socket pair, watched by the event loop as the serial line is;
// the test plays the device on the other end, from a thread of its own.
#pragma once

#include "panel/line_link.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class QSocketNotifier;

class SocketPairLink : public LineLink {
public:
    explicit SocketPairLink(int baud = 0);
    ~SocketPairLink() override;
    SocketPairLink(const SocketPairLink&) = delete;
    SocketPairLink& operator=(const SocketPairLink&) = delete;

    bool IsUp() const override;
    // The device here answers in the test's own terms: nothing comes back as an echo.
    bool MayEcho() const override { return false; }
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    int Baud() const override { return baud_; }

    // The device's end.
    bool DeviceSend(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> DeviceReceive(); // what the link wrote, without waiting
    // What the link wrote, waiting up to 10 s for `count` bytes of it.
    std::vector<std::uint8_t> DeviceReceive(std::size_t count);
    void HangUpDevice();
    // Waits (up to 10 s) until the link side has read at least `total` bytes in all.
    bool WaitUntilRead(int total);

private:
    void CloseLink();

    int linkFd_ = -1;
    int deviceFd_ = -1;
    int baud_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::mutex mutex_;
    std::condition_variable readCv_;
    int totalRead_ = 0;
};
