// The serial port seen as a byte link, so the reply wait runs the same over serial and TCP.
#pragma once

#include "link/byte_link.h"
#include "link/tcomsocket.h"

class SerialLink : public ByteLink {
public:
    explicit SerialLink(TCOMSocket& port) : port_(port) {}

    // False once the line has hung up (the adapter unplugged, the far end of a pty gone),
    // until the port is opened again.
    bool IsUp() const override;
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    // Returns early when the peer hangs up, reporting nothing waiting.
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    // The rate ReadState last read from the open port; 0 when closed.
    int Baud() const override;
    // Start bit, data bits, parity bit and stop bits as ReadState last read them; 0 when closed.
    int CharacterBits() const override;

    // Looks at the line without waiting or reading: notices a hang-up, an I/O error or a
    // device node that is gone. False when the line is down.
    bool Probe();

private:
    // The hang-up of an open descriptor: poll reports it, or reading gives EIO or ENXIO.
    bool HungUp(short revents) const;

    TCOMSocket& port_;
    // The opening of the port that hung up; the next opening is up again.
    std::uint64_t lostOpening_ = 0;
};
