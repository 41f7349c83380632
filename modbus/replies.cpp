// Reply checks and decoders, and the temperature values' scaling and texts.
#include "modbus/replies.h"

#include "modbus/crc.h"

#include <charconv>
#include <cstring>

namespace {

// Scales the raw hundredths and asks the value's own predicate whether to show it. If not, the
// prefix is followed by "N/A". Prefix "Tint=" with raw 2345 gives "Tint=23.45°C".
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

Reason CheckReply(const ReplyBuffer& reply, int expectedLength, std::uint8_t function,
                  std::optional<std::uint8_t> address) {
    // The exception test runs before the length tests; otherwise a 5-byte exception would be
    // reported as ShortReply. It needs the flagged function, a sound CRC and, when given, the
    // right address. A Read Coils request expecting 6 bytes that gets 5 bytes carrying 0x81 yields
    // Exception.
    if (reply.count == 0)
        return Reason::NoReply;
    if (reply.count == kExceptionReplyLength && expectedLength != kExceptionReplyLength &&
        reply.bytes[1] == (function | kExceptionFlag) &&
        CrcOk(reply.Data(), kExceptionReplyLength) && (!address || reply.bytes[0] == *address))
        return Reason::Exception;
    if (reply.count < expectedLength)
        return Reason::ShortReply;
    if (reply.count > expectedLength)
        return Reason::LongReply;
    // The CRC is tested only once the count equals the expected length, over all of it.
    if (!CrcOk(reply.Data(), reply.count))
        return Reason::BadCrc;
    if (reply.bytes[1] != function)
        return Reason::WrongFunction;
    if (address && reply.bytes[0] != *address)
        return Reason::WrongAddress;
    return Reason::Ok;
}

Reason CheckReply(const ReplyBuffer& reply, const Frame& request, bool checkAddress) {
    return CheckReply(reply, request.replyLength, request.Function(),
                      checkAddress ? std::optional<std::uint8_t>(request.Address()) : std::nullopt);
}

bool EchoMatches(const ReplyBuffer& reply, const std::uint8_t* expected, int n) {
    // Bounds n to the reply area but ignores how many bytes arrived. CheckEcho tests the count
    // first.
    if (n < 0 || n > kReplyAreaSize)
        return false;
    return std::memcmp(reply.Data(), expected, static_cast<std::size_t>(n)) == 0;
}

bool EchoMatches(const ReplyBuffer& reply, const Frame& expected) {
    return EchoMatches(reply, expected.Data(), expected.length);
}

Reason CheckEcho(const ReplyBuffer& reply, const Frame& echo, bool anyAddress) {
    bool matches = reply.count >= echo.length && EchoMatches(reply, echo);
    if (anyAddress && !matches && reply.count >= echo.length) {
        // Under another address the CRC differs too: compare what lies between, and let the
        // reply's own CRC vouch for it.
        constexpr int kCrcLength = 2;
        // Compares everything but the address and the two CRC bytes. For an 8-byte echo that is
        // bytes 1 to 5. The reply's CRC over the same 8 bytes then has to hold on its own.
        matches = std::memcmp(reply.Data() + 1, echo.Data() + 1,
                              static_cast<std::size_t>(echo.length - 1 - kCrcLength)) == 0 &&
                  CrcOk(reply.Data(), echo.length);
    }
    if (matches)
        return Reason::Ok;
    // When the bytes differ, CheckReply names the fault. A reply sound in every field, or merely
    // longer than the echo, is reported as EchoMismatch instead.
    const Reason fault =
        CheckReply(reply, echo.length, echo.Function(),
                   anyAddress ? std::nullopt : std::optional<std::uint8_t>(echo.Address()));
    // Every field checked sound, and still not the echo: the device confirmed something else.
    return fault == Reason::Ok || fault == Reason::LongReply ? Reason::EchoMismatch : fault;
}

// A read reply runs address, function, byte count, data, so position 3 is the first data byte,
// coils or inputs 0 to 7.
std::uint8_t CoilsOrInputsByte(const ReplyBuffer& reply) {
    return reply.At(3);
}

std::uint8_t AddressLowByte(const ReplyBuffer& reply) {
    return reply.At(4);
}

// Each value is two bytes, high first, read as signed: 0xFF 0xFB gives -5, shown as -0.05.
Temperatures DecodeTemperatures(const ReplyBuffer& reply) {
    const auto word = [&reply](int high) {
        return static_cast<std::int16_t>(
            static_cast<std::uint16_t>((reply.At(high) << 8) | reply.At(high + 1)));
    };
    return Temperatures{word(3), word(5)};
}

float ScaleHundredths(std::int16_t raw) {
    // Every int16 converts to float exactly, so only the multiplication and the final rounding
    // change the value. Raw 2345 becomes the float nearest 23.45.
    const float value = raw;
    const long double product = static_cast<long double>(value) * 0.01L;
    return static_cast<float>(product);
}

bool FirstTemperatureShown(float degrees) {
    // The raw range spans -327.68 to 327.67, so values below -200 show as N/A, while -200.00 is
    // still shown.
    return degrees >= kFirstTemperatureMin;
}

bool SecondTemperatureShown(float degrees) {
    // 200.00 is still shown; 200.01 and above give N/A.
    return !(degrees > kSecondTemperatureMax);
}

std::string FormatTwoDecimals(float value, std::string_view decimalSeparator) {
    // to_chars ignores the C locale, so a process-wide setlocale cannot swap the separator.
    char digits[64];
    // Fixed format with two decimals: -0.05 prints "-0.05". The largest float needs about 42
    // characters, within the 64 here.
    const auto result =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
    std::string text(digits, result.ptr);
    const std::size_t point = text.find('.');
    // Only the first '.' is swapped, so a "," separator turns 23.45 into "23,45".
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
