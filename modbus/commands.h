// The device commands: each builds its request, runs one exchange on the active link and says
// what came of it. Every request of the program goes through ModbusMaster::Transact.
#pragma once

#include "link/byte_link.h"
#include "modbus/board.h"
#include "modbus/frames.h"
#include "modbus/outcome.h"
#include "modbus/replies.h"
#include "modbus/reply_wait.h"

#include <cstdint>
#include <functional>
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

// A device command as data: its request, and how a reply to it is judged. The panel's event
// loop runs it without blocking; ModbusMaster runs it synchronously. Both judge it here.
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
    BoardBits bits;                // Kind::Bits
    std::uint8_t value = 0;        // Kind::Address
    Temperatures temperatures{};   // Kind::Temperatures
    // From the request's last byte to the reply's last byte; -1 when not known.
    long long replyTimeUs = -1;
};

// Judges the exchange of `command`: only a sound reply counts; a link lost after the reply
// came whole still delivered it.
CommandResult JudgeExchange(const Command& command, const Exchange& exchange);

class ModbusMaster {
public:
    // The link requests go out on and replies come back on; null while nothing is connected.
    void SetLink(ByteLink* link) { link_ = link; }
    ByteLink* Link() const { return link_; }
    // Watchers are told of every exchange in the order they were added; each outlives its
    // registration.
    void AddObserver(ExchangeObserver* observer);
    void RemoveObserver(ExchangeObserver* observer);
    // Run once the request is out and between the slices of the reply wait, so whoever owns the
    // thread (the window) keeps it live. It must not start another exchange.
    void SetIdle(std::function<void()> idle) { idle_ = std::move(idle); }
    // How long a device is given beyond the wire time, as the operator set it.
    void SetReplyTiming(const ReplyTiming& timing) { timing_ = timing; }
    // True from the start of an exchange until its reply wait has ended.
    bool Busy() const { return busy_; }
    // Between exchanges: drops the bytes nobody asked for that wait on an open link, after
    // showing them to the watchers. Does nothing during an exchange or without a link.
    void DropUnasked();

    // One exchange: drop what is already waiting (a late reply to an earlier request must not be
    // taken for this one's), write the request and check the write, run `afterSend` (the window
    // paints there), then await the reply. A link that is down or a failed write ends the
    // exchange at once, with nothing awaited.
    [[nodiscard]] Exchange Transact(const Frame& request,
                                    const std::function<void()>& afterSend = {});

    // Relay boards: writes are confirmed by their echo, reads by a sound reply from the board.
    [[nodiscard]] Outcome SwitchCoil(std::uint8_t address, int coil, bool on);
    [[nodiscard]] Outcome WriteAllCoils(std::uint8_t address, bool on);
    [[nodiscard]] Reading<BoardBits> ReadCoils(std::uint8_t address);
    [[nodiscard]] Reading<BoardBits> ReadInputs(std::uint8_t address);

    // Bus address and speed, asked of whichever device is on the line (address 0), which
    // answers under address 0 or its own. The register writes wait for 11 bytes and take the
    // standard 8-byte reply as their confirmation.
    [[nodiscard]] Reading<std::uint8_t> ReadAddress();
    [[nodiscard]] Outcome SetAddress(std::uint8_t newAddress);
    [[nodiscard]] Outcome SetSpeed(std::uint8_t address, std::uint8_t speedCode);

    // The temperature sensor's two values, from a reply of exactly 9 bytes with a sound CRC.
    [[nodiscard]] Reading<Temperatures>
    ReadTemperatures(std::uint8_t id, const std::function<void()>& afterSend = {});

    // Any command: the exchange, its judgement, and the watchers told.
    CommandResult Run(const Command& command, const std::function<void()>& afterSend = {});

private:

    ByteLink* link_ = nullptr;
    std::vector<ExchangeObserver*> observers_;
    std::function<void()> idle_;
    ReplyTiming timing_;
    bool busy_ = false;
};
