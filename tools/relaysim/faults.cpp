// Fault commands and their effect on a reply.
#include "tools/relaysim/faults.h"

#include "tools/relaysim/numbers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace {

// For each fault kind: its command word and how many positional arguments it takes, not counting a
// trailing "count N".
struct KindName {
    FaultKind kind;
    const char* name;
    int minArgs;
    int maxArgs;
};

constexpr KindName kKinds[] = {
    {FaultKind::Silence, "silence", 0, 0},     {FaultKind::Delay, "delay", 1, 1},
    {FaultKind::Late, "late", 0, 1},           {FaultKind::Split, "split", 0, 2},
    {FaultKind::Extra, "extra", 0, 1},         {FaultKind::BadCrc, "badcrc", 0, 0},
    {FaultKind::Exception, "exception", 1, 1}, {FaultKind::Noise, "noise", 0, 1},
    {FaultKind::Hangup, "hangup", 0, 1},
};

// Upper limit for every millisecond argument: 600000 ms is ten minutes.
constexpr int kMaxMs = 600000;
constexpr int kMaxNoise = 256;

const KindName* FindKind(FaultKind kind) {
    for (const KindName& k : kKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

} // namespace

FaultParse ParseFault(const std::vector<std::string>& words, const SimOptions& defaults) {
    FaultParse result;
    if (words.empty()) {
        result.error = "fault kind missing";
        return result;
    }
    const KindName* kind = nullptr;
    for (const KindName& k : kKinds)
        if (words[0] == k.name)
            kind = &k;
    if (!kind) {
        result.error = "unknown fault " + words[0];
        return result;
    }
    std::vector<std::string> args(words.begin() + 1, words.end());
    Fault& f = result.fault;
    f.kind = kind->kind;
    // A trailing "count N" is removed before the arguments are counted; for example, "delay 200
    // count 3" leaves args as "200", with remaining set to 3.
    if (args.size() >= 2 && args[args.size() - 2] == "count") {
        if (!ParseNumber(args.back(), 10, 1, 1000000, f.remaining)) {
            result.error = "bad count " + args.back();
            return result;
        }
        args.resize(args.size() - 2);
    }
    const int n = static_cast<int>(args.size());
    if (n < kind->minArgs || n > kind->maxArgs) {
        result.error = "wrong number of arguments for " + words[0];
        return result;
    }
    bool good = true;
    switch (f.kind) {
    case FaultKind::Silence:
    case FaultKind::BadCrc:
        break;
    case FaultKind::Delay:
        good = ParseNumber(args[0], 10, 0, kMaxMs, f.arg1);
        break;
    case FaultKind::Late:
        // The default is set first and is overwritten only when an argument is given.
        f.arg1 = defaults.lateMs;
        good = n == 0 || ParseNumber(args[0], 10, 0, kMaxMs, f.arg1);
        break;
    case FaultKind::Split:
        f.arg1 = defaults.splitAt;
        f.arg2 = defaults.splitGapMs;
        // The first argument is the byte position where the reply is cut, from 1 to 255; the
        // second is the gap in milliseconds.
        good = (n < 1 || ParseNumber(args[0], 10, 1, 255, f.arg1)) &&
               (n < 2 || ParseNumber(args[1], 10, 0, kMaxMs, f.arg2));
        break;
    case FaultKind::Extra:
        good = n == 0 || ParseNumber(args[0], 16, 0, 0xFF, f.arg1);
        break;
    case FaultKind::Exception:
        // The exception code is given in hex and must not be 0.
        good = ParseNumber(args[0], 16, 1, 0xFF, f.arg1);
        break;
    case FaultKind::Noise:
        f.arg1 = defaults.noiseBytes;
        good = n == 0 || ParseNumber(args[0], 10, 1, kMaxNoise, f.arg1);
        break;
    case FaultKind::Hangup:
        f.arg1 = defaults.hangupDownMs;
        good = n == 0 || ParseNumber(args[0], 10, 0, kMaxMs, f.arg1);
        break;
    }
    if (!good) {
        result.error = "bad argument for " + words[0];
        return result;
    }
    result.ok = true;
    return result;
}

std::string DescribeFault(const Fault& fault) {
    const KindName* kind = FindKind(fault.kind);
    // Extra and Exception arguments are shown in hex, matching the base they are parsed in, so a
    // description can be typed back as a command.
    std::string text = kind ? kind->name : "?";
    switch (fault.kind) {
    case FaultKind::Delay:
    case FaultKind::Late:
    case FaultKind::Noise:
    case FaultKind::Hangup:
        text += " " + std::to_string(fault.arg1);
        break;
    case FaultKind::Split:
        text += " " + std::to_string(fault.arg1) + " " + std::to_string(fault.arg2);
        break;
    case FaultKind::Extra:
    case FaultKind::Exception: {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", fault.arg1 & 0xFF);
        text += std::string(" ") + hex;
        break;
    }
    default:
        break;
    }
    if (fault.remaining >= 0)
        text += " count " + std::to_string(fault.remaining);
    return text;
}

std::optional<Fault> FaultTable::Take(int deviceIndex) {
    // A fault set for the device itself comes before the one set for "all".
    auto it = faults_.find(deviceIndex);
    if (it == faults_.end())
        it = faults_.find(kAll);
    if (it == faults_.end())
        return std::nullopt;
    // The copy is taken before the count goes down, so the caller sees the count as it was before
    // this use. For example, with count 2, the first Take leaves 1 and the second erases the
    // entry. A remaining of 0 or less never changes, so such a fault stays until it is cleared.
    Fault used = it->second;
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        faults_.erase(it);
    return used;
}

ReplyPlan FaultTable::Plan(const std::optional<Fault>& fault) const {
    ReplyPlan plan;
    // With no fault, the default plan is returned unchanged.
    if (!fault)
        return plan;
    switch (fault->kind) {
    // Silence, Hangup and Exception keep the device from executing the request; every other kind
    // still lets the request run and only alters the reply afterwards.
    case FaultKind::Silence:
        plan.execute = false;
        break;
    case FaultKind::Hangup:
        plan.execute = false;
        plan.hangup = true;
        break;
    case FaultKind::Exception:
        plan.execute = false;
        plan.exception = static_cast<std::uint8_t>(fault->arg1);
        break;
    default:
        break;
    }
    return plan;
}

void FaultTable::Shape(const std::optional<Fault>& fault, Bytes reply, ReplyPlan& plan) {
    plan.pieces.clear();
    // Silence and Hangup leave no pieces at all, so nothing is sent.
    if (fault && (fault->kind == FaultKind::Silence || fault->kind == FaultKind::Hangup))
        return;
    if (!fault) {
        plan.pieces.push_back({0, std::move(reply)});
        return;
    }
    int pauseMs = 0;
    switch (fault->kind) {
    case FaultKind::Delay:
    case FaultKind::Late:
        pauseMs = fault->arg1;
        break;
    case FaultKind::Extra:
        reply.push_back(static_cast<std::uint8_t>(fault->arg1));
        break;
    case FaultKind::BadCrc:
        // Flips every bit of the last byte, which belongs to the CRC, so the reply fails its CRC
        // check.
        reply.back() = static_cast<std::uint8_t>(reply.back() ^ 0xFF);
        break;
    case FaultKind::Noise: {
        Bytes noise;
        for (int i = 0; i < fault->arg1; ++i) {
            // xorshift: repeatable noise, so a failing test sees the same bytes again.
            noiseState_ ^= noiseState_ << 13;
            // noiseState_ lives in the table, so each burst continues one repeatable sequence
            // instead of starting over.
            noiseState_ ^= noiseState_ >> 17;
            noiseState_ ^= noiseState_ << 5;
            noise.push_back(static_cast<std::uint8_t>(noiseState_ >> 24));
        }
        // The noise goes in front of the reply, not after it.
        reply.insert(reply.begin(), noise.begin(), noise.end());
        break;
    }
    case FaultKind::Split: {
        // The cut point is clamped to the reply's length; for example, an 8-byte reply with split
        // 3 and gap 50 gives an immediate 3-byte piece and then a 5-byte piece after 50 ms. A cut
        // at or past the end gives one piece.
        const std::size_t at = std::min(reply.size(), static_cast<std::size_t>(fault->arg1));
        plan.pieces.push_back({0, Bytes(reply.begin(), reply.begin() + static_cast<long>(at))});
        if (at < reply.size())
            plan.pieces.push_back(
                {fault->arg2, Bytes(reply.begin() + static_cast<long>(at), reply.end())});
        return;
    }
    default:
        break;
    }
    // Delay and Late put their pause before the one piece; Extra, BadCrc and Noise send at once.
    plan.pieces.push_back({pauseMs, std::move(reply)});
}
