// A device's reply as it comes in: the reply area of one exchange, its collector, and the window
// of time a reply is given, sized from the request, the expected reply and the line's speed.
// Whoever runs the exchange does the waiting, on its own event loop.
#pragma once

#include "link/byte_link.h"
#include "modbus/frames.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

// The largest RTU frame. Replies here are at most 11 bytes; the area only has to hold what
// a confused device may send within one window.
inline constexpr int kReplyAreaSize = 256;
// Largest single read from the link.
inline constexpr int kMaxReadChunk = 1024;
// Over LAN the gateway's line speed is unknown: assume the slowest the devices offer.
inline constexpr int kAssumedBaud = 2400;
// 8 data bits, no parity, one stop bit, plus the start bit.
inline constexpr int kBitsPerCharacter = 10;
// A character on a line whose format is not known (a LAN gateway's): the start bit, 8 data bits,
// parity or a second stop bit, and a stop bit, the longest Modbus RTU character, so the window
// errs long.
inline constexpr int kAssumedCharacterBits = 11;
// The silent interval that frames a request and a reply: 3.5 characters, before the request
// and before the reply, 7 characters in all.
inline constexpr int kSilenceHalfCharacters = 7;
inline constexpr int kSilencesPerExchange = 2;
// Line speeds the reply window is made for, and the command line accepts. At the slowest, the
// longest exchange this program makes (a 20-byte request, an 11-byte reply, 11-bit characters)
// needs 1.4 s on the wire; with the longest reply timeout that still stays under the cap.
inline constexpr int kSlowestSupportedBaud = 300;
inline constexpr int kFastestSupportedBaud = 4000000;
// The longest reply timeout an operator can set, and the longest any exchange may last: no
// setting and no speed makes one exchange hold the line for minutes.
inline constexpr int kMaxReplyTimeoutMs = 8000;
inline constexpr int kMaxReplyWindowMs = 10000;

// The bytes of one exchange, in the order they arrived. Every exchange starts with a fresh,
// zero-filled area, so positions no byte reached read 0 and never a byte of an earlier exchange.
struct ReplyBuffer {
    std::array<std::uint8_t, kReplyAreaSize> bytes{};
    int count = 0;         // bytes collected into `bytes`
    int dropped = 0;       // bytes that arrived once the area was full, read and thrown away
    bool complete = false; // the wait ended with exactly the expected count
    // When the wait began, right after the request was handed to the link, and when the last
    // byte of the area was read (the default time point when none came). Bytes are read the
    // moment the link has them, so this is when the reply's last byte reached the computer.
    std::chrono::steady_clock::time_point waitStart{};
    std::chrono::steady_clock::time_point lastByteAt{};
    // From the request's last byte on the wire to the reply's last byte, in microseconds, once
    // whoever ran the exchange has worked it out (ReplyTime); -1 while unknown or no byte came.
    long long replyTimeUs = -1;
    // Bytes of the request's own echo that came before the reply and were dropped from it.
    int echo = 0;

    const std::uint8_t* Data() const { return bytes.data(); }
    // Byte at a position, 0 outside the area.
    std::uint8_t At(int position) const {
        return position >= 0 && position < kReplyAreaSize ? bytes[position] : 0;
    }
};

// True for a speed the reply window is made for (kSlowestSupportedBaud to kFastestSupportedBaud); a
// caller refuses others.
bool IsSupportedBaud(long long baud);

// How long a device is given, as the operator set it.
struct ReplyTiming {
    // Milliseconds a device is given beyond the wire time of request and reply. 0: automatic,
    // the command's poll limit but never less than kLineAllowanceMs. A setting replaces that
    // allowance, not the wire time, so no setting makes a slow line impossible; negative counts
    // as automatic, more than kMaxReplyTimeoutMs as kMaxReplyTimeoutMs.
    int replyTimeoutMs = 0;
    // Bits of one character on the line (start, data, parity, stop); 0: the link's own, or
    // kAssumedCharacterBits when the link does not know it.
    int characterBits = 0;
};

