// Whole numbers on relaysim's command line and in its control commands.
#pragma once

#include <charconv>
#include <string>

// The whole text as a number in base 10 or 16 (a "0x" prefix allowed in base 16), within
// lo..hi; false for anything else.
inline bool ParseNumber(const std::string& text, int base, long long lo, long long hi, int& out) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        begin += 2;
    long long value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, base);
    if (ec != std::errc() || ptr != end || begin == end || value < lo || value > hi)
        return false;
    out = static_cast<int>(value);
    return true;
}
