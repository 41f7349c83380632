// The number in a port name ("COM" + n), read the one way the port class, the port list and
// the COM map all agree on.
#pragma once

#include <cstdint>
#include <string_view>

// The signed 32-bit decimal value of text (an optional sign, then digits and nothing else);
// 0 when text is empty, not a number or out of range.
std::int32_t PortNumberFromText(std::string_view text);
