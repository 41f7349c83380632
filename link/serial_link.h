// The serial port seen as a byte link, so the reply wait runs the same over serial and TCP.
#pragma once

#include "link/byte_link.h"
#include "link/tcomsocket.h"

class SerialLink : public ByteLink {
public:
    explicit SerialLink(TCOMSocket& port) : port_(port) {}

    bool IsUp() const override;
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    // Returns early when the peer hangs up, reporting nothing waiting.
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    // The rate ReadState last read from the open port; 0 when closed.
    int Baud() const override;

private:
    TCOMSocket& port_;
};
