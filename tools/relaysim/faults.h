// Faults a device can be told to show on the wire, for a number of requests or until cleared,
// and how a fault turns a reply into what is sent.
#pragma once

#include "tools/relaysim/device_bus.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

enum class FaultKind { Silence, Delay, Late, Split, Extra, BadCrc, Exception, Noise, Hangup };

struct Fault {
    FaultKind kind = FaultKind::Silence;
    int arg1 = 0;
    int arg2 = 0;
    int remaining = -1; // requests it still applies to; -1 until cleared
};

struct FaultParse {
    bool ok = false;
    std::string error;
    Fault fault;
};

// Reads "KIND [ARGS] [count N]", the words after the target of a fault command.
FaultParse ParseFault(const std::vector<std::string>& words, const SimOptions& defaults);
std::string DescribeFault(const Fault& fault);

// What one request brings on the wire. Pieces go out one after the other, each after its
// pause; with hangup the line drops instead.
struct ReplyPlan {
    struct Piece {
        int pauseMs = 0;
        Bytes bytes;
    };
    bool execute = true; // the device carries the request out
    bool hangup = false;
    std::optional<std::uint8_t> exception;
    std::vector<Piece> pieces;
};

class FaultTable {
public:
    static constexpr int kAll = -1;

    void Set(int deviceIndex, const Fault& fault) { faults_[deviceIndex] = fault; }
    void Clear(int deviceIndex) { faults_.erase(deviceIndex); }
    void ClearAll() { faults_.clear(); }

    // The fault for a request to this device, counted as used: the device's own, else the
    // one for all devices.
    std::optional<Fault> Take(int deviceIndex);

    // Decides, before the request is carried out, what the fault does to it.
    ReplyPlan Plan(const std::optional<Fault>& fault) const;
    // Shapes the device's reply by the fault into the pieces of the plan.
    void Shape(const std::optional<Fault>& fault, Bytes reply, ReplyPlan& plan);

private:
    std::map<int, Fault> faults_;
    std::uint32_t noiseState_ = 0x2545F491u;
};
