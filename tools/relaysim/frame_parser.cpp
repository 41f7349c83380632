// Request framing by function code, with resynchronisation on a CRC that does not fit.
#include "tools/relaysim/frame_parser.h"

#include "modbus/crc.h"
#include "modbus/protocol.h"

namespace {

// More than any request of this line needs; a longer run of bytes without a frame is noise.
constexpr std::size_t kMaxBuffer = 512;
// A function code we do not know gives no length; its frame is the shortest run that ends in
// a fitting CRC, up to this many bytes.
constexpr std::size_t kMaxUnknownFrame = 32;
constexpr std::size_t kMinFrame = 4;

bool CrcFits(const std::uint8_t* p, std::size_t length) {
    return CrcOk(p, static_cast<int>(length));
}

} // namespace

void FrameParser::Feed(const std::uint8_t* data, std::size_t count, SimClock::time_point now) {
    if (count == 0)
        return;
    buffer_.insert(buffer_.end(), data, data + count);
    lastByte_ = now;
}

std::size_t FrameParser::FrameLengthAt(std::size_t offset) const {
    const std::size_t avail = buffer_.size() - offset;
    const std::uint8_t* p = buffer_.data() + offset;
    if (avail < kMinFrame)
        return 0;
    std::size_t length = 0;
    switch (p[1]) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
    case kWriteSingleCoil:
    case kWriteSingleRegister:
        length = 8;
        break;
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        if (avail < 7)
            return 0;
        length = 9 + static_cast<std::size_t>(p[6]);
        break;
    default:
        for (std::size_t n = kMinFrame; n <= avail && n <= kMaxUnknownFrame; ++n)
            if (CrcFits(p, n))
                return n;
        return 0;
    }
    return avail >= length && CrcFits(p, length) ? length : 0;
}

std::vector<FrameParser::Piece> FrameParser::Take(SimClock::time_point now) {
    std::vector<Piece> pieces;
    while (!buffer_.empty()) {
        if (std::size_t length = FrameLengthAt(0)) {
            pieces.push_back({Bytes(buffer_.begin(), buffer_.begin() + length), true});
            buffer_.erase(buffer_.begin(), buffer_.begin() + length);
            continue;
        }
        // A frame further on means the bytes before it were noise or a broken request.
        std::size_t next = 0;
        for (std::size_t offset = 1; offset + kMinFrame <= buffer_.size() && next == 0; ++offset)
            if (FrameLengthAt(offset))
                next = offset;
        if (next) {
            pieces.push_back({Bytes(buffer_.begin(), buffer_.begin() + next), false});
            buffer_.erase(buffer_.begin(), buffer_.begin() + next);
            continue;
        }
        if (now - lastByte_ >= gap_ || buffer_.size() > kMaxBuffer) {
            pieces.push_back({buffer_, false});
            buffer_.clear();
        }
        break;
    }
    return pieces;
}

std::optional<SimClock::time_point> FrameParser::Deadline() const {
    if (buffer_.empty())
        return std::nullopt;
    return lastByte_ + gap_;
}
