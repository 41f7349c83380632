// The device commands as data: each request, and how a reply to it is judged. The panel's
// exchange queue runs every one of them on its event loop; what they share lives here, with no
// link behind it.
#pragma once

#include "link/byte_link.h"
#include "modbus/board.h"
#include "modbus/frames.h"
#include "modbus/outcome.h"
#include "modbus/replies.h"
#include "modbus/reply_wait.h"

#include <cstdint>
#include <vector>

// The link part of one exchange: the reply collected, or why none was awaited (NoLink,
// WriteFailed) or the wait was cut short (LinkLost). Reason::Ok says only that the reply window
// ran; the command judges the reply.
struct Exchange {
    Reason reason = Reason::Ok;
    ReplyBuffer reply;
};

// Sees every exchange: the log, and whatever shows the traffic or the last failure.
class ExchangeObserver {
public:
    virtual ~ExchangeObserver() = default;
    // The request is about to be written to the link.
    virtual void RequestSent(const Frame& request) = 0;
    // The exchange is over: what came back, and what the command made of it.
    virtual void ExchangeEnded(const Frame& request, const ReplyBuffer& reply,
                               const Outcome& outcome) = 0;
    // Bytes that were waiting on the link before a request, which nobody asked for; they are
    // dropped. At most kReplyAreaSize of them are shown, the rest go unseen.
    virtual void StrayBytes(const std::uint8_t* /*bytes*/, int /*count*/) {}
};

// Drops what waits on an open link before a request goes out (a late reply to an earlier request
// must not be taken for this one's), first showing the watchers what that was.
void DropWaiting(ByteLink& link, const std::vector<ExchangeObserver*>& observers);

// A device command as data: its request, and how a reply to it is judged (JudgeExchange).
struct Command {
    enum class Kind : std::uint8_t {
        Echo,         // a write, confirmed by `echo` coming back first in the reply
        Bits,         // the eight coils or inputs of a board, from the board itself
        Address,      // the bus address register, from whichever device answers
        Temperatures, // the sensor's two registers
    };
    Kind kind = Kind::Echo;
    Frame request;
    Frame echo;              // with Kind::Echo
    bool anyAddress = false; // with Kind::Echo: the device may answer under its own address
    // Milliseconds the device is given beyond the wire time for this command alone (a scan
    // that must not spend a long window on every silent address); 0: the line's setting.
    int replyTimeoutMs = 0;
    // With a value, a device that has not begun to answer this many milliseconds after the
    // request's end (and the silence before a reply) is taken as silent, without waiting for
    // the whole reply's time: what a scan of many silent addresses needs. 0: the whole window.
    int firstByteMs = 0;
};

Command SwitchCoilCommand(std::uint8_t address, int coil, bool on);
Command WriteAllCoilsCommand(std::uint8_t address, bool on);
Command ReadCoilsCommand(std::uint8_t address);
Command ReadInputsCommand(std::uint8_t address);
Command ReadAddressCommand(std::uint8_t address = kBroadcastAddress);
Command SetAddressCommand(std::uint8_t newAddress);
Command SetAddressCommand(std::uint8_t address, std::uint8_t newAddress);
Command SetSpeedCommand(std::uint8_t address, std::uint8_t speedCode);
Command ReadTemperaturesCommand(std::uint8_t id);

// What a command came to, with whatever its kind reads when the outcome is Ok.
struct CommandResult : Outcome {
    BoardBits bits;              // Kind::Bits
    std::uint8_t value = 0;      // Kind::Address
    Temperatures temperatures{}; // Kind::Temperatures
    // From the request's last byte to the reply's last byte; -1 when not known.
    long long replyTimeUs = -1;
};

// Judges the exchange of `command`: only a sound reply counts; a link lost after the reply
// came whole still delivered it.
CommandResult JudgeExchange(const Command& command, const Exchange& exchange);
