// The words for each outcome.
#include "modbus/outcome.h"

#include "modbus/protocol.h"

#include <cstdio>

// The value after the switch is reached only for a value outside the enum.
const char* ReasonName(Reason reason) {
    switch (reason) {
    case Reason::Ok:
        return "ok";
    case Reason::NoLink:
        return "not connected";
    case Reason::WriteFailed:
        return "write failed";
    case Reason::LinkLost:
        return "link lost";
    case Reason::NoReply:
        return "no reply";
    case Reason::ShortReply:
        return "incomplete reply";
    case Reason::LongReply:
        return "reply too long";
    case Reason::BadCrc:
        return "bad CRC";
    case Reason::WrongFunction:
        return "wrong function code";
    case Reason::WrongAddress:
        return "wrong address";
    case Reason::Exception:
        return "exception";
    case Reason::EchoMismatch:
        return "echo mismatch";
    }
    return "unknown";
}

// Names the four codes kept in protocol.h, plus 05, 06, 08 and the gateway codes 0A and 0B, which
// equal kGatewayPathUnavailable and kGatewayTargetFailed. Any other code, 0 included, falls to
// "unknown exception".
const char* ExceptionName(std::uint8_t code) {
    switch (code) {
    case kIllegalFunction:
        return "illegal function";
    case kIllegalDataAddress:
        return "illegal data address";
    case kIllegalDataValue:
        return "illegal data value";
    case kDeviceFailure:
        return "device failure";
    case 0x05:
        return "acknowledge";
    case 0x06:
        return "device busy";
    case 0x08:
        return "memory parity error";
    case 0x0A:
        return "gateway path unavailable";
    case 0x0B:
        return "gateway target device failed to respond";
    default:
        return "unknown exception";
    }
}

// The device phrase is built once and shows the address in decimal, so address 2 gives "the device
// at address 2". Each reason then wraps it into one sentence.
std::string Outcome::Text() const {
    const std::string device = "the device at address " + std::to_string(address);
    switch (reason) {
    case Reason::Ok:
        return "ok";
    case Reason::NoLink:
        return "not connected: nothing was sent";
    case Reason::WriteFailed:
        return "the request could not be written to the link";
    case Reason::LinkLost:
        return "the link was lost while waiting for " + device;
    case Reason::NoReply:
        return "no reply from " + device;
    case Reason::ShortReply:
        return "incomplete reply from " + device;
    case Reason::LongReply:
        return "reply from " + device + " longer than expected";
    case Reason::BadCrc:
        return "reply from " + device + " with a bad CRC";
    case Reason::WrongFunction:
        return "reply from " + device + " with the wrong function code";
    case Reason::WrongAddress:
        // Names the requested address, since the Outcome keeps no record of which device answered.
        return "a reply from another device than address " + std::to_string(address);
    case Reason::Exception: {
        // A gateway's own exceptions are about the way to the board, not a refusal by it: a
        // silent target reads as the board not answering, as on a line of its own.
        if (exceptionCode == 0x0B)
            return device + " did not answer the gateway (exception 0B, " +
                   ExceptionName(exceptionCode) + ")";
        // Like 0B, this blames the way to the board rather than the board.
        if (exceptionCode == 0x0A)
            return "the gateway has no path to " + device + " (exception 0A, " +
                   ExceptionName(exceptionCode) + ")";
        // Two hex digits and the terminator fit easily: code 2 prints "02", giving "refused the
        // request: exception 02 (illegal data address)".
        char code[8];
        std::snprintf(code, sizeof code, "%02X", exceptionCode);
        return device + " refused the request: exception " + code + " (" +
               ExceptionName(exceptionCode) + ")";
    }
    case Reason::EchoMismatch:
        return device + " did not confirm the write: its echo differs";
    }
    // Reached only for a reason outside the enum.
    return "unknown outcome";
}
