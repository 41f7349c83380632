// Waiting for a device's reply on a byte link: the reply area of one exchange and the window of
// time a reply is given, sized from the request, the expected reply and the line's speed.
#pragma once

#include "link/byte_link.h"
#include "modbus/frames.h"

#include <array>
#include <cstdint>
#include <functional>

// The largest RTU frame. Replies here are at most 11 bytes; the area only has to hold what
// a confused device may send within one window.
inline constexpr int kReplyAreaSize = 256;
// Largest single read from the link.
inline constexpr int kMaxReadChunk = 1024;
// Over LAN the gateway's line speed is unknown: assume the slowest the devices offer.
inline constexpr int kAssumedBaud = 2400;
// 8 data bits, no parity, one stop bit, plus the start bit.
inline constexpr int kBitsPerCharacter = 10;
// The silent interval that frames a request and a reply: 3.5 characters.
inline constexpr int kSilenceBits = 35;
inline constexpr int kSilencesPerExchange = 2;
// With an idle hook, the longest the wait looks at the link before giving the hook a turn: short
// enough for a window to repaint and answer its window manager well within 50 ms.
inline constexpr int kIdleSliceMs = 10;

// The bytes of one exchange, in the order they arrived. Every exchange starts with a fresh,
// zero-filled area, so positions no byte reached read 0 and never a byte of an earlier exchange.
struct ReplyBuffer {
    std::array<std::uint8_t, kReplyAreaSize> bytes{};
    int count = 0;         // bytes collected into `bytes`
    int dropped = 0;       // bytes that arrived once the area was full, read and thrown away
    bool complete = false; // the wait ended with exactly the expected count

    const std::uint8_t* Data() const { return bytes.data(); }
    // Byte at a position, 0 outside the area.
    std::uint8_t At(int position) const {
        return position >= 0 && position < kReplyAreaSize ? bytes[position] : 0;
    }
};

// Milliseconds an exchange may take once its request has been handed to the link: the poll
// limit plus the wire time of request and reply at `baud`, plus two silent intervals.
// A baud of 0 (unknown, as over LAN) counts as kAssumedBaud. At 2400 baud this stays within
// 250 ms for a write (poll limit 20) and 500 ms for a read (poll limit 100).
int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud);
int ReplyWindowMs(const Frame& request, int baud);

// Collects the reply to a request that has just been written to `link`. Waits on the link
// (no sleeping between polls) and reads whatever is waiting, at most kMaxReadChunk and the room
// left at a time. Ends the moment exactly `expectedLength` bytes are in; a count past it does not
// end the wait, which then runs to the end of the window. Ends early, incomplete, when the link
// goes down. The first bytes stay in arrival order whatever comes after them.
// With `idle`, the wait looks at the link in slices of at most kIdleSliceMs and runs `idle`
// between them; bytes that came while `idle` ran are still taken, even past the window's end.
// One reply as its bytes come in, for a caller whose own event loop does the waiting (the
// panel's exchanges) as much as for AwaitReply. Reads at most kMaxReadChunk and the room left
// at a time; once the area is full, further bytes are read and dropped, so a chattering line
// cannot keep the link readable and spin the wait.
class ReplyCollector {
public:
    explicit ReplyCollector(int expectedLength) : expected_(expectedLength) {}
    // Reads everything waiting on `link` now; true once exactly the expected count is in.
    bool Take(ByteLink& link);
    bool Complete() const { return reply_.count == expected_; }
    // The reply as it stands, marked complete or not.
    ReplyBuffer Finish() {
        reply_.complete = Complete();
        return reply_;
    }

private:
    int expected_;
    ReplyBuffer reply_;
};

ReplyBuffer AwaitReply(ByteLink& link, int expectedLength, int pollLimit, int requestLength,
                       const std::function<void()>& idle = {});
ReplyBuffer AwaitReply(ByteLink& link, const Frame& request,
                       const std::function<void()>& idle = {});
