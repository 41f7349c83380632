// The device commands against every fault a line can show, run through the exchange queue over
// a scripted line that answers like the simulated devices and then spoils the answer on purpose.
// No window, no process: the queue runs on this program's event loop.
#include "modbus/commands.h"
#include "modbus/crc.h"
#include "panel/exchange_queue.h"
#include "queued_link.h"
#include "tools/relaysim/device_bus.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

// What the scripted device does to its answer, or to the link.
enum class Fault {
    None,
    Silence,
    Short,         // the last byte never comes
    Extra,         // one byte too many
    BadCrc,        // the last byte flipped
    Exception,     // exception 02 instead of the answer
    WrongFunction, // another function code, CRC made to fit
    WrongAddress,  // another device's address, CRC made to fit
    ChangedData,   // a data byte changed, CRC made to fit
    WriteFails,    // the link refuses the request
    LinkDown,      // the link is down before the request
    NoLink,        // nothing connected
    LinkLost,      // half the answer, then the link goes down
};

const char* FaultName(Fault fault) {
    switch (fault) {
    case Fault::None:
        return "none";
    case Fault::Silence:
        return "silence";
    case Fault::Short:
        return "short";
    case Fault::Extra:
        return "extra";
    case Fault::BadCrc:
        return "bad crc";
    case Fault::Exception:
        return "exception";
    case Fault::WrongFunction:
        return "wrong function";
    case Fault::WrongAddress:
        return "wrong address";
    case Fault::ChangedData:
        return "changed data";
    case Fault::WriteFails:
        return "write fails";
    case Fault::LinkDown:
        return "link down";
    case Fault::NoLink:
        return "no link";
    case Fault::LinkLost:
        return "link lost";
    }
    return "?";
}

void Reseal(Bytes& frame) {
    frame.resize(frame.size() - 2);
    AppendCrc(frame);
}

Bytes Spoil(Bytes reply, Fault fault) {
    switch (fault) {
    case Fault::Silence:
        return {};
    case Fault::Short:
        reply.pop_back();
        break;
    case Fault::Extra:
        reply.push_back(0x00);
        break;
    case Fault::BadCrc:
        reply.back() ^= 0xFF;
        break;
    case Fault::Exception:
        reply = {reply[0], static_cast<std::uint8_t>(reply[1] | kExceptionFlag),
                 kIllegalDataAddress};
        AppendCrc(reply);
        break;
    case Fault::WrongFunction:
        reply[1] = kReadInputRegisters;
        Reseal(reply);
        break;
    case Fault::WrongAddress:
        reply[0] = static_cast<std::uint8_t>(reply[0] + 40);
        Reseal(reply);
        break;
    case Fault::ChangedData:
        reply[reply.size() - 3] ^= 0x01;
        Reseal(reply);
        break;
    case Fault::LinkLost:
        reply.resize(reply.size() / 2);
        break;
    default:
        break;
    }
    return reply;
}

// A line whose far end is the simulated devices: a written request is answered at once, spoilt
// as the fault says.
class ScriptedLink : public QueuedLink {
public:
    explicit ScriptedLink(Fault fault) : fault_(fault) { up = fault != Fault::LinkDown; }

    Bytes written;

    int WriteBytes(const std::uint8_t* data, int count) override {
        QueuedLink::WriteBytes(data, count);
        if (fault_ == Fault::WriteFails)
            return 0;
        written.assign(data, data + count);
        const int device = devices_.Route(written);
        if (device >= 0) {
            const Bytes reply = Spoil(devices_.Execute(device, written), fault_);
            if (!reply.empty())
                Arrive(reply);
        }
        // Half the answer came; then the line goes down.
        if (fault_ == Fault::LinkLost)
            HangUp();
        return count;
    }

    DeviceBus& Devices() { return devices_; }

private:
    Fault fault_;
    DeviceBus devices_{SimOptions{}};
};

// One command: what it sends, and the value a sound exchange gives, as text.
struct NamedCommand {
    const char* name;
    bool write;
    Command command;
    std::function<std::string(const CommandResult&)> value;
};

std::string BitsText(const BoardBits& bits) {
    return bits.to_string();
}

