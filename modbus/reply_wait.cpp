// The reply area filled as bytes come, the reply window, and the reply time.
#include "modbus/reply_wait.h"

#include "modbus/protocol.h"

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// A characterBits of 0 or below means "not known" and becomes kAssumedCharacterBits; any positive
// count is used as given.
int CharacterBitsOr(int characterBits) {
    return characterBits > 0 ? characterBits : kAssumedCharacterBits;
}

// The operator's timing, with the link's character format where the operator gave none.
ReplyTiming WithLinkFormat(ReplyTiming timing, const ByteLink& link) {
    // Only a missing setting is filled in, so an operator's positive characterBits always wins. If
    // the link reports 0 as well, CharacterBitsOr later supplies kAssumedCharacterBits.
    if (timing.characterBits <= 0)
        timing.characterBits = link.CharacterBits();
    return timing;
}

} // namespace

bool EchoTellsItself(const Frame& request) {
    return request.Function() != kWriteSingleCoil && request.Function() != kWriteSingleRegister;
}

ReplyCollector::ReplyCollector(const Frame& request, LineEcho echo)
    : ReplyCollector(request.replyLength) {
    requestLength_ = std::clamp(request.length, 0, kFrameSize);
    std::copy_n(request.bytes.begin(), requestLength_, request_.begin());
    // When the echo is unknown and the request is a single write, a copy of the request cannot be
    // told from a genuine reply. The collector therefore treats the line as quiet and keeps every
    // byte as reply.
    echo_ = echo == LineEcho::Unknown && !EchoTellsItself(request) ? LineEcho::Quiet : echo;
    if (echo_ == LineEcho::Echoes)
        echoLeft_ = requestLength_;
}

void ReplyCollector::SortOutEcho() {
    // For example, with echoLeft_ 8 and 5 bytes in, all 5 are dropped, count becomes 0 and
    // echoLeft_ 3. A later read of 10 bytes then drops 3 and keeps 7.
    if (echo_ == LineEcho::Echoes && echoLeft_ > 0) {
        // Whatever comes first while the request is on the wire is its echo, garbled or not: a
        // device answers only after the request's end.
        const int drop = std::min(echoLeft_, reply_.count);
        std::copy(reply_.bytes.begin() + drop, reply_.bytes.begin() + reply_.count,
                  reply_.bytes.begin());
        // The freed tail is zeroed so positions past count read 0, as ReplyBuffer promises.
        std::fill(reply_.bytes.begin() + reply_.count - drop, reply_.bytes.begin() + reply_.count,
                  std::uint8_t{0});
        reply_.count -= drop;
        reply_.echo += drop;
        echoLeft_ -= drop;
        return;
    }
    // Only a line of unknown echo that has received bytes still needs deciding.
    if (echo_ != LineEcho::Unknown || reply_.count == 0)
        return;
    // Only the bytes received so far are compared. A match on 4 of 8 request bytes leaves
    // undecided_ set, so Complete() stays false even if count already equals expected_.
    const int compared = std::min(reply_.count, requestLength_);
    // Any differing byte proves the line does not echo, and it stays Quiet from then on.
    if (!std::equal(request_.begin(), request_.begin() + compared, reply_.bytes.begin())) {
        echo_ = LineEcho::Quiet;
        undecided_ = false;
        return;
    }
    undecided_ = compared < requestLength_;
    if (undecided_)
        return;
    // A full copy of a request no reply can copy must be its echo. Switching to Echoes and calling
    // again takes the drop branch.
    echo_ = LineEcho::Echoes;
    echoLeft_ = requestLength_;
    SortOutEcho();
}

bool ReplyCollector::Take(ByteLink& link) {
    const int before = reply_.count;
    // The loop reads until the link has nothing left. Once the area is full, bytes go into scratch
    // and are only counted, which drains the link.
    for (;;) {
        const int room = kReplyAreaSize - reply_.count;
        if (room > 0) {
            const int want = std::min(kMaxReadChunk, room);
            const int n = link.ReadBytes(reply_.bytes.data() + reply_.count, want);
            if (n <= 0)
                break;
            // min() keeps count within the area even if the link reports more than was asked.
            reply_.count += std::min(n, want);
        } else {
            std::array<std::uint8_t, kReplyAreaSize> scratch;
            const int n = link.ReadBytes(scratch.data(), static_cast<int>(scratch.size()));
            if (n <= 0)
                break;
            reply_.dropped += n;
        }
    }
    // Bytes that were only dropped move neither lastByteAt nor the echo decision.
    if (reply_.count != before) {
        reply_.lastByteAt = Clock::now();
        SortOutEcho();
    }
    return Complete();
}

