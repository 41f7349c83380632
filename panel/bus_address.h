// A bus address as the operator types it: one parse for every field that names a device, with
// what is wrong given back as text, never raised.
#pragma once

#include "panel/panel_data.h"

#include <QString>

#include <cstdint>

struct BusAddress {
    std::uint8_t value = 0;
    // Why the text names no device; empty when it does.
    QString error;
    // The text is no whole number at all: the window raises the platform's conversion error,
    // whose text `error` then is.
    bool notANumber = false;

    bool Ok() const { return error.isEmpty(); }
};

enum class AddressZero {
    Refused, // a device's own address: 1 to kLastBoardAddress
    Allowed, // every device on the line may be meant (a board's list offers 0)
};

// "12" is 12. A number outside the range is refused, not cut to its low byte: 256 would
// otherwise reach every device, and 300 a board nobody named.
BusAddress ParseBusAddress(const QString& text, AddressZero zero);
