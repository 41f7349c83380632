// Evaluating replies: whether a reply is sound, the writes' echo comparison, the fields the
// commands read, and the temperature values as the window shows them.
#pragma once

#include "modbus/frames.h"
#include "modbus/outcome.h"
#include "modbus/reply_wait.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// A reply is sound when exactly `expectedLength` bytes came, its CRC is right, it carries
// `function` and, when given, `address`. A well-formed exception reply to the same function
// (5 bytes) is told apart from a merely short one. Reason::Ok when sound.
Reason CheckReply(const ReplyBuffer& reply, int expectedLength, std::uint8_t function,
                  std::optional<std::uint8_t> address = std::nullopt);
// The same against the request's own expected length, function and address.
Reason CheckReply(const ReplyBuffer& reply, const Frame& request, bool checkAddress);

// The writes' confirmation: the first n reply bytes equal `expected` byte for byte.
bool EchoMatches(const ReplyBuffer& reply, const std::uint8_t* expected, int n);
// The same over the whole of `expected` (its length bytes).
bool EchoMatches(const ReplyBuffer& reply, const Frame& expected);
// Why a write was or was not confirmed by `echo`: Ok when its bytes came first in the reply
// (every compared byte must have arrived: a short reply must not be completed by the empty
// positions of the reply area). With `anyAddress` the device may answer under its own address.
Reason CheckEcho(const ReplyBuffer& reply, const Frame& echo, bool anyAddress = false);

// Fields of sound replies. Coils or inputs: bit k is coil or input k.
std::uint8_t CoilsOrInputsByte(const ReplyBuffer& reply); // position 3
std::uint8_t AddressLowByte(const ReplyBuffer& reply);    // position 4, low byte of register 0

struct Temperatures {
    std::int16_t first;  // hundredths of a degree, positions 3 (high) and 4
    std::int16_t second; // positions 5 (high) and 6
};
Temperatures DecodeTemperatures(const ReplyBuffer& reply);

// Hundredths of a degree to degrees: to single precision, times 0.01 in extended precision,
// rounded back to single precision. Shown with two decimals it is the integer / 100 exactly.
float ScaleHundredths(std::int16_t raw);

// The first value has only a lower limit, the second only an upper one; a limit is shown.
inline constexpr float kFirstTemperatureMin = -200.0f;
inline constexpr float kSecondTemperatureMax = 200.0f;
bool FirstTemperatureShown(float degrees);
bool SecondTemperatureShown(float degrees);

// Fixed point with two decimals, a leading minus when negative, no grouping, using the given
// decimal separator (which may be more than one byte of UTF-8): 23.45, -0.05, 0,00.
std::string FormatTwoDecimals(float value, std::string_view decimalSeparator);

// The temperature labels' texts: "Tint=23.45°C" or "Tint=N/A", "Text=-0.05°C" or "Text=N/A",
// in UTF-8.
inline constexpr std::string_view kDegreesCelsius = "\xC2\xB0"
                                                    "C";
std::string FirstTemperatureText(std::int16_t raw, std::string_view decimalSeparator);
std::string SecondTemperatureText(std::int16_t raw, std::string_view decimalSeparator);
