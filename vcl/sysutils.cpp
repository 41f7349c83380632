/*
 * Converts text to a 32-bit int and back; StrToInt lets TryStrToInt do the parsing and turns its
 * failure into an EConvertError.
 */
#include "vcl/sysutils.h"

#include "vcl/exceptions.h"

#include <cstdint>
#include <limits>

bool TryStrToInt(const QString& text, int& value) {
    int i = 0;
    const int n = text.size();
    while (i < n && text[i] == u' ')
        ++i;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == u'$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == u'0' && (text[i + 1] == u'x' || text[i + 1] == u'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, such as "-" or "0x", fails here, as does empty
    // text.
    if (i >= n)
        return false;
    std::int64_t magnitude = 0;
    for (; i < n; ++i) {
        const char16_t ch = text[i].unicode();
        int digit;
        if (ch >= u'0' && ch <= u'9')
            digit = ch - u'0';
        else if (base == 16 && ch >= u'a' && ch <= u'f')
            digit = ch - u'a' + 10;
        else if (base == 16 && ch >= u'A' && ch <= u'F')
            digit = ch - u'A' + 10;
        else
            return false;
        magnitude = magnitude * base + digit;
        // Capping the magnitude at 0xFFFFFFFF keeps the next step well inside 64 bits and refuses
        // longer numbers early.
        if (magnitude > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
            return false;
    }
    std::int64_t result = negative ? -magnitude : magnitude;
    // A hexadecimal value above INT_MAX wraps around: "$FFFFFFFF" gives 4294967295 - 2^32 = -1.
    if (base == 16 && !negative && result > std::numeric_limits<int>::max())
        result -= std::int64_t{1} << 32; // hexadecimal spells the bit pattern
    // Decimal "2147483648" fails here, while "-2147483648" passes.
    if (result < std::numeric_limits<int>::min() || result > std::numeric_limits<int>::max())
        return false;
    value = static_cast<int>(result);
    return true;
}

int StrToInt(const QString& text) {
    int value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(text));
    return value;
}

QString IntToStr(int value) { return QString::number(value); }
