// Whether a gateway's address and port can be tried at all: a numeric IPv4 address and a TCP or
// UDP port. The window raises what this says; the panel reports it as a failed connect.
#pragma once

#include <QString>

// Why host:port cannot be tried; empty when it can.
QString LanAddressError(const QString& host, int port);
