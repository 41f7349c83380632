// CRC-16 as Modbus RTU frames carry it, from a bitwise engine whose every parameter is an argument.
#pragma once

#include <cstdint>

std::uint8_t ReverseByte(std::uint8_t b);
std::uint16_t ReverseWord(std::uint16_t w);

std::uint16_t ComputeCrc(const std::uint8_t* data, std::uint8_t start, std::uint16_t length,
                         bool reflectIn, bool reflectOut, std::uint16_t polynomial,
                         std::uint16_t initialValue, std::uint16_t finalXor, std::uint16_t topBit,
                         std::uint16_t mask);

// CRC-16/MODBUS: polynomial 0x8005, initial 0xFFFF, reflected in and out, no final XOR.
std::uint16_t ModbusCrc(const std::uint8_t* data, std::uint8_t start, std::uint16_t length);

// Seals a frame: stores the CRC of its first `length` bytes at `length` and `length + 1`.
void AppendCrc(std::uint8_t* frame, int length);
// True when the last two of `length` bytes are the CRC of the ones before.
[[nodiscard]] bool CrcOk(const std::uint8_t* frame, int length);
