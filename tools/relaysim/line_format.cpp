// Names of line formats.
#include "tools/relaysim/line_format.h"

// Accepts only exactly three characters starting with '8'. The result is built in a local and
// copied to out only at the end, so out is left untouched on every false return.
bool ParseLineFormat(const std::string& text, CharacterFormat& out) {
    if (text.size() != 3 || text[0] != '8')
        return false;
    CharacterFormat format;
    switch (text[1]) {
    case 'N':
    case 'n':
        format.parity = Parity::None;
        break;
    case 'E':
    case 'e':
        format.parity = Parity::Even;
        break;
    case 'O':
    case 'o':
        format.parity = Parity::Odd;
        break;
    default:
        return false;
    }
    if (text[2] != '1' && text[2] != '2')
        return false;
    // The digit, already limited to '1' or '2', becomes the count: '2' - '0' gives 2.
    format.stopBits = text[2] - '0';
    out = format;
    return true;
}

std::string LineFormatName(const CharacterFormat& format) {
    // Any parity other than Even or Odd prints as 'N'. For example, Odd with 2 stop bits gives
    // "8O2".
    const char parity = format.parity == Parity::Even  ? 'E'
                        : format.parity == Parity::Odd ? 'O'
                                                       : 'N';
    return std::string("8") + parity + std::to_string(format.stopBits);
}
