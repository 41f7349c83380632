// Splits the bytes arriving on a line into request frames, as a device on an RTU line does:
// by the length each function code implies, resynchronising past bytes that cannot start a
// frame, and ending a broken frame at a silence.
#pragma once

#include "tools/relaysim/device_bus.h"

#include <chrono>
#include <optional>
#include <vector>

using SimClock = std::chrono::steady_clock;

class FrameParser {
public:
    struct Piece {
        Bytes bytes;
        bool frame = false; // a complete frame with a correct CRC; otherwise dropped bytes
    };

    explicit FrameParser(std::chrono::microseconds gap) : gap_(gap) {}

    void Feed(const std::uint8_t* data, std::size_t count, SimClock::time_point now);
    // Takes out everything decided by now: frames, and bytes that cannot belong to one.
    std::vector<Piece> Take(SimClock::time_point now);
    // When an incomplete frame will have been silent long enough to be dropped.
    std::optional<SimClock::time_point> Deadline() const;
    void Reset() { buffer_.clear(); }

private:
    std::size_t FrameLengthAt(std::size_t offset) const;

    Bytes buffer_;
    SimClock::time_point lastByte_{};
    std::chrono::microseconds gap_;
};