const std::vector<NamedCommand>& Commands() {
    const auto none = [](const CommandResult&) { return std::string(); };
    const auto bits = [](const CommandResult& r) { return BitsText(r.bits); };
    static const std::vector<NamedCommand> commands = {
        {"switch coil", true, SwitchCoilCommand(2, 3, true), none},
        {"all coils on", true, WriteAllCoilsCommand(1, true), none},
        {"read coils", false, ReadCoilsCommand(1), bits},
        {"read inputs", false, ReadInputsCommand(2), bits},
        {"read address", false, ReadAddressCommand(),
         [](const CommandResult& r) { return std::to_string(r.value); }},
        {"set address", true, SetAddressCommand(1), none},
        {"set speed", true, SetSpeedCommand(1, 5), none},
        {"read temperatures", false, ReadTemperaturesCommand(3),
         [](const CommandResult& r) {
             return std::to_string(r.temperatures.first) + "/" +
                    std::to_string(r.temperatures.second);
         }},
    };
    return commands;
}

// The reason each fault must give, and where a command may differ.
Reason Expected(Fault fault, const NamedCommand& command) {
    const std::string name = command.name;
    // The address requests go to address 0: any device may answer them under its own address.
    const bool anyAddress =
        name == "read address" || name == "set address" || name == "read temperatures";
    switch (fault) {
    case Fault::None:
        return Reason::Ok;
    case Fault::Silence:
        return Reason::NoReply;
    case Fault::Short:
        return Reason::ShortReply;
    case Fault::Extra:
        // A write's echo still stands first; a read must come exact.
        return command.write ? Reason::Ok : Reason::LongReply;
    case Fault::BadCrc:
        return Reason::BadCrc;
    case Fault::Exception:
        return Reason::Exception;
    case Fault::WrongFunction:
        return Reason::WrongFunction;
    case Fault::WrongAddress:
        return anyAddress ? Reason::Ok : Reason::WrongAddress;
    case Fault::ChangedData:
        return command.write ? Reason::EchoMismatch : Reason::Ok;
    case Fault::WriteFails:
        return Reason::WriteFailed;
    case Fault::LinkDown:
    case Fault::NoLink:
        return Reason::NoLink;
    case Fault::LinkLost:
        return Reason::LinkLost;
    }
    return Reason::Ok;
}

struct Result {
    Outcome outcome;
    std::string value;
    Bytes written;
};

TEST(Commands, EveryFaultAgainstEveryCommand) {
    const std::vector<Fault> faults = {
        Fault::None,        Fault::Silence,    Fault::Short,         Fault::Extra,
        Fault::BadCrc,      Fault::Exception,  Fault::WrongFunction, Fault::WrongAddress,
        Fault::ChangedData, Fault::WriteFails, Fault::LinkDown,      Fault::NoLink,
        Fault::LinkLost};
    // Each case has a line and a queue of its own: all run side by side on the one event loop,
    // so the cases that wait out a silent line cost one reply window together.
    struct Case {
        Fault fault;
        const NamedCommand* command;
        ScriptedLink link;
        ExchangeQueue queue;
        std::optional<Result> result;
        Case(Fault f, const NamedCommand* c) : fault(f), command(c), link(f) {}
    };
    std::list<Case> cases;
    for (Fault fault : faults) {
        for (const NamedCommand& command : Commands()) {
            Case& c = cases.emplace_back(fault, &command);
            c.link.Devices().At(0).coils = 0x5A;
            c.link.Devices().At(1).inputs = 0xC3;
            if (fault != Fault::NoLink)
                c.queue.SetLink(&c.link);
            c.queue.Enqueue(command.command, ExchangeQueue::Priority::Operator,
                            [&c](const CommandResult& r) {
                                c.result = Result{r, c.command->value(r), c.link.written};
                            });
        }
    }
    ASSERT_TRUE(RunUntil([&] {
        for (const Case& c : cases)
            if (!c.result)
                return false;
        return true;
    }));

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(FaultName(c.fault)) + " / " + c.command->name);
        const Result& result = *c.result;
        const Reason expected = Expected(c.fault, *c.command);
        EXPECT_EQ(ReasonName(result.outcome.reason), std::string(ReasonName(expected)))
            << result.outcome.Text();
        EXPECT_EQ(result.outcome.Ok(), expected == Reason::Ok);
        if (expected == Reason::Exception) {
            EXPECT_EQ(result.outcome.exceptionCode, kIllegalDataAddress);
        }
        const bool sent =
            c.fault != Fault::NoLink && c.fault != Fault::LinkDown && c.fault != Fault::WriteFails;
        EXPECT_EQ(!result.written.empty(), sent);
        if (c.fault == Fault::None && !c.command->write) {
            const std::string name = c.command->name;
            const std::string value = name == "read coils"     ? "01011010"
                                      : name == "read inputs"  ? "11000011"
                                      : name == "read address" ? "1"
                                                               : "2345/-510";
            EXPECT_EQ(result.value, value);
        }
    }
}

