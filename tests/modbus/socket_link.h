// A byte link over one end of a Unix socket pair; the test plays the device on the other end.
#pragma once

#include "link/byte_link.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

class SocketPairLink : public ByteLink {
public:
    explicit SocketPairLink(int baud = 0);
    ~SocketPairLink() override;
    SocketPairLink(const SocketPairLink&) = delete;
    SocketPairLink& operator=(const SocketPairLink&) = delete;

    bool IsUp() const override;
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    int Baud() const override { return baud_; }

    // The device's end.
    bool DeviceSend(const std::vector<std::uint8_t>& bytes);
    std::vector<std::uint8_t> DeviceReceive(); // what the link wrote, without waiting
    void HangUpDevice();
    // Blocks until the link side has read at least `total` bytes in all.
    void WaitUntilRead(int total);

private:
    int linkFd_ = -1;
    int deviceFd_ = -1;
    int baud_;
    std::mutex mutex_;
    std::condition_variable readCv_;
    int totalRead_ = 0;
};
