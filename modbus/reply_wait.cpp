// The reply wait: poll the link until the expected count is in or the reply window has passed.
#include "modbus/reply_wait.h"

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Reads everything waiting now. Once the area is full, further bytes are read into a scratch
// buffer and dropped, so a chattering line cannot keep the link readable and spin the wait.
int Drain(ByteLink& link, ReplyBuffer& reply) {
    int got = 0;
    for (;;) {
        const int room = kReplyAreaSize - reply.count;
        int n = 0;
        if (room > 0) {
            const int want = std::min(kMaxReadChunk, room);
            n = link.ReadBytes(reply.bytes.data() + reply.count, want);
            if (n <= 0)
                break;
            n = std::min(n, want);
            reply.count += n;
        } else {
            std::array<std::uint8_t, kReplyAreaSize> scratch;
            n = link.ReadBytes(scratch.data(), static_cast<int>(scratch.size()));
            if (n <= 0)
                break;
            reply.dropped += n;
        }
        got += n;
    }
    return got;
}

// Whole milliseconds left until the deadline, rounded up so a wait never spins on a zero timeout.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>((left.count() + 999) / 1000);
}

} // namespace

int ReplyWindowMs(int pollLimit, int requestLength, int replyLength, int baud) {
    const long long rate = baud > 0 ? baud : kAssumedBaud;
    const long long bits =
        static_cast<long long>(std::max(0, requestLength) + std::max(0, replyLength)) *
            kBitsPerCharacter +
        static_cast<long long>(kSilencesPerExchange) * kSilenceBits;
    const long long wireMs = (bits * 1000 + rate - 1) / rate;
    return std::max(0, pollLimit) + static_cast<int>(wireMs);
}

int ReplyWindowMs(const Frame& request, int baud) {
    return ReplyWindowMs(request.pollLimit, request.length, request.replyLength, baud);
}

ReplyBuffer AwaitReply(ByteLink& link, int expectedLength, int pollLimit, int requestLength,
                       const std::function<void()>& idle) {
    ReplyBuffer reply;
    const int windowMs = ReplyWindowMs(pollLimit, requestLength, expectedLength, link.Baud());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    while (reply.count != expectedLength) {
        const int left = MsLeft(deadline);
        if (left == 0) {
            // The idle work may have run past the moment the reply came in: take what is there.
            if (idle && link.WaitReadable(0))
                Drain(link, reply);
            break;
        }
        if (!link.WaitReadable(idle ? std::min(left, kIdleSliceMs) : left)) {
            if (!link.IsUp())
                break;
            if (idle)
                idle();
            continue;
        }
        Drain(link, reply);
        // A hung-up link stays readable with nothing to read: stop rather than spin.
        if (!link.IsUp())
            break;
        if (idle && reply.count != expectedLength)
            idle();
    }
    reply.complete = reply.count == expectedLength;
    return reply;
}

ReplyBuffer AwaitReply(ByteLink& link, const Frame& request, const std::function<void()>& idle) {
    return AwaitReply(link, request.replyLength, request.pollLimit, request.length, idle);
}
