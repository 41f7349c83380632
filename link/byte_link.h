// The few operations the reply wait needs from a link, whatever carries the bytes:
// the serial port and the TCP client both provide them.
#pragma once

#include <cstdint>

class ByteLink {
public:
    virtual ~ByteLink() = default;

    // True while the link can carry a request and bring back its reply.
    [[nodiscard]] virtual bool IsUp() const = 0;
    // Drops every byte already received and not yet read.
    virtual void DiscardInput() = 0;
    // Writes all count bytes in one operation; returns the number written, 0 on failure.
    [[nodiscard]] virtual int WriteBytes(const std::uint8_t* data, int count) = 0;
    // Waits up to timeoutMs for received bytes; true when some are waiting.
    [[nodiscard]] virtual bool WaitReadable(int timeoutMs) = 0;
    // Reads at most count of the bytes already waiting, never waiting for more.
    [[nodiscard]] virtual int ReadBytes(std::uint8_t* dest, int count) = 0;
    // Line speed in baud, to size the reply window; 0 when unknown.
    virtual int Baud() const = 0;
    // Bits of one character on the line (start, data, parity and stop bits), to size the reply
    // window; 0 when unknown, as over a LAN gateway.
    virtual int CharacterBits() const { return 0; }
};
