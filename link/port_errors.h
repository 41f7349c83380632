// Why a serial port could not be opened, in words a person can act on.
#pragma once

#include <string>

// `name` is the COM name (or the Linux name the port was given), `device` the path it maps to
// (may be empty), `error` the errno value of the failure (the port's LastError). When a link
// the name goes through is broken, the text says which and how, as the name stands now.
std::string OpenFailureText(const std::string& name, const std::string& device, int error);

// The group that owns a device node, empty when it cannot be told.
std::string DeviceGroup(const std::string& device);
