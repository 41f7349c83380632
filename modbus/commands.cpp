// The device commands over the one exchange.
#include "modbus/commands.h"

#include <algorithm>
#include <array>

void ModbusMaster::AddObserver(ExchangeObserver* observer) {
    observers_.push_back(observer);
}

void ModbusMaster::RemoveObserver(ExchangeObserver* observer) {
    observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void ModbusMaster::DropUnasked() {
    if (busy_ || !link_ || !link_->IsUp())
        return;
    DiscardWaiting();
}

void ModbusMaster::DiscardWaiting() {
    if (!observers_.empty()) {
        // Read what is there without waiting, bounded so a chattering line cannot hold the
        // request back; DiscardInput then drops whatever is left.
        std::array<std::uint8_t, kReplyAreaSize> stray;
        int count = 0;
        while (count < kReplyAreaSize) {
            const int n = link_->ReadBytes(stray.data() + count, kReplyAreaSize - count);
            if (n <= 0)
                break;
            count += std::min(n, kReplyAreaSize - count);
        }
        if (count > 0)
            for (ExchangeObserver* observer : observers_)
                observer->StrayBytes(stray.data(), count);
    }
    link_->DiscardInput();
}

Exchange ModbusMaster::Transact(const Frame& request, const std::function<void()>& afterSend) {
    Exchange exchange;
    // One exchange at a time: the idle hook runs inside this one and must not start another.
    struct BusyScope {
        bool& busy;
        explicit BusyScope(bool& flag) : busy(flag) { busy = true; }
        ~BusyScope() { busy = false; }
    } busyScope{busy_};
    if (!link_ || !link_->IsUp()) {
        exchange.reason = Reason::NoLink;
        return exchange;
    }
    DiscardWaiting();
    for (ExchangeObserver* observer : observers_)
        observer->RequestSent(request);
    if (link_->WriteBytes(request.Data(), request.length) != request.length) {
        exchange.reason = link_->IsUp() ? Reason::WriteFailed : Reason::LinkLost;
        return exchange;
    }
    if (afterSend)
        afterSend();
    if (idle_)
        idle_();
    exchange.reply = AwaitReply(*link_, request, idle_);
    if (!exchange.reply.complete && !link_->IsUp())
        exchange.reason = Reason::LinkLost;
    return exchange;
}

template <class Result, class Judge>
Result ModbusMaster::Run(const Frame& request, Judge judge,
                         const std::function<void()>& afterSend) {
    const Exchange exchange = Transact(request, afterSend);
    Result result;
    result.address = request.Address();
    result.reason = exchange.reason;
    if (exchange.reason == Reason::Ok || exchange.reason == Reason::LinkLost) {
        // A link lost after the reply came whole still delivered the reply.
        const Reason judged = judge(exchange.reply, result);
        if (exchange.reason == Reason::Ok || judged == Reason::Ok)
            result.reason = judged;
    }
    if (result.reason == Reason::Exception)
        result.exceptionCode = exchange.reply.At(2);
    for (ExchangeObserver* observer : observers_)
        observer->ExchangeEnded(request, exchange.reply, result);
    return result;
}

namespace {

// A write confirmed by `echo`.
auto ByEcho(const Frame& echo, bool anyAddress = false) {
    return [echo, anyAddress](const ReplyBuffer& reply, Outcome&) {
        return CheckEcho(reply, echo, anyAddress);
    };
}

// A read of the eight coils or inputs of a board.
Reason JudgeBits(const Frame& request, const ReplyBuffer& reply, Reading<BoardBits>& result) {
    const Reason reason = CheckReply(reply, request, true);
    if (reason == Reason::Ok)
        result.value = BoardBits(CoilsOrInputsByte(reply));
    return reason;
}

} // namespace

Outcome ModbusMaster::SwitchCoil(std::uint8_t address, int coil, bool on) {
    // A board confirms a single-coil write by echoing it.
    const Frame request = WriteCoilFrame(address, static_cast<std::uint8_t>(coil), on);
    return Run<Outcome>(request, ByEcho(request));
}

Outcome ModbusMaster::WriteAllCoils(std::uint8_t address, bool on) {
    const Frame request = WriteAllCoilsFrame(address, on);
    return Run<Outcome>(request, ByEcho(WriteMultipleEcho(request)));
}

Reading<BoardBits> ModbusMaster::ReadCoils(std::uint8_t address) {
    const Frame request = ReadCoilsFrame(address);
    return Run<Reading<BoardBits>>(request, [&](const ReplyBuffer& reply, auto& result) {
        return JudgeBits(request, reply, result);
    });
}

Reading<BoardBits> ModbusMaster::ReadInputs(std::uint8_t address) {
    const Frame request = ReadInputsFrame(address);
    return Run<Reading<BoardBits>>(request, [&](const ReplyBuffer& reply, auto& result) {
        return JudgeBits(request, reply, result);
    });
}

Reading<std::uint8_t> ModbusMaster::ReadAddress() {
    const Frame request = ReadAddressFrame();
    return Run<Reading<std::uint8_t>>(request, [&](const ReplyBuffer& reply, auto& result) {
        // Only length, CRC and function tell a sound reply: the device may answer under its
        // own address.
        const Reason reason = CheckReply(reply, request, false);
        if (reason == Reason::Ok)
            result.value = AddressLowByte(reply);
        return reason;
    });
}

Outcome ModbusMaster::SetAddress(std::uint8_t newAddress) {
    const Frame request = SetAddressFrame(newAddress);
    return Run<Outcome>(request, ByEcho(WriteMultipleEcho(request), true));
}

Outcome ModbusMaster::SetSpeed(std::uint8_t address, std::uint8_t speedCode) {
    const Frame request = SetSpeedFrame(address, speedCode);
    return Run<Outcome>(request, ByEcho(WriteMultipleEcho(request), address == kBroadcastAddress));
}

Reading<Temperatures> ModbusMaster::ReadTemperatures(std::uint8_t id,
                                                     const std::function<void()>& afterSend) {
    const Frame request = ReadTemperaturesFrame(id);
    return Run<Reading<Temperatures>>(
        request,
        [&](const ReplyBuffer& reply, auto& result) {
            const Reason reason = CheckReply(reply, request, false);
            if (reason == Reason::Ok)
                result.value = DecodeTemperatures(reply);
            return reason;
        },
        afterSend);
}
