// Ports by their Linux names: the stable by-id name of a device, what is behind it in words,
// and the port list with both.
#pragma once

#include "link/com_map.h"

#include <string>
#include <vector>

// The link in the by-id folder that leads to `device` ("/dev/serial/by-id/usb-FTDI_..."), the
// name that stays when the adapter is plugged into another socket; empty when there is none
// (a built-in UART, a pty, a device that is gone). The first in name order when several lead
// there.
std::string StableDeviceName(const std::string& device, const ComMapRoots& roots);
std::string StableDeviceName(const std::string& device);

// What is behind a device, in words: the USB device's manufacturer and product as the kernel
// read them ("FTDI FT232R USB UART"), else its by-id name made readable; empty when nothing is
// known (a built-in UART, a pty).
std::string DeviceDescription(const std::string& device, const ComMapRoots& roots);
std::string DeviceDescription(const std::string& device);

struct SerialPortInfo {
    std::string name;        // "COM1"
    std::string device;      // "/dev/ttyUSB0"
    std::string stableName;  // its by-id link; empty when it has none
    std::string description; // empty when nothing is known
    // "COM1 - /dev/ttyUSB0, FTDI FT232R USB UART", or "COM1 - /dev/ttyS0".
    std::string Text() const;
};

// Fills list with the names "COM" + n of the serial ports present, ascending by number.
void ListSerialPorts(std::vector<std::string>& list);
// Negative, zero or positive as a's number is smaller than, equal to or greater than b's. The
// number is the text from the 4th character (at most 16 characters) as a 32-bit integer, 0 when
// it is not one; the first three characters are not looked at.
int ComparePortNumbers(const std::string& a, const std::string& b);

// The ports ListSerialPorts names, in its order, each with its device and what is behind it.
std::vector<SerialPortInfo> ListSerialPortsDetailed(const ComMapRoots& roots);
std::vector<SerialPortInfo> ListSerialPortsDetailed();
