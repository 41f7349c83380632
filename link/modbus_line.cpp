#include "link/modbus_line.h"

namespace {

constexpr std::uint32_t kQueueSize = 1024;
constexpr TCommTimeouts kLineTimeouts{100, 10, 100, 10, 100};

} // namespace

bool ConfigureModbusLine(TCOMSocket& port, std::uint32_t baud) {
    TDcb& dcb = port.Dcb;
    dcb.BaudRate = baud;
    dcb.ByteSize = 8;
    dcb.Parity = kNoParity;
    dcb.StopBits = kOneStopBit;
    dcb.fDtrControl = kDtrControlDisable;
    dcb.fRtsControl = kRtsControlDisable;
    dcb.fOutxCtsFlow = 0;
    dcb.fOutxDsrFlow = 0;
    dcb.fDsrSensitivity = 0;
    dcb.fAbortOnError = 0;
    dcb.fBinary = 1;
    dcb.fOutX = 0;
    dcb.fInX = 0;
    dcb.fErrorChar = 0;
    dcb.fNull = 0;
    port.InQueueSize = kQueueSize;
    port.OutQueueSize = kQueueSize;
    port.Timeouts = kLineTimeouts;
    return port.WriteState() && port.SetupQueues() && port.WriteTimeouts() && port.ReadState();
}
