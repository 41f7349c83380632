// Line formats: their check, their names and their length on the wire.
#include "link/modbus_line.h"

#include <cctype>

namespace {

// The only data width a name may give: Modbus RTU characters carry 8 bits.
constexpr int kRtuDataBits = 8;

// Parity must be one of the three named values, so a byte cast into LineParity from elsewhere is
// refused; stop bits must be 1 or 2, data bits 5 to 8.
bool ValidCharacter(const CharacterFormat& format) {
    const bool parityKnown = format.parity == LineParity::None ||
                             format.parity == LineParity::Even || format.parity == LineParity::Odd;
    return parityKnown && (format.stopBits == 1 || format.stopBits == 2) && format.dataBits >= 5 &&
           format.dataBits <= 8;
}

} // namespace

bool ValidLineFormat(const LineFormat& format) {
    return format.baud != 0 && ValidCharacter(format);
}

std::string LineFormatName(const CharacterFormat& format) {
    if (!ValidCharacter(format))
        return {};
    const char parity = format.parity == LineParity::Even  ? 'E'
                        : format.parity == LineParity::Odd ? 'O'
                                                           : 'N';
    return std::to_string(format.dataBits) + parity + std::to_string(format.stopBits);
}

std::string LineFormatName(const LineFormat& format) {
    // The cast drops speed and driver modes, so the name comes from the character format alone,
    // given only once the whole line has passed its check.
    return ValidLineFormat(format) ? LineFormatName(static_cast<const CharacterFormat&>(format))
                                   : std::string();
}

bool ParseLineFormatName(std::string_view name, CharacterFormat& format) {
    // '0' + kRtuDataBits is '8', so "7E1", "8N1 " and "8N" are all refused here.
    if (name.size() != 3 || name[0] != '0' + kRtuDataBits)
        return false;
    LineParity parity = LineParity::None;
    switch (std::toupper(static_cast<unsigned char>(name[1]))) {
    case 'N':
        break;
    case 'E':
        parity = LineParity::Even;
        break;
    case 'O':
        parity = LineParity::Odd;
        break;
    default:
        return false;
    }
    if (name[2] != '1' && name[2] != '2')
        return false;
    // Nothing is written until all three characters pass, so a refused name leaves format as it
    // was.
    format.parity = parity;
    format.stopBits = name[2] - '0';
    format.dataBits = kRtuDataBits;
    return true;
}

int CharacterBits(const CharacterFormat& format) {
    // 8E1 gives 1 + 8 + 1 + 1 = 11 bits; 8N1 gives 10.
    return 1 + format.dataBits + (format.parity == LineParity::None ? 0 : 1) + format.stopBits;
}
