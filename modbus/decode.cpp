// Frames in words, for the traffic view and the log.
#include "modbus/decode.h"

#include "link/line_speed.h"

#include "modbus/crc.h"
#include "modbus/protocol.h"
#include "modbus/replies.h"

#include <cstdio>

namespace {

constexpr int kCrcLength = 2;
// Address, function, start (2), quantity or value (2), CRC: the shortest request and the reply
// of every write.
constexpr int kFixedFrameLength = 8;
// Address, function, byte count: the header of a read's reply.
constexpr int kReadReplyHeader = 3;

// Reads a big-endian word: the byte at `at` is the high one, so bytes 00 08 give 8. The caller
// must make sure `at + 1` lies inside the frame.
std::uint16_t Word(const std::uint8_t* bytes, int at) {
    return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}

// A byte never needs more than two hex digits, so the four-character buffer always holds the
// digits and the terminator without cutting anything off.
std::string Hex2(std::uint8_t value) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string ExceptionText(std::uint8_t code) {
    return "exception " + Hex2(code) + " (" + ExceptionName(code) + ")";
}

bool IsRelayFunction(std::uint8_t function) {
    return function == kReadCoils || function == kReadDiscreteInputs ||
           function == kWriteSingleCoil || function == kWriteMultipleCoils;
}

// Who a frame is about: a relay board, the temperature sensor, or just a bus address (the
// address and speed registers, which any device on the line may answer).
std::string Subject(const Frame& request, std::uint8_t address) {
    // The exception flag is masked off so that a function code carrying it is still sorted by its
    // base function.
    const std::uint8_t function = request.Function() & ~kExceptionFlag;
    const std::string number = std::to_string(address);
    if (IsRelayFunction(function))
        return "board " + number;
    // A register read that starts at the first temperature register marks the sensor. The length
    // check keeps Word from reading a start field that a short frame does not have.
    if (function == kReadHoldingRegisters && request.length >= kFixedFrameLength &&
        Word(request.Data(), 2) == kFirstTemperatureRegister)
        return "sensor " + number;
    // The address and speed registers, and any function not known here, fall through to a bare
    // address.
    return "address " + number;
}

// Coil or input 0 first, as the window lays the channels out from left to right.
std::string Bits(const std::uint8_t* bytes, int byteCount, int quantity) {
    std::string bits;
    // The loop stops at `quantity` or when the bits of `byteCount` bytes run out, whichever comes
    // first. For example, byte 0x0D with quantity 8 gives "10110000".
    for (int i = 0; i < quantity && i / 8 < byteCount; ++i)
        bits += (bytes[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    return bits;
}

std::string Temperature(std::int16_t raw) {
    return FormatTwoDecimals(ScaleHundredths(raw), ".");
}

std::string RequestAction(const Frame& request) {
    const std::uint8_t* b = request.Data();
    const std::uint8_t function = request.Function();
    // A frame shorter than the fixed length has no start or quantity field, so only its function
    // is named.
    if (request.length < kFixedFrameLength)
        return "function " + Hex2(function);
    const int start = Word(b, 2);
    const int field = Word(b, 4); // quantity, or a single write's value
    const auto from = [&](const char* what) {
        return std::to_string(field) + " " + what + " from " + std::to_string(start);
    };
    switch (function) {
    case kReadCoils:
        // The whole board (eight from 0) gets the short wording. Anything else is spelled out, so
        // start 5 with quantity 2 gives "read 2 coils from 5".
        return start == 0 && field == 8 ? "read coils" : "read " + from("coils");
    case kReadDiscreteInputs:
        return start == 0 && field == 8 ? "read inputs" : "read " + from("inputs");
    case kReadHoldingRegisters:
        if (start == kAddressRegister && field == 1)
            return "read bus address";
        if (start == kFirstTemperatureRegister && field == 2)
            return "read temperatures";
        return "read " + from("registers");
    case kWriteSingleCoil:
        // Only FF00 and 0000 read as on and off. Any other value is shown raw as bytes 4 and 5.
        if (field == 0xFF00 || field == 0x0000)
            return "switch coil " + std::to_string(start) + (field ? " on" : " off");
        return "write coil " + std::to_string(start) + " value " + Hex2(b[4]) + Hex2(b[5]);
    case kWriteMultipleCoils:
        // The all-coils form is eight coils from 0 in one data byte that is all ones or all zeros.
        // A length of 10 makes sure b[7] exists.
        if (request.length >= 10 && start == 0 && field == 8 && b[6] == 1 &&
            (b[7] == 0xFF || b[7] == 0x00))
            return b[7] ? "switch all coils on" : "switch all coils off";
        // b[6] is the byte count, so the frame must reach past byte 6 + b[6] before Bits reads it.
        // With one data byte, that means at least 9 bytes.
        if (request.length > 7 + b[6])
            return "write coils " + Bits(b + 7, b[6], field);
        return "write " + from("coils");
    case kWriteMultipleRegisters:
        // The value of a single-register write sits at bytes 7 and 8, after the byte count at 6.
        // With the CRC, that makes 11 bytes.
        if (field == 1 && request.length >= 11) {
            const int value = Word(b, 7);
            if (start == kAddressRegister)
                return "set bus address " + std::to_string(value);
            if (start == kBaudCodeRegister) {
                // A 0 from BoardSpeedBaud means the code has no known baud rate, so only the code
                // is shown.
                if (const int baud = BoardSpeedBaud(value); baud != 0)
                    return "set speed " + std::to_string(baud) + " (code " +
                           std::to_string(value) + ")";
                return "set speed code " + std::to_string(value);
            }
            return "write register " + std::to_string(start) + " = " + std::to_string(value);
        }
        return "write " + from("registers");
    default:
        return "function " + Hex2(function);
    }
}

// The length the reply's own header announces; 0 when the function is not one we read.
int AnnouncedLength(const std::uint8_t* reply, int count) {
    // Below three bytes, even the byte count is not there yet.
    if (count < kReadReplyHeader)
        return 0;
    const std::uint8_t function = reply[1];
    // An exception reply has one fixed length, whatever function raised it.
    if (function & kExceptionFlag)
        return kExceptionReplyLength;
    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs:
    case kReadHoldingRegisters:
    case kReadInputRegisters:
        // A read reply is the header, the data bytes it counts, and the CRC. A one-byte coil read
        // gives 3 + 1 + 2 = 6.
        return kReadReplyHeader + reply[2] + kCrcLength;
    case kWriteSingleCoil:
    case kWriteSingleRegister:
    case kWriteMultipleCoils:
    case kWriteMultipleRegisters:
        // Every write listed here is answered with an 8-byte frame.
        return kFixedFrameLength;
    default:
        return 0;
    }
}

std::string ReplyContent(const Frame& request, const std::uint8_t* r) {
    const std::uint8_t function = r[1];
    if (function & kExceptionFlag)
        return ExceptionText(r[2]);
    // How many bits to show comes from the request. A request too short to say falls back to a
    // full board of 8.
    const int quantity = request.length >= kFixedFrameLength ? Word(request.Data(), 4) : 8;
    const int byteCount = r[2];
    switch (function) {
    case kReadCoils:
        return "coils " + Bits(r + 3, byteCount, quantity);
    case kReadDiscreteInputs:
        return "inputs " + Bits(r + 3, byteCount, quantity);
    case kReadHoldingRegisters:
    case kReadInputRegisters: {
        // The start register is taken from the request only when the function matches and the
        // request holds it. Otherwise -1 matches no known register, and the plain register list
        // follows.
        const bool fromRequest = request.Function() == function && request.length >= 8;
        const int start = fromRequest ? Word(request.Data(), 2) : -1;
        // Two registers from the first temperature register are the sensor's two readings. Each is
        // taken as a signed 16-bit value before scaling.
        if (start == kFirstTemperatureRegister && byteCount == 4)
            return Temperature(static_cast<std::int16_t>(Word(r, 3))) + " / " +
                   Temperature(static_cast<std::int16_t>(Word(r, 5)));
        if (start == kAddressRegister && byteCount == 2)
            return "bus address " + std::to_string(r[4]);
        std::string text = "registers";
        // Bytes are paired into words. With an odd count, the last byte is left out.
        for (int i = 0; i + 1 < byteCount; i += 2)
            text += " " + std::to_string(Word(r, 3 + i));
        return text;
    }
    case kWriteSingleCoil: {
        const int value = Word(r, 4);
        if (value == 0xFF00 || value == 0x0000)
            return "coil " + std::to_string(Word(r, 2)) + (value ? " on" : " off");
        return "coil " + std::to_string(Word(r, 2)) + " value " + Hex2(r[4]) + Hex2(r[5]);
    }
    case kWriteSingleRegister:
        return "register " + std::to_string(Word(r, 2)) + " = " + std::to_string(Word(r, 4));
    case kWriteMultipleCoils:
        return "wrote " + std::to_string(Word(r, 4)) + " coils from " + std::to_string(Word(r, 2));
    case kWriteMultipleRegisters: {
        const int start = Word(r, 2);
        if (start == kAddressRegister && Word(r, 4) == 1)
            return "bus address written";
        if (start == kBaudCodeRegister && Word(r, 4) == 1)
            return "speed code written";
        return "wrote " + std::to_string(Word(r, 4)) + " registers from " + std::to_string(start);
    }
    default:
        // An empty content makes DescribeReply return nothing, leaving the verdict to explain.
        return {};
    }
}

} // namespace

std::string DescribeRequest(const Frame& request) {
    if (request.length < 2)
        return {};
    return Subject(request, request.Address()) + ": " + RequestAction(request);
}

std::string DescribeReply(const Frame& request, const std::uint8_t* reply, int count) {
    // The first frame the bytes hold, when it is sound: a reply with one byte too many still
    // says what the device meant.
    const int length = AnnouncedLength(reply, count);
    // A header that promises more than arrived is rejected. Bytes beyond the announced length are
    // ignored, so 7 bytes holding a sound 6-byte frame still decode.
    if (length == 0 || length > count || !CrcOk(reply, length))
        return {};
    const std::string content = ReplyContent(request, reply);
    if (content.empty())
        return {};
    // The subject takes the reply's own address byte, because a device may answer under its own
    // address. A read sent to address 0 and answered by device 5 reads "address 5: …".
    return Subject(request, reply[0]) + ": " + content;
}

std::string DescribeReply(const Frame& request, const ReplyBuffer& reply) {
    return DescribeReply(request, reply.Data(), reply.count);
}

std::string Verdict(const Outcome& outcome) {
    switch (outcome.reason) {
    // A short reply is called "incomplete" here, in place of its ReasonName.
    case Reason::ShortReply:
        return "incomplete";
    case Reason::Exception:
        return ExceptionText(outcome.exceptionCode);
    default:
        return ReasonName(outcome.reason);
    }
}

std::string HexBytes(const std::uint8_t* bytes, int count) {
    // Each byte is split into nibbles and looked up, so 0x7C gives "7C". Three characters per byte
    // cover two digits and a separator. A count of zero or less yields an empty string.
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(static_cast<std::size_t>(count > 0 ? count * 3 : 0));
    for (int i = 0; i < count; ++i) {
        if (i > 0)
            text += ' ';
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

const char* DirectionName(Direction direction) {
    return direction == Direction::Sent ? "sent" : "received";
}

TrafficRow RequestRow(const Frame& request) {
    TrafficRow row;
    row.direction = Direction::Sent;
    row.bytes.assign(request.bytes.begin(), request.bytes.begin() + request.length);
    row.meaning = DescribeRequest(request);
    return row;
}

TrafficRow ReplyRow(const Frame& request, const ReplyBuffer& reply, const Outcome& outcome) {
    // With no link, nothing was received, so the row stays a sent row that carries the reason.
    if (outcome.reason == Reason::NoLink) {
        // Nothing went out: the request is shown with the reason it stayed here.
        TrafficRow row = RequestRow(request);
        row.verdict = Verdict(outcome);
        return row;
    }
    TrafficRow row;
    row.direction = Direction::Received;
    // Exactly the `count` bytes collected are shown, including any echo of the request.
    row.bytes.assign(reply.bytes.begin(), reply.bytes.begin() + reply.count);
    row.meaning = DescribeReply(request, reply);
    // The line's echo of the request is no reply: say it came and was put aside.
    if (reply.echo > 0)
        row.meaning = (row.meaning.empty() ? std::string() : row.meaning + "; ") +
                      "the request's echo (" + std::to_string(reply.echo) + " bytes) dropped";
    row.verdict = Verdict(outcome);
    row.replyTimeUs = reply.replyTimeUs;
    return row;
}

// Stray bytes get no meaning, since there is no request to read them against.
TrafficRow StrayRow(const std::uint8_t* bytes, int count) {
    TrafficRow row;
    row.direction = Direction::Received;
    row.bytes.assign(bytes, bytes + count);
    row.verdict = kStrayVerdict;
    return row;
}
