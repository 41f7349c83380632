/*
 * Builds each device request and compares it byte for byte with the expected wire bytes, along
 * with its expected reply length and poll limit. Further tests cover the per-request template
 * table and the stored CRC of the read-address request. They also check how a wider number is
 * reduced to a one-byte address and how address-0 frames compare with addressed ones. The last
 * checks are the CRC of every single-coil frame and the mapping from board baud rates to speed
 * codes.
 */
#include "link/line_speed.h"
#include "modbus/crc.h"
#include "modbus/frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// Takes only the first length bytes and ignores the unused tail of the fixed buffer.
std::vector<std::uint8_t> Sent(const Frame& frame) {
    return std::vector<std::uint8_t>(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

// Bytes with their CRC appended, low byte first, for rows whose CRC is not given literally.
std::vector<std::uint8_t> WithCrc(std::vector<std::uint8_t> bytes) {
    // The CRC goes low byte first. For board 1, coil 3 on, the CRC is 0x3A7C, so the frame ends 7C
    // 3A.
    const std::uint16_t crc = ModbusCrc(bytes.data(), 0, static_cast<std::uint16_t>(bytes.size()));
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

// The expected wire bytes, the reply length the frame must announce and its poll limit. In these
// rows the limit is 20 for the coil writes and 100 for every other request.
struct FrameCase {
    const char* name;
    std::function<Frame()> build;
    std::vector<std::uint8_t> wire;
    int replyLength;
    int pollLimit;
};

class FrameBytesTest : public ::testing::TestWithParam<FrameCase> {};

// One builder per case; the frame must match its wire bytes, length, reply length and poll limit.
TEST_P(FrameBytesTest, BuildsRequestByteForByte) {
    const FrameCase& c = GetParam();
    const Frame frame = c.build();
    EXPECT_EQ(Sent(frame), c.wire);
    EXPECT_EQ(frame.length, static_cast<int>(c.wire.size()));
    EXPECT_EQ(frame.replyLength, c.replyLength);
    EXPECT_EQ(frame.pollLimit, c.pollLimit);
    // Nothing past the sent length is left over from a placeholder that could leak if someone
    // sent a longer slice.
    for (int i = frame.length; i < kFrameSize; ++i)
        EXPECT_EQ(frame.bytes[i], 0) << "byte " << i;
}

// The reads' reply lengths follow from their data. Read coils is 6: address, function, count, one
// data byte and two CRC bytes. Read temperatures is 9, with four data bytes in place of one.
INSTANTIATE_TEST_SUITE_P(
    Requests, FrameBytesTest,
    ::testing::Values(FrameCase{"all_on_address_1",
                                [] { return WriteAllCoilsFrame(1, true); },
                                {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xFF, 0xBE, 0xD5},
                                8,
                                20},
                      FrameCase{"all_off_address_1",
                                [] { return WriteAllCoilsFrame(1, false); },
                                {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0xFE, 0x95},
                                8,
                                20},
                      FrameCase{"coil_3_on_address_1",
                                [] { return WriteCoilFrame(1, 3, true); },
                                {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A},
                                8,
                                20},
                      FrameCase{"coil_3_off_address_2",
                                [] { return WriteCoilFrame(2, 3, false); },
                                {0x02, 0x05, 0x00, 0x03, 0x00, 0x00, 0x3D, 0xF9},
                                8,
                                20},
                      FrameCase{"read_coils_address_2", [] { return ReadCoilsFrame(2); },
                                WithCrc({0x02, 0x01, 0x00, 0x00, 0x00, 0x08}), 6, 100},
                      FrameCase{"read_inputs_address_2", [] { return ReadInputsFrame(2); },
                                WithCrc({0x02, 0x02, 0x00, 0x00, 0x00, 0x08}), 6, 100},
                      FrameCase{"read_address",
                                [] { return ReadAddressFrame(); },
                                {0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xDB},
                                7,
                                100},
                      FrameCase{"set_address_10",
                                [] { return SetAddressFrame(10); },
                                {0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A, 0x2B, 0xC7},
                                11,
                                100},
                      FrameCase{"set_speed_device_1_9600",
                                [] { return SetSpeedFrame(1, BoardSpeedCode(9600)); },
                                {0x01, 0x10, 0x03, 0xE9, 0x00, 0x01, 0x02, 0x00, 0x03, 0xC3, 0xA8},
                                11,
                                100},
                      FrameCase{"temperatures_id_1",
                                [] { return ReadTemperaturesFrame(1); },
                                {0x01, 0x03, 0x00, 0x01, 0x00, 0x02, 0x95, 0xCB},
                                9,
                                100},
                      FrameCase{"temperatures_id_62",
                                [] { return ReadTemperaturesFrame(62); },
                                {0x3E, 0x03, 0x00, 0x01, 0x00, 0x02, 0x90, 0xC4},
                                9,
                                100},
                      FrameCase{"all_coils_echo_address_1",
                                [] { return WriteMultipleEcho(WriteAllCoilsFrame(1, true)); },
                                {0x01, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x54, 0x0D},
                                8,
                                20}),
    [](const auto& info) { return std::string(info.param.name); });

// The rows give, per request, the function byte, the bytes covered by the CRC, the sent length,
// the reply length and the poll limit. ReadAddress has crcRange 0 because its CRC is held in the
// template itself.
TEST(FrameTemplates, TableHoldsLengthsAndLimitsOfEveryRequest) {
    struct Row {
        Request request;
        std::uint8_t function;
        int crcRange, sent, reply, polls;
    };
    const Row rows[] = {
        {Request::AllCoilsOn, kWriteMultipleCoils, 8, 10, 8, 20},
        {Request::AllCoilsOff, kWriteMultipleCoils, 8, 10, 8, 20},
        {Request::SingleCoil, kWriteSingleCoil, 6, 8, 8, 20},
        {Request::ReadCoils, kReadCoils, 6, 8, 6, 100},
        {Request::ReadInputs, kReadDiscreteInputs, 6, 8, 6, 100},
        {Request::ReadAddress, kReadHoldingRegisters, 0, 8, 7, 100},
        {Request::SetAddress, kWriteMultipleRegisters, 9, 11, 11, 100},
        {Request::SetSpeed, kWriteMultipleRegisters, 9, 11, 11, 100},
        {Request::ReadTemperatures, kReadHoldingRegisters, 6, 8, 9, 100},
    };
    for (const Row& row : rows) {
        const FrameTemplate& t = TemplateOf(row.request);
        SCOPED_TRACE(static_cast<int>(row.request));
        EXPECT_EQ(t.bytes[1], row.function);
        EXPECT_EQ(t.crcRange, row.crcRange);
        EXPECT_EQ(t.sentLength, row.sent);
        EXPECT_EQ(t.replyLength, row.reply);
        EXPECT_EQ(t.pollLimit, row.polls);
        // The CRC always ends the frame.
        if (t.crcRange > 0) {
            // The two CRC bytes sit right after the range they cover, so a 6-byte range gives an
            // 8-byte frame.
            EXPECT_EQ(t.crcRange + 2, t.sentLength);
        }
    }
}

TEST(FrameTemplates, StoredCrcOfReadAddressIsItsOwn) {
    const FrameTemplate& t = TemplateOf(Request::ReadAddress);
    // Recomputes the CRC over the template's first six bytes; the stored bytes must match it, low
    // byte first.
    const std::uint16_t crc = ModbusCrc(t.bytes.data(), 0, 6);
    EXPECT_EQ(t.bytes[6], crc & 0xFF);
    EXPECT_EQ(t.bytes[7], crc >> 8);
}

TEST(FrameBuilders, TakeOnlyTheLowByteOfAnAddress) {
    // The builders take 8 bits; a wider number from a text field is reduced by the caller.
    static_assert(
        std::is_same_v<decltype(&WriteCoilFrame), Frame (*)(std::uint8_t, std::uint8_t, bool)>);
    static_assert(std::is_same_v<decltype(SetAddressFrame(std::uint8_t{})), Frame>);
    // LowByte keeps bits 0 to 7 only: 300 is 0x12C and becomes 0x2C, and -1 becomes 0xFF.
    EXPECT_EQ(LowByte(300), 0x2C);
    EXPECT_EQ(LowByte(-1), 0xFF);
    EXPECT_EQ(WriteCoilFrame(LowByte(300), 3, true).bytes[0], 0x2C);
    EXPECT_EQ(WriteAllCoilsFrame(LowByte(300), true).bytes[0], 0x2C);
    // In the set-address frame, byte 8 carries the new address and byte 7 its zero high byte.
    EXPECT_EQ(SetAddressFrame(LowByte(300)).bytes[8], 0x2C);
    EXPECT_EQ(SetAddressFrame(LowByte(300)).bytes[7], 0x00);
}

TEST(FrameBuilders, TheDeviceRequestsGoToOneBoardOrToEveryDevice) {
    struct Case {
        const char* name;
        Frame frame;
        std::string hex;
    };
    // Lowercase hex digits, two per byte, with no separators, over the sent length only.
    auto hexOf = [](const Frame& frame) {
        static const char* const kDigits = "0123456789abcdef";
        std::string hex;
        for (int i = 0; i < frame.length; ++i) {
            hex += kDigits[frame.bytes[i] >> 4];
            hex += kDigits[frame.bytes[i] & 0xF];
        }
        return hex;
    };
    // Address 0 is what every device on the line takes; any other address only that board.
    const Case cases[] = {
        {"read address at 0", ReadAddressFrame(0), "000300000001" "85db"},
        {"read address at 7", ReadAddressFrame(7), "070300000001" "846c"},
        {"set address at 0", SetAddressFrame(0, 5), "0010000000010200" "05" "6bc3"},
        {"set address at 7", SetAddressFrame(7, 5), "0710000000010200" "05" "4df3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hexOf(c.frame), c.hex);
        // Whatever the target address, the last two bytes must be the CRC of everything before
        // them.
        const std::uint16_t crc = ModbusCrc(c.frame.bytes.data(), 0, c.frame.length - 2);
        EXPECT_EQ(c.frame.bytes[c.frame.length - 2], crc & 0xFF);
        EXPECT_EQ(c.frame.bytes[c.frame.length - 1], crc >> 8);
    }
    // The one-argument form has the same length as an explicit address-0 frame.
    EXPECT_EQ(SetAddressFrame(5).length, SetAddressFrame(0, 5).length);
}

// All 16 coil and state pairs. On writes FF 00 and off writes 00 00, and each frame has to carry
// the CRC of its own bytes.
TEST(FrameBuilders, EveryCoilAndStateSealsWithItsOwnCrc) {
    for (int coil = 0; coil < 8; ++coil) {
        for (bool on : {false, true}) {
            const Frame frame = WriteCoilFrame(7, static_cast<std::uint8_t>(coil), on);
            EXPECT_EQ(Sent(frame), WithCrc({0x07, 0x05, 0x00, static_cast<std::uint8_t>(coil),
                                            static_cast<std::uint8_t>(on ? 0xFF : 0x00), 0x00}));
        }
    }
}

// Speed 0 is not a board speed and maps to code 0. Entry i of kBoardSpeeds maps to code i+1.
TEST(SpeedCode, TheBoardsSpeedsInOrderAreCodesOneToSeven) {
    EXPECT_EQ(BoardSpeedCode(0), 0);
    for (std::size_t item = 0; item < kBoardSpeeds.size(); ++item)
        EXPECT_EQ(BoardSpeedCode(kBoardSpeeds[item].baud), item + 1);
    // The code lands in byte 8 of the set-speed frame: 115200 must give 7 there, and 0 must give
    // 0.
    EXPECT_EQ(Sent(SetSpeedFrame(1, BoardSpeedCode(115200)))[8], 7);
    EXPECT_EQ(Sent(SetSpeedFrame(1, BoardSpeedCode(0)))[8], 0);
}

} // namespace
