// The device commands, the judging of their replies, and the stale bytes dropped before them.
#include "modbus/commands.h"

#include <algorithm>
#include <array>

void DropWaiting(ByteLink& link, const std::vector<ExchangeObserver*>& observers) {
    if (!observers.empty()) {
        // Read what is there without waiting, bounded so a chattering line cannot hold the
        // request back; DiscardInput then drops whatever is left.
        std::array<std::uint8_t, kReplyAreaSize> stray;
        int count = 0;
        while (count < kReplyAreaSize) {
            const int n = link.ReadBytes(stray.data() + count, kReplyAreaSize - count);
            if (n <= 0)
                break;
            count += std::min(n, kReplyAreaSize - count);
        }
        if (count > 0)
            for (ExchangeObserver* observer : observers)
                observer->StrayBytes(stray.data(), count);
    }
    link.DiscardInput();
}

namespace {

Command EchoCommand(const Frame& request, const Frame& echo, bool anyAddress = false) {
    Command command;
    command.kind = Command::Kind::Echo;
    command.request = request;
    command.echo = echo;
    command.anyAddress = anyAddress;
    return command;
}

Command ReadCommand(Command::Kind kind, const Frame& request) {
    Command command;
    command.kind = kind;
    command.request = request;
    return command;
}

// Judges the reply of a link that delivered one: fills what the kind reads.
Reason Judge(const Command& command, const ReplyBuffer& reply, CommandResult& result) {
    const Frame& request = command.request;
    switch (command.kind) {
    case Command::Kind::Echo:
        return CheckEcho(reply, command.echo, command.anyAddress);
    case Command::Kind::Bits: {
        const Reason reason = CheckReply(reply, request, true);
        if (reason == Reason::Ok)
            result.bits = BoardBits(CoilsOrInputsByte(reply));
        return reason;
    }
    case Command::Kind::Address: {
        // Only length, CRC and function tell a sound reply: the device may answer under its
        // own address.
        const Reason reason = CheckReply(reply, request, false);
        if (reason == Reason::Ok)
            result.value = AddressLowByte(reply);
        return reason;
    }
    case Command::Kind::Temperatures: {
        const Reason reason = CheckReply(reply, request, false);
        if (reason == Reason::Ok)
            result.temperatures = DecodeTemperatures(reply);
        return reason;
    }
    }
    return Reason::NoReply;
}

} // namespace

CommandResult JudgeExchange(const Command& command, const Exchange& exchange) {
    CommandResult result;
    result.address = command.request.Address();
    result.reason = exchange.reason;
    if (exchange.reason == Reason::Ok || exchange.reason == Reason::LinkLost) {
        // A link lost after the reply came whole still delivered the reply.
        const Reason judged = Judge(command, exchange.reply, result);
        if (exchange.reason == Reason::Ok || judged == Reason::Ok)
            result.reason = judged;
    }
    if (result.reason == Reason::Exception)
        result.exceptionCode = exchange.reply.At(2);
    return result;
}

Command SwitchCoilCommand(std::uint8_t address, int coil, bool on) {
    // A board confirms a single-coil write by echoing it.
    const Frame request = WriteCoilFrame(address, static_cast<std::uint8_t>(coil), on);
    return EchoCommand(request, request);
}

Command WriteAllCoilsCommand(std::uint8_t address, bool on) {
    const Frame request = WriteAllCoilsFrame(address, on);
    return EchoCommand(request, WriteMultipleEcho(request));
}

Command ReadCoilsCommand(std::uint8_t address) {
    return ReadCommand(Command::Kind::Bits, ReadCoilsFrame(address));
}

Command ReadInputsCommand(std::uint8_t address) {
    return ReadCommand(Command::Kind::Bits, ReadInputsFrame(address));
}

Command ReadAddressCommand(std::uint8_t address) {
    return ReadCommand(Command::Kind::Address, ReadAddressFrame(address));
}

Command SetAddressCommand(std::uint8_t newAddress) {
    return SetAddressCommand(kBroadcastAddress, newAddress);
}

Command SetAddressCommand(std::uint8_t address, std::uint8_t newAddress) {
    const Frame request = SetAddressFrame(address, newAddress);
    // Whichever device takes a request to address 0 answers under address 0 or its own.
    return EchoCommand(request, WriteMultipleEcho(request), address == kBroadcastAddress);
}

Command SetSpeedCommand(std::uint8_t address, std::uint8_t speedCode) {
    const Frame request = SetSpeedFrame(address, speedCode);
    return EchoCommand(request, WriteMultipleEcho(request), address == kBroadcastAddress);
}

Command ReadTemperaturesCommand(std::uint8_t id) {
    return ReadCommand(Command::Kind::Temperatures, ReadTemperaturesFrame(id));
}