TEST(Commands, OutcomeTextsNameTheDeviceAndTheException) {
    Outcome outcome;
    outcome.address = 2;
    outcome.reason = Reason::NoReply;
    EXPECT_EQ(outcome.Text(), "no reply from the device at address 2");
    outcome.reason = Reason::Exception;
    outcome.exceptionCode = kIllegalDataAddress;
    EXPECT_EQ(outcome.Text(),
              "the device at address 2 refused the request: exception 02 (illegal data address)");
    outcome.exceptionCode = 0x04;
    EXPECT_NE(outcome.Text().find("(device failure)"), std::string::npos);
    outcome.exceptionCode = 0x7E;
    EXPECT_NE(outcome.Text().find("(unknown exception)"), std::string::npos);
}

// Records what the queue tells whoever watches the line.
class Recorder : public ExchangeObserver {
public:
    std::vector<std::string> events;
    void RequestSent(const Frame& request) override {
        events.push_back("sent " + std::to_string(request.Function()));
    }
    void ExchangeEnded(const Frame&, const ReplyBuffer& reply, const Outcome& outcome) override {
        events.push_back("ended " + std::to_string(reply.count) + " " + ReasonName(outcome.reason));
    }
};

TEST(Commands, TheQueueDropsStaleBytesAndWritesOnce) {
    ScriptedLink link(Fault::None);
    Recorder recorder;
    ExchangeQueue queue;
    queue.SetLink(&link);
    queue.AddObserver(&recorder);
    // A late reply to an earlier request is waiting.
    link.waiting = {0x01, 0x05, 0x00, 0x03};

    const CommandResult reading = RunCommand(queue, ReadTemperaturesCommand(3));

    EXPECT_TRUE(reading.Ok()) << reading.Text();
    EXPECT_EQ(reading.temperatures.first, 2345);
    EXPECT_EQ(link.writes, 1);
    EXPECT_EQ(recorder.events, (std::vector<std::string>{"sent 3", "ended 9 ok"}));
}

TEST(Commands, NothingAwaitedWhenTheRequestCannotGoOut) {
    for (Fault fault : {Fault::NoLink, Fault::LinkDown, Fault::WriteFails}) {
        SCOPED_TRACE(FaultName(fault));
        ScriptedLink link(fault);
        Recorder recorder;
        ExchangeQueue queue;
        if (fault != Fault::NoLink)
            queue.SetLink(&link);
        queue.AddObserver(&recorder);
        const CommandResult reading = RunCommand(queue, ReadTemperaturesCommand(3));
        EXPECT_FALSE(reading.Ok());
        EXPECT_EQ(link.readsSinceWrite, 0)
            << "nothing is awaited for a request that did not go out";
        EXPECT_FALSE(queue.Busy());
        ASSERT_FALSE(recorder.events.empty());
        EXPECT_EQ(recorder.events.back().substr(0, 8), "ended 0 ");
    }
}

TEST(Commands, AddressRepliesUnderTheDevicesOwnAddressAreTaken) {
    // Devices that answer an address-0 request under their own address.
    ScriptedLink link(Fault::WrongAddress);
    ExchangeQueue queue;
    queue.SetLink(&link);
    const CommandResult address = RunCommand(queue, ReadAddressCommand());
    EXPECT_TRUE(address.Ok()) << address.Text();
    EXPECT_EQ(address.value, 1);
    EXPECT_TRUE(RunCommand(queue, SetAddressCommand(7)).Ok());
    // A speed change sent to a board's own address must come back from that board.
    EXPECT_EQ(RunCommand(queue, SetSpeedCommand(2, 3)).reason, Reason::WrongAddress);
}

} // namespace
