// Reply checks and decoders, and the temperature values' scaling and texts.
#include "modbus/replies.h"

#include "modbus/crc.h"

#include <charconv>
#include <cstring>

namespace {

// An exception reply: address, function | 0x80, exception code, CRC.
constexpr int kExceptionReplyLength = 5;

std::string TemperatureText(std::string_view prefix, std::int16_t raw, bool (*shown)(float),
                            std::string_view decimalSeparator) {
    const float degrees = ScaleHundredths(raw);
    std::string text(prefix);
    if (!shown(degrees))
        return text.append("N/A");
    text.append(FormatTwoDecimals(degrees, decimalSeparator));
    return text.append(kDegreesCelsius);
}

} // namespace

const char* ReplyFaultName(ReplyFault fault) {
    switch (fault) {
    case ReplyFault::None:
        return "sound";
    case ReplyFault::NoReply:
        return "no reply";
    case ReplyFault::Short:
        return "short reply";
    case ReplyFault::Long:
        return "long reply";
    case ReplyFault::BadCrc:
        return "bad CRC";
    case ReplyFault::WrongFunction:
        return "wrong function code";
    case ReplyFault::WrongAddress:
        return "wrong address";
    case ReplyFault::Exception:
        return "exception reply";
    }
    return "unknown";
}

bool FrameCrcOk(const std::uint8_t* data, int length) {
    if (length < 3)
        return false;
    const std::uint16_t crc = ModbusCrc(data, 0, static_cast<std::uint16_t>(length - 2));
    return data[length - 2] == (crc & 0xFF) && data[length - 1] == (crc >> 8);
}

ReplyFault CheckReply(const ReplyBuffer& reply, int expectedLength, std::uint8_t function,
                      std::optional<std::uint8_t> address) {
    if (reply.count == 0)
        return ReplyFault::NoReply;
    if (reply.count == kExceptionReplyLength && expectedLength != kExceptionReplyLength &&
        reply.bytes[1] == (function | kExceptionFlag) &&
        FrameCrcOk(reply.Data(), kExceptionReplyLength) && (!address || reply.bytes[0] == *address))
        return ReplyFault::Exception;
    if (reply.count < expectedLength)
        return ReplyFault::Short;
    if (reply.count > expectedLength)
        return ReplyFault::Long;
    if (!FrameCrcOk(reply.Data(), reply.count))
        return ReplyFault::BadCrc;
    if (reply.bytes[1] != function)
        return ReplyFault::WrongFunction;
    if (address && reply.bytes[0] != *address)
        return ReplyFault::WrongAddress;
    return ReplyFault::None;
}

ReplyFault CheckReply(const ReplyBuffer& reply, const Frame& request, bool checkAddress) {
    return CheckReply(reply, request.replyLength, request.Function(),
                      checkAddress ? std::optional<std::uint8_t>(request.Address()) : std::nullopt);
}

bool EchoMatches(const ReplyBuffer& reply, const std::uint8_t* expected, int n) {
    if (n < 0 || n > kReplyAreaSize)
        return false;
    return std::memcmp(reply.Data(), expected, static_cast<std::size_t>(n)) == 0;
}

bool EchoMatches(const ReplyBuffer& reply, const Frame& expected) {
    return EchoMatches(reply, expected.Data(), expected.length);
}

std::uint8_t CoilsOrInputsByte(const ReplyBuffer& reply) {
    return reply.At(3);
}

std::uint8_t AddressLowByte(const ReplyBuffer& reply) {
    return reply.At(4);
}

bool BitOn(std::uint8_t bits, int k) {
    return k >= 0 && k < 8 && ((bits >> k) & 1u) != 0;
}

Temperatures DecodeTemperatures(const ReplyBuffer& reply) {
    const auto word = [&reply](int high) {
        return static_cast<std::int16_t>(
            static_cast<std::uint16_t>((reply.At(high) << 8) | reply.At(high + 1)));
    };
    return Temperatures{word(3), word(5)};
}

float ScaleHundredths(std::int16_t raw) {
    const float value = raw;
    const long double product = static_cast<long double>(value) * 0.01L;
    return static_cast<float>(product);
}

bool FirstTemperatureShown(float degrees) {
    return degrees >= kFirstTemperatureMin;
}

bool SecondTemperatureShown(float degrees) {
    return !(degrees > kSecondTemperatureMax);
}

std::string FormatTwoDecimals(float value, std::string_view decimalSeparator) {
    // to_chars ignores the C locale, so a process-wide setlocale cannot swap the separator.
    char digits[64];
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    std::string text(digits, result.ptr);
    const std::size_t point = text.find('.');
    if (point != std::string::npos)
        text.replace(point, 1, decimalSeparator);
    return text;
}

std::string FirstTemperatureText(std::int16_t raw, std::string_view decimalSeparator) {
    return TemperatureText("Tint=", raw, FirstTemperatureShown, decimalSeparator);
}

std::string SecondTemperatureText(std::int16_t raw, std::string_view decimalSeparator) {
    return TemperatureText("Text=", raw, SecondTemperatureShown, decimalSeparator);
}
