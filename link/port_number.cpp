// Reads the number of a port name.
#include "link/port_number.h"

#include <limits>

std::int32_t PortNumberFromText(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return 0;
    // Accumulate as a magnitude so that the smallest int32 is still in range.
    const std::int64_t limit =
        negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                 : std::numeric_limits<std::int32_t>::max();
    std::int64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9')
            return 0;
        value = value * 10 + (ch - '0');
        if (value > limit)
            return 0;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}
