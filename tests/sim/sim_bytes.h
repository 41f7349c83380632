// Frame helpers for the simulator tests: hex in and out, CRC appended as on the wire.
#pragma once

#include "modbus/crc.h"

#include <cstdint>
#include <string>
#include <vector>

namespace simtest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes FromHex(const std::string& hex) {
    Bytes out;
    std::string digits;
    for (char c : hex)
        if (c != ' ')
            digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The bytes of hex with their CRC-16/MODBUS appended, low byte first.
inline Bytes WithCrc(const std::string& hex) {
    Bytes frame = FromHex(hex);
    const std::uint16_t crc = ModbusCrc(frame.data(), 0, static_cast<std::uint16_t>(frame.size()));
    frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    return frame;
}

} // namespace simtest

namespace simtest {

inline bool HasValidCrc(const Bytes& frame) {
    if (frame.size() < 4)
        return false;
    const std::uint16_t crc =
        ModbusCrc(frame.data(), 0, static_cast<std::uint16_t>(frame.size() - 2));
    return frame[frame.size() - 2] == (crc & 0xFF) && frame[frame.size() - 1] == (crc >> 8);
}

} // namespace simtest
