// The LAN protocols a gateway may speak, and Modbus TCP's framing: the 7-byte MBAP header
// (transaction id, protocol id 0, length, unit id) in front of the PDU, no CRC. The rest of the
// program works on RTU frames; these turn a request into what goes on the network and a reply
// back into the RTU frame the reply checks expect.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

enum class LanProtocol : std::uint8_t { RtuTcp, ModbusTcp, RtuUdp, ModbusUdp };

inline constexpr LanProtocol kDefaultLanProtocol = LanProtocol::RtuTcp;
inline constexpr int kLanProtocolCount = 4;

// The settings' and the command line's name: "rtu-tcp", "modbus-tcp", "rtu-udp", "modbus-udp".
const char* LanProtocolKey(LanProtocol protocol);
// What a person reads: "RTU over TCP", "Modbus TCP", "RTU over UDP", "Modbus UDP".
const char* LanProtocolText(LanProtocol protocol);
// From a key, case and surrounding blanks ignored; none for anything else.
std::optional<LanProtocol> LanProtocolFromKey(const std::string& key);
inline bool UsesMbap(LanProtocol p) {
    return p == LanProtocol::ModbusTcp || p == LanProtocol::ModbusUdp;
}
inline bool UsesUdp(LanProtocol p) {
    return p == LanProtocol::RtuUdp || p == LanProtocol::ModbusUdp;
}

// A gateway's own exceptions: no way to the unit, or the unit did not answer it. Both say
// nothing is heard at that address, not that a device there refused.
inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayTargetFailed = 0x0B;
inline bool IsGatewayException(std::uint8_t code) {
    return code == kGatewayPathUnavailable || code == kGatewayTargetFailed;
}

inline constexpr int kMbapHeaderSize = 7;
// The length field counts the unit id and the PDU: at least a function code, and no PDU is
// longer than 253 bytes.
inline constexpr int kMbapMinLength = 2;
inline constexpr int kMbapMaxLength = 254;
inline constexpr int kMbapMaxAdu = kMbapHeaderSize - 1 + kMbapMaxLength;

struct MbapHeader {
    std::uint16_t transactionId = 0;
    std::uint16_t protocolId = 0;
    std::uint16_t length = 0; // unit id and PDU
    std::uint8_t unitId = 0;
    // Bytes of the whole ADU this header announces.
    int AduSize() const { return kMbapHeaderSize - 1 + length; }
};

// The ADU of an RTU frame (address, PDU, CRC): its address becomes the unit id, the CRC is left
// off. Returns the bytes written to `out` (room for kMbapMaxAdu), 0 for a frame too short or long.
int MbapFromRtu(const std::uint8_t* rtu, int rtuLength, std::uint16_t transactionId,
                std::uint8_t* out);
// Reads the header at the start of `bytes`; none before all seven are there.
std::optional<MbapHeader> ParseMbapHeader(const std::uint8_t* bytes, int count);

// What a received ADU is to the request that waits for one.
enum class MbapVerdict : std::uint8_t {
    Ok,
    NotModbus, // protocol id other than 0: not Modbus TCP at all
    BadLength, // the length field is below kMbapMinLength or above kMbapMaxLength
    Stale,     // another transaction's reply, an earlier request's that came late
    WrongUnit, // the transaction's, but from another unit than asked
};
MbapVerdict CheckMbapReply(const MbapHeader& header, std::uint16_t transactionId,
                           std::uint8_t unitId);
const char* MbapVerdictText(MbapVerdict verdict);

// The RTU frame of a whole ADU: unit id, PDU, and the CRC of both, so the reply checks judge it as
// if it had come from the line. Returns the bytes written to `out` (room for kMbapMaxAdu - 4),
// 0 when `count` is not the header's announced size.
int RtuFromMbap(const std::uint8_t* adu, int count, std::uint8_t* out);

// True when `count` received bytes read as a whole Modbus TCP ADU (protocol id 0 and a length
// that matches the count): what a gateway in Modbus TCP mode sends a master that speaks RTU.
bool LooksLikeMbap(const std::uint8_t* bytes, int count);
