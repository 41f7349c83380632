// Modbus TCP framing: requests as they go on the network, replies checked and turned back into
// the RTU frames the reply checks judge.
#include "modbus/crc.h"
#include "modbus/frames.h"
#include "modbus/mbap.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Hex(const char* hex) {
    const QByteArray raw = QByteArray::fromHex(hex);
    return Bytes(raw.begin(), raw.end());
}

Bytes WithCrc(Bytes bytes) {
    const int length = static_cast<int>(bytes.size());
    bytes.resize(bytes.size() + 2);
    AppendCrc(bytes.data(), length);
    return bytes;
}

struct RequestCase {
    const char* name;
    Frame frame;
    std::uint16_t transactionId;
    const char* adu;
};

class MbapRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(MbapRequestTest, CarriesThePduUnderAHeaderWithoutTheCrc) {
    const RequestCase& c = GetParam();
    std::uint8_t out[kMbapMaxAdu];
    const int n = MbapFromRtu(c.frame.Data(), c.frame.length, c.transactionId, out);
    EXPECT_EQ(Bytes(out, out + n), Hex(c.adu));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, MbapRequestTest,
    ::testing::Values(
        RequestCase{"SwitchCoil", WriteCoilFrame(1, 2, true), 1, "000100000006 01 05 0002 ff00"},
        RequestCase{"ReadCoils", ReadCoilsFrame(2), 0x1234, "123400000006 02 01 0000 0008"},
        RequestCase{"ReadInputs", ReadInputsFrame(7), 0xFFFF, "ffff00000006 07 02 0000 0008"},
        RequestCase{"ReadAddressOfAll", ReadAddressFrame(), 9, "000900000006 00 03 0000 0001"},
        RequestCase{"AllCoilsOn", WriteAllCoilsFrame(1, true), 3,
                    "000300000008 01 0f 0000 0008 01 ff"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReplyCase {
    const char* name;
    const char* adu;
    std::uint16_t transactionId; // the one awaited
    std::uint8_t unitId;
    MbapVerdict verdict;
};

class MbapReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(MbapReplyTest, IsJudgedByItsHeader) {
    const ReplyCase& c = GetParam();
    const Bytes adu = Hex(c.adu);
    const auto header = ParseMbapHeader(adu.data(), static_cast<int>(adu.size()));
    ASSERT_TRUE(header);
    EXPECT_EQ(CheckMbapReply(*header, c.transactionId, c.unitId), c.verdict);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MbapReplyTest,
    ::testing::Values(
        ReplyCase{"Sound", "000500000004 01 01 01 05", 5, 1, MbapVerdict::Ok},
        ReplyCase{"OldTransaction", "000400000004 01 01 01 05", 5, 1, MbapVerdict::Stale},
        ReplyCase{"OtherUnit", "000500000004 02 01 01 05", 5, 1, MbapVerdict::WrongUnit},
        ReplyCase{"NotModbus", "000500010004 01 01 01 05", 5, 1, MbapVerdict::NotModbus},
        ReplyCase{"LengthTooShort", "000500000001 01", 5, 1, MbapVerdict::BadLength},
        ReplyCase{"LengthZero", "000500000000 01", 5, 1, MbapVerdict::BadLength},
        ReplyCase{"LengthTooLong", "0005000000ff 01", 5, 1, MbapVerdict::BadLength},
        ReplyCase{"LongestPdu", "0005000000fe 01", 5, 1, MbapVerdict::Ok}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MbapTest, ARepliesBecomesTheRtuFrameTheChecksExpect) {
    const Bytes adu = Hex("000500000004 01 01 01 05");
    std::uint8_t rtu[kMbapMaxAdu];
    const int n = RtuFromMbap(adu.data(), static_cast<int>(adu.size()), rtu);
    EXPECT_EQ(Bytes(rtu, rtu + n), WithCrc(Hex("01 01 01 05")));
    // An exception of the gateway itself comes through as an exception frame.
    const Bytes gateway = Hex("000600000003 02 81 0b");
    const int m = RtuFromMbap(gateway.data(), static_cast<int>(gateway.size()), rtu);
    EXPECT_EQ(Bytes(rtu, rtu + m), WithCrc(Hex("02 81 0b")));
}

TEST(MbapTest, AnAduThatIsNotWhatItsHeaderAnnouncesIsNoFrame) {
    std::uint8_t rtu[kMbapMaxAdu];
    for (const char* hex : {"000500000004 01 01 01", "000500000004 01 01 01 05 00",
                            "000500000001 01", "000500000004"}) {
        const Bytes adu = Hex(hex);
        EXPECT_EQ(RtuFromMbap(adu.data(), static_cast<int>(adu.size()), rtu), 0) << hex;
    }
}

TEST(MbapTest, TellsAModbusTcpReplyFromAnRtuOne) {
    const Bytes mbap = Hex("000100000006 01 05 0002 ff00");
    EXPECT_TRUE(LooksLikeMbap(mbap.data(), static_cast<int>(mbap.size())));
    for (const Frame& frame : {WriteCoilFrame(1, 2, true), ReadCoilsFrame(1), ReadInputsFrame(2),
                               ReadTemperaturesFrame(3), ReadAddressFrame()})
        EXPECT_FALSE(LooksLikeMbap(frame.Data(), frame.length));
}

TEST(MbapTest, ProtocolNamesGoBothWays) {
    for (LanProtocol p :
         {LanProtocol::RtuTcp, LanProtocol::ModbusTcp, LanProtocol::RtuUdp, LanProtocol::ModbusUdp})
        EXPECT_EQ(LanProtocolFromKey(LanProtocolKey(p)), p);
    EXPECT_EQ(LanProtocolFromKey(" Modbus-TCP "), LanProtocol::ModbusTcp);
    EXPECT_FALSE(LanProtocolFromKey("modbus"));
    EXPECT_FALSE(LanProtocolFromKey(""));
    EXPECT_STREQ(LanProtocolText(LanProtocol::ModbusTcp), "Modbus TCP");
}

} // namespace
