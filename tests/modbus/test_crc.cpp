/*
 * Checks the Modbus CRC routine against fixed frames with known CRCs. It also checks that a range
 * starting inside a buffer gives the same CRC as those bytes at offset zero. The remaining tests
 * cover one run of the general CRC routine and the byte and word bit-mirroring helpers.
 */
#include "modbus/crc.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct CrcCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint16_t crc;
};

class ModbusCrcTest : public ::testing::TestWithParam<CrcCase> {};

TEST_P(ModbusCrcTest, MatchesPublishedValue) {
    const CrcCase& c = GetParam();
    // The arguments are buffer, start offset and byte count; here the whole vector is taken from
    // offset 0.
    EXPECT_EQ(ModbusCrc(c.bytes.data(), 0, static_cast<std::uint16_t>(c.bytes.size())), c.crc);
}

// Each case's name becomes its test name. The empty case expects 0xFFFF, the register's starting
// value with no bytes fed in.
INSTANTIATE_TEST_SUITE_P(
    Frames, ModbusCrcTest,
    ::testing::Values(
        CrcCase{"check_digits", {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39}, 0x4B37},
        CrcCase{"read_address", {0x00, 0x03, 0x00, 0x00, 0x00, 0x01}, 0xDB85},
        CrcCase{"read_inputs_broadcast", {0xFF, 0x02, 0x00, 0x00, 0x00, 0x08}, 0x126C},
        CrcCase{"read_coils_broadcast", {0xFF, 0x01, 0x00, 0x00, 0x00, 0x08}, 0x1228},
        CrcCase{"coil3_on", {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00}, 0x3A7C},
        CrcCase{"coil3_off", {0x01, 0x05, 0x00, 0x03, 0x00, 0x00}, 0xCA3D},
        CrcCase{"empty", {}, 0xFFFF}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModbusCrc, RangeInsideFrameEqualsSameBytesAtStart) {
    const std::uint8_t shifted[] = {0xAA, 0x55, 0x01, 0x05, 0x00, 0x03, 0xFF, 0x00};
    const std::uint8_t plain[] = {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00};
    EXPECT_EQ(ModbusCrc(shifted, 2, 6), ModbusCrc(plain, 0, 6));
}

TEST(ComputeCrc, WithoutOutputReflectionSkipsFinalXorAndMask) {
    // CRC-16/CCITT-FALSE: not reflected, so the register comes back as it is.
    const std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(ComputeCrc(digits, 0, 9, false, false, 0x1021, 0xFFFF, 0xFFFF, 0x8000, 0xFFFF), 0x29B1);
}

TEST(Reverse, BitsMirror) {
    EXPECT_EQ(ReverseByte(0x01), 0x80);
    EXPECT_EQ(ReverseByte(0x0F), 0xF0);
    EXPECT_EQ(ReverseWord(0x0001), 0x8000);
    // 0x1234 is 0001 0010 0011 0100; read backwards across all 16 bits it is 0010 1100 0100 1000,
    // which is 0x2C48.
    EXPECT_EQ(ReverseWord(0x1234), 0x2C48);
}

} // namespace
