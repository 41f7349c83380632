// The one parse of a bus address.
#include "panel/bus_address.h"

#include "vcl/sysutils.h"

BusAddress ParseBusAddress(const QString& text, AddressZero zero) {
    BusAddress address;
    int number = 0;
    if (!TryStrToInt(text, number)) {
        address.notANumber = true;
        // The platform's own words, as its conversion raises them.
        address.error = QStringLiteral("'%1' is not a valid integer value").arg(text);
        return address;
    }
    const int first = zero == AddressZero::Allowed ? 0 : 1;
    if (number < first || number > kLastBoardAddress) {
        address.error = QStringLiteral("%1 is no bus address (%2 to %3)")
                            .arg(number)
                            .arg(first)
                            .arg(kLastBoardAddress);
        return address;
    }
    address.value = static_cast<std::uint8_t>(number);
    return address;
}