bool IsSupportedBaud(long long baud) {
    return baud >= kSlowestSupportedBaud && baud <= kFastestSupportedBaud;
}

std::chrono::microseconds WireTime(int count, int baud, int characterBits) {
    if (baud <= 0 || count <= 0)
        return std::chrono::microseconds(0);
    const long long bits = static_cast<long long>(count) * CharacterBitsOr(characterBits);
    // The result rounds up. For example, 8 characters of 11 bits at 9600 baud is 88 bits, 88000000
    // / 9600 = 9166.7, giving 9167 µs.
    return std::chrono::microseconds((bits * 1000000 + baud - 1) / baud);
}

int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud,
                  const ReplyTiming& timing) {
    const long long rate = baud > 0 ? baud : kAssumedBaud;
    // Both silences are 3.5 characters: count half characters to stay in whole numbers.
    const long long halfCharacters =
        2LL * (static_cast<long long>(std::max(0, requestLength)) + std::max(0, replyLength)) +
        static_cast<long long>(kSilencesPerExchange) * kSilenceHalfCharacters;
    // For example, a request of 8, a reply of 6 and 11-bit characters give 2·14 + 2·7 = 42 half
    // characters, which is 462 bits.
    const long long bits = halfCharacters * CharacterBitsOr(timing.characterBits);
    // The bits are half characters, so the divisor is 2·rate, rounded up. At 2400 baud, (462000 +
    // 4799) / 4800 gives 97 ms.
    const long long wireMs = (bits * 1000 + 2 * rate - 1) / (2 * rate);
    // A positive timeout replaces the allowance, capped at kMaxReplyTimeoutMs. Otherwise the poll
    // limit is used, but never below kLineAllowanceMs.
    const long long allowance = timing.replyTimeoutMs > 0
                                    ? std::min(timing.replyTimeoutMs, kMaxReplyTimeoutMs)
                                    : std::max(std::max(0, pollLimit), kLineAllowanceMs);
    return static_cast<int>(std::min<long long>(wireMs + allowance, kMaxReplyWindowMs));
}

int ReplyWindowMs(const Frame& request, int baud, const ReplyTiming& timing) {
    return ReplyWindowMs(request.pollLimit, request.length, request.replyLength, baud, timing);
}

int ReplyWindowMs(const Frame& request, const ByteLink& link, const ReplyTiming& timing) {
    return ReplyWindowMs(request, link.Baud(), WithLinkFormat(timing, link));
}

int FirstByteWindowMs(const Frame& request, const ByteLink& link, int allowanceMs,
                      const ReplyTiming& timing) {
    const ReplyTiming format = WithLinkFormat(timing, link);
    const int baud = link.Baud() > 0 ? link.Baud() : kAssumedBaud;
    // The request and the 3.5 characters of silence after it, in half characters.
    const auto wire =
        WireTime(2 * request.length + kSilenceHalfCharacters, 2 * baud, format.characterBits);
    const long long ms = (wire.count() + 999) / 1000 + std::max(0, allowanceMs);
    // The cap is the full window at the same substituted baud and format.
    return static_cast<int>(std::min<long long>(ms, ReplyWindowMs(request, baud, format)));
}

int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud) {
    return ReplyWindowMs(pollLimit, requestLength, replyLength, baud, ReplyTiming{});
}

int ReplyWindowMs(const Frame& request, int baud) {
    return ReplyWindowMs(request, baud, ReplyTiming{});
}

std::optional<std::chrono::microseconds> ReplyTime(Clock::time_point written, int requestLength,
                                                   int baud, const ReplyBuffer& reply,
                                                   int characterBits) {
    // lastByteAt still at its default means no byte was ever timed.
    if (reply.count == 0 || reply.lastByteAt == Clock::time_point{})
        return std::nullopt;
    // At baud 0 WireTime gives 0, so the gateway's own line time stays in the result.
    const Clock::time_point requestEnd = written + WireTime(requestLength, baud, characterBits);
    const auto time =
        std::chrono::duration_cast<std::chrono::microseconds>(reply.lastByteAt - requestEnd);
    return std::max(time, std::chrono::microseconds(0));
}

std::optional<std::chrono::microseconds> ReplyTime(const ReplyBuffer& reply, int requestLength,
                                                   int baud, int characterBits) {
    return ReplyTime(reply.waitStart, requestLength, baud, reply, characterBits);
}
