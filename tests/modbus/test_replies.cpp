/*
 * Checks how RTU replies are judged, decoded and shown as text. ReplyOf fills a ReplyBuffer byte
 * by byte and WithCrc seals a body with ModbusCrc, so each test builds exactly the reply it needs.
 * CheckReply names one Reason from the buffer against an expected length, function and optional
 * address, or against a request Frame. EchoMatches confirms writes by comparing leading bytes. The
 * decoders read fixed positions, and the temperature text functions turn signed hundredths into
 * label text, showing N/A beyond each label's limit.
 */
#include "modbus/board.h"
#include "modbus/crc.h"
#include "modbus/frames.h"
#include "modbus/replies.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies each byte into reply.bytes and advances count. The bytes must fit the reply area, and
// every other field keeps its default.
ReplyBuffer ReplyOf(const Bytes& bytes) {
    ReplyBuffer reply;
    for (std::uint8_t b : bytes)
        reply.bytes[reply.count++] = b;
    return reply;
}

// Appends the CRC low byte first, then the high byte, the order an RTU frame carries it in; the
// CRC covers every byte of the body from position 0.
Bytes WithCrc(Bytes bytes) {
    const std::uint16_t crc = ModbusCrc(bytes.data(), 0, static_cast<std::uint16_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// An empty address means the reply may come from any address; expectedLength counts the CRC.
struct CheckCase {
    const char* name;
    Bytes reply;
    int expectedLength;
    std::uint8_t function;
    std::optional<std::uint8_t> address;
    Reason fault;
};

class CheckReplyTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckReplyTest, NamesTheFault) {
    const CheckCase& c = GetParam();
    // On failure the check runs again so the message names the Reason actually returned, not just
    // the expected one.
    EXPECT_EQ(CheckReply(ReplyOf(c.reply), c.expectedLength, c.function, c.address), c.fault)
        << ReasonName(CheckReply(ReplyOf(c.reply), c.expectedLength, c.function, c.address));
}

// The exception case passes with 5 bytes against an expected 6 because 0x81 is the read function
// 0x01 with its top bit set, from the expected address 2. The same frame from address 3 is not
// taken as an exception and only counts as ShortReply. bad_crc differs from coils_sound only in
// its last byte. A seventh byte gives LongReply, and no bytes give NoReply.
INSTANTIATE_TEST_SUITE_P(
    Replies, CheckReplyTest,
    ::testing::Values(
        CheckCase{"coils_sound", {0x02, 0x01, 0x01, 0x05, 0x91, 0xCF}, 6, 0x01, 2, Reason::Ok},
        CheckCase{"address_read_sound_any_address",
                  {0x0A, 0x03, 0x02, 0x00, 0x0A, 0x9D, 0x82},
                  7,
                  0x03,
                  std::nullopt,
                  Reason::Ok},
        CheckCase{"temperatures_sound",
                  {0x01, 0x03, 0x04, 0x09, 0x29, 0x00, 0x00, 0x28, 0x67},
                  9,
                  0x03,
                  std::nullopt,
                  Reason::Ok},
        CheckCase{"exception", WithCrc({0x02, 0x81, 0x02}), 6, 0x01, 2, Reason::Exception},
        CheckCase{"exception_from_another_device_is_just_short", WithCrc({0x03, 0x81, 0x02}), 6,
                  0x01, 2, Reason::ShortReply},
        CheckCase{"bad_crc", {0x02, 0x01, 0x01, 0x05, 0x91, 0xCE}, 6, 0x01, 2, Reason::BadCrc},
        CheckCase{"wrong_function", WithCrc({0x02, 0x02, 0x01, 0x05}), 6, 0x01, 2,
                  Reason::WrongFunction},
        CheckCase{"wrong_address", WithCrc({0x03, 0x01, 0x01, 0x05}), 6, 0x01, 2,
                  Reason::WrongAddress},
        CheckCase{"short", {0x02, 0x01, 0x01, 0x05, 0x91}, 6, 0x01, 2, Reason::ShortReply},
        CheckCase{
            "long", {0x02, 0x01, 0x01, 0x05, 0x91, 0xCF, 0x00}, 6, 0x01, 2, Reason::LongReply},
        CheckCase{"nothing", {}, 6, 0x01, 2, Reason::NoReply}),
    [](const auto& info) { return std::string(info.param.name); });

// This overload takes length, function and address from the request. Passing false skips the
// address check, so a reply from 2 passes against a request to 3.
TEST(CheckReply, AgainstTheRequestUsesItsLengthFunctionAndAddress) {
    const Frame request = ReadCoilsFrame(2);
    const ReplyBuffer sound = ReplyOf({0x02, 0x01, 0x01, 0x05, 0x91, 0xCF});
    EXPECT_EQ(CheckReply(sound, request, true), Reason::Ok);
    EXPECT_EQ(CheckReply(sound, ReadCoilsFrame(3), true), Reason::WrongAddress);
    EXPECT_EQ(CheckReply(sound, ReadCoilsFrame(3), false), Reason::Ok);
    EXPECT_EQ(CheckReply(sound, ReadInputsFrame(2), true), Reason::WrongFunction);
}

// A single coil write is confirmed when the reply repeats its request; a value of 0000 in place of
// FF00 fails.
TEST(EchoMatches, ComparesTheFirstBytes) {
    const Frame coil = WriteCoilFrame(1, 3, true);
    EXPECT_TRUE(EchoMatches(ReplyOf({0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A}), coil));
    EXPECT_FALSE(EchoMatches(ReplyOf({0x01, 0x05, 0x00, 0x03, 0x00, 0x00, 0x7C, 0x3A}), coil));
    // An exception reply or nothing at all never confirms a write.
    EXPECT_FALSE(EchoMatches(ReplyOf(WithCrc({0x01, 0x85, 0x02})), coil));
    EXPECT_FALSE(EchoMatches(ReplyOf({}), coil));

    // WriteMultipleEcho turns the request into the reply a write of several coils gets back: the
    // leading bytes without the byte count and data.
    const Frame echo = WriteMultipleEcho(WriteAllCoilsFrame(1, true));
    EXPECT_TRUE(EchoMatches(ReplyOf({0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x54, 0x0D}), echo));
    // The request itself is not the reply of a write of all coils.
    const Frame request = WriteAllCoilsFrame(1, true);
    // These 10 bytes are the whole request, 8 before the CRC, so they must not pass as its reply.
    EXPECT_FALSE(
        EchoMatches(ReplyOf(Bytes(request.bytes.begin(), request.bytes.begin() + 10)), echo));
    // With an explicit count only the first 2 bytes are compared, so the trailing 0x99 is never
    // looked at.
    EXPECT_TRUE(EchoMatches(ReplyOf({0x01, 0x0F, 0x99}), echo.Data(), 2));
}

TEST(Decoders, ReadFixedPositions) {
    const ReplyBuffer coils = ReplyOf({0x02, 0x01, 0x01, 0x05, 0x91, 0xCF});
    // The data byte sits at position 3, after address, function and byte count.
    EXPECT_EQ(CoilsOrInputsByte(coils), 0x05);
    // Bit i of the byte is board bit i, with bit 0 the least significant: 0x05 sets bits 0 and 2.
    EXPECT_TRUE(BoardBits(0x05)[0]);
    EXPECT_FALSE(BoardBits(0x05)[1]);
    EXPECT_TRUE(BoardBits(0x05)[2]);
    EXPECT_TRUE(BoardBits(0x80)[7]);
    EXPECT_FALSE(BoardBits(0x80)[6]);

    // Only position 4, the register's low byte, is read: 0x000A gives 10, and 0x012C (300) gives
    // 44 because its high byte is dropped.
    EXPECT_EQ(AddressLowByte(ReplyOf({0x00, 0x03, 0x02, 0x00, 0x0A, 0x05, 0x83})), 10);
    EXPECT_EQ(AddressLowByte(ReplyOf(WithCrc({0x00, 0x03, 0x02, 0x01, 0x2C}))), 44);

    // Two big-endian signed registers at positions 3–4 and 5–6: 0x0929 is 2345 and 0xFFFB is -5,
    // both in hundredths.
    const Temperatures t =
        DecodeTemperatures(ReplyOf({0x01, 0x03, 0x04, 0x09, 0x29, 0xFF, 0xFB, 0x00, 0x00}));
    EXPECT_EQ(t.first, 2345);
    EXPECT_EQ(t.second, -5);
}

struct TemperatureCase {
    const char* name;
    std::uint8_t high, low;
    // Both labels format the same raw value; only their limits differ.
    const char* first;  // the first label's text
    const char* second; // the second label's text
};

class TemperatureTextTest : public ::testing::TestWithParam<TemperatureCase> {};

TEST_P(TemperatureTextTest, ShowsLabelTexts) {
    const TemperatureCase& c = GetParam();
    // Joining the bytes as unsigned before the cast to int16 makes 0xFFFB read -5 rather than
    // 65531.
    const auto raw = static_cast<std::int16_t>(static_cast<std::uint16_t>((c.high << 8) | c.low));
    EXPECT_EQ(FirstTemperatureText(raw, "."), c.first);
    EXPECT_EQ(SecondTemperatureText(raw, "."), c.second);
}

// The first label shows N/A only below -200.00: 0xB1E0 is -20000 and shown, 0xB1DF is -20001. The
// second label shows N/A only above 200.00: 0x4E20 is 20000, 0x4E21 is 20001. The degree sign is
// the UTF-8 pair C2 B0, and each literal is split so the following C is not read as part of the
// hex escape.
INSTANTIATE_TEST_SUITE_P(Values, TemperatureTextTest,
                         ::testing::Values(TemperatureCase{"room", 0x09, 0x29,
                                                           "Tint=23.45\xC2\xB0"
                                                           "C",
                                                           "Text=23.45\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"zero", 0x00, 0x00,
                                                           "Tint=0.00\xC2\xB0"
                                                           "C",
                                                           "Text=0.00\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"minus_five_hundredths", 0xFF, 0xFB,
                                                           "Tint=-0.05\xC2\xB0"
                                                           "C",
                                                           "Text=-0.05\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"minus_twenty", 0xF8, 0x30,
                                                           "Tint=-20.00\xC2\xB0"
                                                           "C",
                                                           "Text=-20.00\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"first_lower_limit", 0xB1, 0xE0,
                                                           "Tint=-200.00\xC2\xB0"
                                                           "C",
                                                           "Text=-200.00\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"below_first_limit", 0xB1, 0xDF,
                                                           "Tint=N/A",
                                                           "Text=-200.01\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"second_upper_limit", 0x4E, 0x20,
                                                           "Tint=200.00\xC2\xB0"
                                                           "C",
                                                           "Text=200.00\xC2\xB0"
                                                           "C"},
                                           TemperatureCase{"above_second_limit", 0x4E, 0x21,
                                                           "Tint=200.01\xC2\xB0"
                                                           "C",
                                                           "Text=N/A"},
                                           TemperatureCase{"largest", 0x7F, 0xFF,
                                                           "Tint=327.67\xC2\xB0"
                                                           "C",
                                                           "Text=N/A"},
                                           TemperatureCase{"smallest", 0x80, 0x00, "Tint=N/A",
                                                           "Text=-327.68\xC2\xB0"
                                                           "C"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TemperatureText, UsesTheGivenDecimalSeparator) {
    EXPECT_EQ(FirstTemperatureText(2345, ","), "Tint=23,45\xC2\xB0"
                                               "C");
    EXPECT_EQ(SecondTemperatureText(-5, ","), "Text=-0,05\xC2\xB0"
                                              "C");
    // The separator is any string placed between the integer part and the two decimals, so a
    // multi-byte UTF-8 sequence passes through unchanged.
    EXPECT_EQ(FormatTwoDecimals(-327.68f, "\xD9\xAB"), "-327\xD9\xAB"
                                                       "68");
}

// ±20000 must scale to exactly ±200.0f so that the limit checks include the boundary, while ±20001
// lands outside it.
TEST(ScaleHundredths, LimitsScaleExactly) {
    EXPECT_EQ(ScaleHundredths(20000), 200.0f);
    EXPECT_EQ(ScaleHundredths(-20000), -200.0f);
    EXPECT_TRUE(FirstTemperatureShown(ScaleHundredths(-20000)));
    EXPECT_FALSE(FirstTemperatureShown(ScaleHundredths(-20001)));
    EXPECT_TRUE(SecondTemperatureShown(ScaleHundredths(20000)));
    EXPECT_FALSE(SecondTemperatureShown(ScaleHundredths(20001)));
}

TEST(ScaleHundredths, EveryValueShowsAsTheIntegerOverAHundred) {
    // Every int16 value is tried. Each must print as the integer over a hundred, with a two-digit
    // remainder, so float rounding never shows 2345 as 23.44. The magnitude is taken in int, so
    // -32768 negates without overflow, and ASSERT stops at the first mismatch.
    for (int raw = -32768; raw <= 32767; ++raw) {
        const int magnitude = raw < 0 ? -raw : raw;
        char expected[32];
        std::snprintf(expected, sizeof expected, "%s%d.%02d", raw < 0 ? "-" : "", magnitude / 100,
                      magnitude % 100);
        ASSERT_EQ(FormatTwoDecimals(ScaleHundredths(static_cast<std::int16_t>(raw)), "."), expected)
            << "raw " << raw;
    }
}

} // namespace
