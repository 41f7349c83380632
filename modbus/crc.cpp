// Bitwise CRC engine. No table: a frame covers at most a few bytes, and the
// parameterised form keeps the Modbus variant visibly one instance of the model.
#include "modbus/crc.h"

std::uint8_t ReverseByte(std::uint8_t b) {
    std::uint8_t result = 0;
    for (int i = 0; i < 8; ++i) {
        if (b & 1u)
            result |= static_cast<std::uint8_t>(1u << (7 - i));
        b >>= 1;
    }
    return result;
}

std::uint16_t ReverseWord(std::uint16_t w) {
    std::uint16_t result = 0;
    for (int i = 0; i < 16; ++i) {
        if (w & 1u)
            result |= static_cast<std::uint16_t>(1u << (15 - i));
        w >>= 1;
    }
    return result;
}

std::uint16_t ComputeCrc(const std::uint8_t* data, std::uint8_t start, std::uint16_t length,
                         bool reflectIn, bool reflectOut, std::uint16_t polynomial,
                         std::uint16_t initialValue, std::uint16_t finalXor, std::uint16_t topBit,
                         std::uint16_t mask) {
    std::uint16_t reg = initialValue;
    if (length == 0)
        return reg;
    // A plain int index: start + length reaches 255 + 65535 without wrapping.
    const int end = static_cast<int>(start) + static_cast<int>(length);
    for (int i = start; i < end; ++i) {
        std::uint8_t c = data[i];
        if (reflectIn)
            c = ReverseByte(c);
        for (std::uint8_t bit = 0x80; bit != 0; bit >>= 1) {
            // The message bit meets the bit leaving the register directly, so no
            // zero bytes need to be appended to the message.
            std::uint16_t t = reg & topBit;
            reg = static_cast<std::uint16_t>(reg << 1);
            if (c & bit)
                t ^= topBit;
            if (t)
                reg ^= polynomial;
        }
    }
    if (reflectOut)
        reg = static_cast<std::uint16_t>((ReverseWord(reg) ^ finalXor) & mask);
    return reg;
}

std::uint16_t ModbusCrc(const std::uint8_t* data, std::uint8_t start, std::uint16_t length) {
    return ComputeCrc(data, start, length, true, true, 0x8005, 0xFFFF, 0x0000, 0x8000, 0xFFFF);
}

// The low order byte of the CRC comes first in an RTU frame.
void AppendCrc(std::uint8_t* frame, int length) {
    const std::uint16_t crc = ModbusCrc(frame, 0, static_cast<std::uint16_t>(length));
    frame[length] = static_cast<std::uint8_t>(crc & 0xFF);
    frame[length + 1] = static_cast<std::uint8_t>(crc >> 8);
}

bool CrcOk(const std::uint8_t* frame, int length) {
    if (length < 3)
        return false;
    const std::uint16_t crc = ModbusCrc(frame, 0, static_cast<std::uint16_t>(length - 2));
    return frame[length - 2] == (crc & 0xFF) && frame[length - 1] == (crc >> 8);
}
