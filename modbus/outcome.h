// What a device command came to: done, with the value read or confirmed, or why not. The
// window, the status line and the log all read this one type.
#pragma once

#include <cstdint>
#include <string>

enum class Reason : std::uint8_t {
    Ok,            // sound reply, or the write confirmed
    NoLink,        // nothing connected, or the link is down: nothing was sent
    WriteFailed,   // the link refused the request
    LinkLost,      // the link went down while the reply was awaited
    NoReply,       // not a byte came back
    ShortReply,    // fewer bytes than the reply needs
    LongReply,     // more bytes than the reply has
    BadCrc,        // the reply's CRC-16 does not match
    WrongFunction, // another function code than requested
    WrongAddress,  // another device answered
    Exception,     // the device refused the request with an exception code
    EchoMismatch,  // a write's confirmation differs from what was written
};

// A few words for the reason alone: "no reply", "bad CRC", "exception".
const char* ReasonName(Reason reason);

struct Outcome {
    Reason reason = Reason::Ok;
    std::uint8_t address = 0;       // the device the request went to
    std::uint8_t exceptionCode = 0; // with Reason::Exception

    bool Ok() const { return reason == Reason::Ok; }
    // A sentence a person can act on: "no reply from the device at address 2".
    std::string Text() const;
};

// A read's outcome and, when it is Ok, what was read.
template <class T> struct Reading : Outcome { T value{}; };
