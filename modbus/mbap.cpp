// Modbus TCP framing: the MBAP header built, read and checked, and turned to and from RTU frames.
#include "modbus/mbap.h"

#include "modbus/crc.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {

// One row of the protocol names: the value, the key the settings and command line use, and the
// text a person reads. The table holds one row for each of the four LanProtocol values.
struct ProtocolName {
    LanProtocol protocol;
    const char* key;
    const char* text;
};

constexpr std::array<ProtocolName, kLanProtocolCount> kProtocolNames{{
    {LanProtocol::RtuTcp, "rtu-tcp", "RTU over TCP"},
    {LanProtocol::ModbusTcp, "modbus-tcp", "Modbus TCP"},
    {LanProtocol::RtuUdp, "rtu-udp", "RTU over UDP"},
    {LanProtocol::ModbusUdp, "modbus-udp", "Modbus UDP"},
}};

// Searches the table row by row. A value missing from the table falls back to the first row, so
// the key and text functions never return null.
const ProtocolName& NameOf(LanProtocol protocol) {
    for (const ProtocolName& name : kProtocolNames)
        if (name.protocol == protocol)
            return name;
    return kProtocolNames[0];
}

// Multi-byte fields of the header go big-endian, unlike the RTU CRC.
std::uint16_t Word(const std::uint8_t* at) {
    // Big-endian: bytes 0x01 0x02 read as 0x0102, which is 258.
    return static_cast<std::uint16_t>((at[0] << 8) | at[1]);
}

void PutWord(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

const char* LanProtocolKey(LanProtocol protocol) {
    return NameOf(protocol).key;
}

const char* LanProtocolText(LanProtocol protocol) {
    return NameOf(protocol).text;
}

// Every whitespace character is dropped, not only the surrounding ones, and letters are
// lowercased. So " Modbus-TCP " and "rtu - tcp" both match a key, while an empty or all-blank key
// matches none.
std::optional<LanProtocol> LanProtocolFromKey(const std::string& key) {
    std::string k;
    for (char c : key)
        if (!std::isspace(static_cast<unsigned char>(c)))
            k += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const ProtocolName& name : kProtocolNames)
        if (k == name.key)
            return name.protocol;
    return std::nullopt;
}

int MbapFromRtu(const std::uint8_t* rtu, int rtuLength, std::uint16_t transactionId,
                std::uint8_t* out) {
    // Address, function code, CRC at the least; the PDU no longer than Modbus allows.
    const int pduLength = rtuLength - 3;
    // Three bytes or fewer leave no function code. Above 256 bytes the length field would pass
    // kMbapMaxLength.
    if (rtu == nullptr || out == nullptr || pduLength < 1 || pduLength + 1 > kMbapMaxLength)
        return 0;
    PutWord(out, transactionId);
    PutWord(out + 2, 0);
    // The length counts the unit id as well as the PDU, hence the +1.
    PutWord(out + 4, static_cast<std::uint16_t>(pduLength + 1));
    out[6] = rtu[0];
    // Only the PDU is copied; the CRC bytes that follow it in the RTU frame are left behind.
    std::memcpy(out + kMbapHeaderSize, rtu + 1, static_cast<std::size_t>(pduLength));
    return kMbapHeaderSize + pduLength;
}

// Only splits the seven bytes into fields and checks none of them. CheckMbapReply and RtuFromMbap
// judge the values.
std::optional<MbapHeader> ParseMbapHeader(const std::uint8_t* bytes, int count) {
    if (bytes == nullptr || count < kMbapHeaderSize)
        return std::nullopt;
    MbapHeader header;
    header.transactionId = Word(bytes);
    header.protocolId = Word(bytes + 2);
    header.length = Word(bytes + 4);
    header.unitId = bytes[6];
    return header;
}

// Only the first failing test is reported. A wrong protocol id outranks everything, so a stream
// that is not Modbus TCP is never called stale or from the wrong unit.
MbapVerdict CheckMbapReply(const MbapHeader& header, std::uint16_t transactionId,
                           std::uint8_t unitId) {
    if (header.protocolId != 0)
        return MbapVerdict::NotModbus;
    if (header.length < kMbapMinLength || header.length > kMbapMaxLength)
        return MbapVerdict::BadLength;
    if (header.transactionId != transactionId)
        return MbapVerdict::Stale;
    if (header.unitId != unitId)
        return MbapVerdict::WrongUnit;
    return MbapVerdict::Ok;
}

const char* MbapVerdictText(MbapVerdict verdict) {
    switch (verdict) {
    case MbapVerdict::Ok:
        return "ok";
    case MbapVerdict::NotModbus:
        return "not a Modbus TCP header (protocol id is not 0)";
    case MbapVerdict::BadLength:
        return "a Modbus TCP header whose length no reply can have";
    case MbapVerdict::Stale:
        return "the reply to an earlier request (old transaction id)";
    case MbapVerdict::WrongUnit:
        return "a reply from another unit id than asked";
    }
    // Reached only for a value outside the enum.
    return "unknown";
}

int RtuFromMbap(const std::uint8_t* adu, int count, std::uint8_t* out) {
    const std::optional<MbapHeader> header = ParseMbapHeader(adu, count);
    // The count must equal the announced size exactly. For a Read Coils reply with length 4 (unit
    // id, function, byte count, data), that size is 6 + 4 = 10 bytes.
    if (!header || out == nullptr || header->length < kMbapMinLength ||
        header->length > kMbapMaxLength || header->AduSize() != count)
        return 0;
    const int body = header->length; // unit id and PDU
    // The copy starts at the unit id, the header's last byte, so `out` gets the unit id and PDU.
    // With a CRC added, a length of 4 becomes a 6-byte RTU frame, the Read Coils reply length.
    std::memcpy(out, adu + kMbapHeaderSize - 1, static_cast<std::size_t>(body));
    AppendCrc(out, body);
    return body + 2;
}

bool LooksLikeMbap(const std::uint8_t* bytes, int count) {
    // Applies the same tests as RtuFromMbap's size check and CheckMbapReply's protocol and length
    // checks, but ignores transaction and unit ids. It says only whether the bytes have MBAP
    // shape.
    const std::optional<MbapHeader> header = ParseMbapHeader(bytes, count);
    // A header and at least a function code; an RTU reply of this length would need two zero
    // bytes just where a read's count and a write's address sit, and a length naming its rest.
    return header && header->protocolId == 0 && header->length >= kMbapMinLength &&
           header->length <= kMbapMaxLength && header->AduSize() == count &&
           count > kMbapHeaderSize;
}