// Milliseconds an exchange may take once its request has been handed to the link: the wire time
// of request and reply at `baud` with both silent intervals, plus what the device is given
// beyond it (see ReplyTiming), at most kMaxReplyWindowMs. A baud of 0 or less (unknown, as over
// LAN) counts as kAssumedBaud. Automatic, with the link's format unknown, a board that never
// answers costs:
//   at 2400 baud (and over LAN): 195 ms for a write of all coils, 197 ms for a read of coils,
//                                233 ms for the longest request (the register writes);
//   at 115200 baud:              83 ms for a write, 103 ms for a read.
// A board that answers ends the wait the moment its reply is complete.
int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud,
                  const ReplyTiming& timing);
int ReplyWindowMs(const Frame& request, int baud, const ReplyTiming& timing);
// The same with the link's speed and character format.
int ReplyWindowMs(const Frame& request, const ByteLink& link, const ReplyTiming& timing = {});
// Automatic timing, the character format not known.
int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud);
int ReplyWindowMs(const Frame& request, int baud);

// Milliseconds from handing `request` to the link until a device that answers within
// `allowanceMs` has sent its reply's first byte: the request's wire time, the silence before a
// reply and the allowance, at most the whole window.
int FirstByteWindowMs(const Frame& request, const ByteLink& link, int allowanceMs,
                      const ReplyTiming& timing = {});

// Microseconds `count` characters take on the wire at `baud` with `characterBits` (0: assumed);
// 0 when the speed is not known.
std::chrono::microseconds WireTime(int count, int baud, int characterBits = 0);

// Whether a line brings back what the computer sends, as many RS-485 adapters do.
enum class LineEcho { Unknown, Echoes, Quiet };

// True when no sound reply to `request` can be a copy of it, so its own bytes coming back can
// only be its echo: everything but the single writes, whose replies repeat their requests.
bool EchoTellsItself(const Frame& request);

// One reply as its bytes come in, for a caller whose own event loop does the waiting (the
// panel's exchange queue), which calls Take whenever the link has bytes and Finish when the
// reply window ends. Reads at most kMaxReadChunk and the room left at a time; once the area is
// full, further bytes are read and dropped, so a chattering line cannot keep the link readable and
// spin the wait.
class ReplyCollector {
public:
    // The wait starts now: construct it right after the request went out.
    explicit ReplyCollector(int expectedLength) : expected_(expectedLength) {
        reply_.waitStart = std::chrono::steady_clock::now();
    }
    // The reply to `request` on a line whose echo is as `echo` says. On a line that echoes, the
    // request's own bytes come first and are dropped: they are no reply. While that is not
    // known, a copy of a request that no reply can copy (EchoTellsItself) is taken for its echo
    // and the line is known to echo from then on; any other byte shows it does not.
    ReplyCollector(const Frame& request, LineEcho echo);
    // Reads everything waiting on `link` now; true once exactly the expected count is in.
    bool Take(ByteLink& link);
    bool Complete() const { return !undecided_ && reply_.count == expected_; }
    // Bytes of the reply so far (an echo not counted).
    int Count() const { return reply_.count; }
    // What the bytes so far showed of the line's echo; Unknown while they showed nothing.
    LineEcho Echo() const { return echo_; }
    // The reply as it stands, marked complete or not.
    ReplyBuffer Finish() {
        reply_.complete = reply_.count == expected_;
        return reply_;
    }

private:
    // Drops the request's echo from the front of the area, or settles whether it came.
    void SortOutEcho();

    int expected_;
    ReplyBuffer reply_;
    LineEcho echo_ = LineEcho::Quiet;
    std::array<std::uint8_t, kFrameSize> request_{};
    int requestLength_ = 0;
    // Bytes of the echo still to come on a line known to echo.
    int echoLeft_ = 0;
    // The bytes so far are the start of the request's echo, or of a reply: not yet told apart.
    bool undecided_ = false;
};

// The reply time a person is shown: from the request's last byte on the wire (the moment it was
// written plus its wire time at `baud`) to the reply's last byte reaching the computer. Empty
// when no byte came. Never negative: a line faster than its nominal speed (a pty) shows 0. At an
// unknown speed (0, over LAN) no wire time is taken off, so the gateway's line is included.
std::optional<std::chrono::microseconds> ReplyTime(std::chrono::steady_clock::time_point written,
                                                   int requestLength, int baud,
                                                   const ReplyBuffer& reply, int characterBits = 0);
// The same, counted from the start of the reply's wait.
std::optional<std::chrono::microseconds> ReplyTime(const ReplyBuffer& reply, int requestLength,
                                                   int baud, int characterBits = 0);
