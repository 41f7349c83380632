// The reply wait: poll the link until the expected count is in or the reply window has passed.
#include "modbus/reply_wait.h"

#include <algorithm>
#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds left until the deadline, rounded up so a wait never spins on a zero timeout.
int MsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0)
        return 0;
    return static_cast<int>((left.count() + 999) / 1000);
}

} // namespace

bool ReplyCollector::Take(ByteLink& link) {
    for (;;) {
        const int room = kReplyAreaSize - reply_.count;
        if (room > 0) {
            const int want = std::min(kMaxReadChunk, room);
            const int n = link.ReadBytes(reply_.bytes.data() + reply_.count, want);
            if (n <= 0)
                break;
            reply_.count += std::min(n, want);
        } else {
            std::array<std::uint8_t, kReplyAreaSize> scratch;
            const int n = link.ReadBytes(scratch.data(), static_cast<int>(scratch.size()));
            if (n <= 0)
                break;
            reply_.dropped += n;
        }
    }
    return Complete();
}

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
    ReplyCollector collector(expectedLength);
    const int windowMs = ReplyWindowMs(pollLimit, requestLength, expectedLength, link.Baud());
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(windowMs);
    while (!collector.Complete()) {
        const int left = MsLeft(deadline);
        if (left == 0) {
            // The idle work may have run past the moment the reply came in: take what is there.
            if (idle && link.WaitReadable(0))
                collector.Take(link);
            break;
        }
        if (!link.WaitReadable(idle ? std::min(left, kIdleSliceMs) : left)) {
            if (!link.IsUp())
                break;
            if (idle)
                idle();
            continue;
        }
        collector.Take(link);
        // A hung-up link stays readable with nothing to read: stop rather than spin.
        if (!link.IsUp())
            break;
        if (idle && !collector.Complete())
            idle();
    }
    return collector.Finish();
}

ReplyBuffer AwaitReply(ByteLink& link, const Frame& request, const std::function<void()>& idle) {
    return AwaitReply(link, request.replyLength, request.pollLimit, request.length, idle);
}
