// Why a serial port could not be opened, in words a person can act on.
#pragma once

#include <string>

// `name` is the COM name, `device` the path it maps to (may be empty), `error` the errno value
// of the failure (TCOMSocket::LastError).
std::string OpenFailureText(const std::string& name, const std::string& device, int error);

// The group that owns a device node, empty when it cannot be told.
std::string DeviceGroup(const std::string& device);
