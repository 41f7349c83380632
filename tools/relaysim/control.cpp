// Control commands of relaysim, one reply line each.
#include "tools/relaysim/control.h"

#include "tools/relaysim/numbers.h"

#include <charconv>
#include <cstdio>
#include <sstream>
#include <vector>

namespace {

// Record drops the oldest entry once the log holds this many, so the log stays bounded and a "log"
// reply has at most this many entry lines.
constexpr std::size_t kMaxLogEntries = 20000;

// Masks the value to its low byte, so the text is always two uppercase hex digits and fits the
// three-character buffer; for example, 0x1A5 gives "A5".
std::string Hex2(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

std::string Error(const std::string& why) {
    return "error " + why;
}

// The device a command names, or an error text.
int DeviceOf(SimState& s, const std::string& word, std::string& error) {
    int address = 0;
    // The word must be a decimal number from 0 to 255; anything else sets the error and gives -1
    // without a bus lookup.
    if (!ParseNumber(word, 10, 0, 255, address)) {
        error = Error("bad address " + word);
        return -1;
    }
    // A well-formed address that no device has also gives -1, with its own error text.
    const int index = s.bus.IndexOf(address);
    if (index < 0)
        error = Error("no device at " + word);
    return index;
}

// "all" or the address of a device: the fault table's entry for it; error set when the word
// names no device.
int FaultTargetOf(SimState& s, const std::string& word, std::string& error) {
    // Callers test whether error is empty, not the sign of the result, so "all" stays apart from a
    // failed lookup whatever value kAll has.
    return word == "all" ? FaultTable::kAll : DeviceOf(s, word, error);
}

std::string BitsCommand(SimState& s, const std::vector<std::string>& w) {
    // RunCommand sends only "coils" and "inputs" here, so the command word alone picks which byte
    // of the board is read or set.
    const bool coils = w[0] == "coils";
    if (w.size() < 2 || w.size() > 3)
        return Error("usage: " + w[0] + " ADDR [HEX]");
    std::string error;
    const int index = DeviceOf(s, w[1], error);
    if (index < 0)
        return error;
    Device& d = s.bus.At(index);
    if (d.kind != DeviceKind::RelayBoard)
        return Error(w[1] + " is not a relay board");
    // With a third word, the whole byte is replaced at once; for example, "coils 3 0F" sets bits 0
    // to 3 of board 3 and clears the rest. The reply then reports the byte as it stands, so a read
    // and a write answer in the same form, here "ok coils 3 0F".
    if (w.size() == 3) {
        int value = 0;
        if (!ParseNumber(w[2], 16, 0, 0xFF, value))
            return Error("bad byte " + w[2]);
        (coils ? d.coils : d.inputs) = static_cast<std::uint8_t>(value);
    }
    return "ok " + w[0] + " " + w[1] + " " + Hex2(coils ? d.coils : d.inputs);
}

std::string RegCommand(SimState& s, const std::vector<std::string>& w) {
    if (w.size() < 3 || w.size() > 4)
        return Error("usage: reg ADDR REG [VALUE]");
    std::string error;
    const int index = DeviceOf(s, w[1], error);
    if (index < 0)
        return error;
    int reg = 0;
    if (!ParseNumber(w[2], 10, 0, 0xFFFF, reg))
        return Error("bad register " + w[2]);
    if (w.size() == 4) {
        int value = 0;
        // The range starts at -32768 so signed values can be given; the cast wraps them, for
        // example -1 is stored as 65535, which the read-back reply then shows. A value outside the
        // range and a write the bus refuses both end here, before anything is read.
        if (!ParseNumber(w[3], 10, -32768, 0xFFFF, value) ||
            !s.bus.WriteRegister(index, reg, static_cast<std::uint16_t>(value)))
            return Error("cannot write register " + w[2] + " of " + w[1] + " with " + w[3]);
    }
    // Reads back after any write, so the reply shows what the device holds, not the text that was
    // typed.
    std::uint16_t value = 0;
    if (!s.bus.ReadRegister(index, reg, value))
        return Error("no register " + w[2] + " at " + w[1]);
    return "ok reg " + w[1] + " " + w[2] + " " + std::to_string(value);
}

std::string TempCommand(SimState& s, const std::vector<std::string>& w) {
    if (w.size() != 4)
        return Error("usage: temp ID T1 T2");
    std::string error;
    const int index = DeviceOf(s, w[1], error);
    if (index < 0)
        return error;
    if (s.bus.At(index).kind != DeviceKind::TemperatureSensor)
        return Error(w[1] + " is not a temperature sensor");
    int t1 = 0;
    int t2 = 0;
    // Both values are checked before either is written, so one bad temperature leaves the sensor
    // as it was; for example, 2150 stands for 21.50 degrees.
    if (!ParseNumber(w[2], 10, -32768, 32767, t1) || !ParseNumber(w[3], 10, -32768, 32767, t2))
        return Error("temperatures are int16 hundredths of a degree");
    // Sensor registers are numbered from 1, so these are registers[0] and registers[1], the two
    // the DeviceBus constructor seeds with the initial temperatures.
    s.bus.WriteRegister(index, 1, static_cast<std::uint16_t>(t1));
    s.bus.WriteRegister(index, 2, static_cast<std::uint16_t>(t2));
    return "ok temp " + w[1] + " " + std::to_string(t1) + " " + std::to_string(t2);
}

std::string FaultCommand(SimState& s, const std::vector<std::string>& w) {
    if (w.size() < 3)
        return Error("usage: fault ADDR|all KIND [ARGS] [count N]");
    std::string error;
    const int target = FaultTargetOf(s, w[1], error);
    if (!error.empty())
        return error;
    // Everything after the target goes to ParseFault, and the options supply the values for
    // arguments that are left out.
    FaultParse parsed = ParseFault(std::vector<std::string>(w.begin() + 2, w.end()), s.options);
    if (!parsed.ok)
        return Error(parsed.error);
    s.faults.Set(target, parsed.fault);
    // The reply uses DescribeFault rather than the typed words, so defaults that were filled in
    // become visible, for example the delay of a bare "late".
    return "ok fault " + w[1] + " " + DescribeFault(parsed.fault);
}

std::string ClearCommand(SimState& s, const std::vector<std::string>& w) {
    if (w.size() > 2)
        return Error("usage: clear [ADDR|all]");
    // A bare "clear" calls ClearAll, while "clear all" passes kAll to Clear in the same way as a
    // device target.
    if (w.size() == 1) {
        s.faults.ClearAll();
        return "ok clear";
    }
    std::string error;
    const int target = FaultTargetOf(s, w[1], error);
    if (!error.empty())
        return error;
    s.faults.Clear(target);
    return "ok clear " + w[1];
}

std::string LineCommand(SimState& s, const std::vector<std::string>& w) {
    if (w.size() != 1)
        return Error("usage: line");
    // ptyFd is negative while the pty is not up, so there is no master side to read.
    if (s.ptyFd < 0)
        return Error("no pty");
    const LineSettings line = ReadPtyLine(s.ptyFd, s.options.baud);
    if (!line.format)
        return Error("cannot read the pty's settings");
    return "ok line " + std::to_string(line.baud) + " " + LineFormatName(*line.format);
}

std::string LogCommand(SimState& s, const std::vector<std::string>& w) {
    // "log clear" is tested before the size check, because otherwise its two words would be
    // rejected as wrong usage.
    if (w.size() == 2 && w[1] == "clear") {
        s.log.clear();
        return "ok log cleared";
    }
    if (w.size() != 1)
        return Error("usage: log [clear]");
    // The count comes first, so a reader knows how many entry lines follow the header line.
    std::string reply = "ok log " + std::to_string(s.log.size());
    for (const LogEntry& entry : s.log)
        reply += "\n" + FormatLogEntry(entry);
    return reply;
}

} // namespace

void SimState::Record(double seconds, const std::string& line, const Bytes& bytes, bool frame) {
    // Popping before pushing keeps the deque at kMaxLogEntries at most, discarding the oldest
    // frame first.
    if (log.size() >= kMaxLogEntries)
        log.pop_front();
    log.push_back({seconds, line, bytes, frame});
}

std::string HexBytes(const Bytes& bytes) {
    // Two digits per byte with no separator; an empty byte list gives an empty string.
    std::string text;
    for (std::uint8_t b : bytes)
        text += Hex2(b);
    return text;
}

std::string FormatLogEntry(const LogEntry& entry) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.6f", entry.seconds);
    // One line per entry: seconds with six decimals, the line name, the bytes in hex, and "ok" or
    // "bad"; for example, "1.250000 pty 0103 ok".
    return std::string(seconds) + " " + entry.line + " " + HexBytes(entry.bytes) + " " +
           (entry.frame ? "ok" : "bad");
}

std::string RunCommand(SimState& s, const std::string& line) {
    std::vector<std::string> w;
    std::istringstream in(line);
    // Splits on any whitespace, so extra spaces between words change nothing and a blank line
    // yields no words.
    for (std::string word; in >> word;)
        w.push_back(word);
    if (w.empty())
        return {};
    const std::string& name = w[0];
    // Command names are compared exactly, so they are case-sensitive.
    if (name == "status")
        return "ok " + s.status;
    if (name == "coils" || name == "inputs")
        return BitsCommand(s, w);
    if (name == "reg")
        return RegCommand(s, w);
    if (name == "temp")
        return TempCommand(s, w);
    if (name == "fault")
        return FaultCommand(s, w);
    if (name == "clear")
        return ClearCommand(s, w);
    if (name == "log")
        return LogCommand(s, w);
    if (name == "line")
        return LineCommand(s, w);
    if (name == "quit") {
        // Only sets the flag in the state; this function stops nothing itself.
        s.quit = true;
        return "ok quit";
    }
    if (name == "help")
        return "ok commands: status coils inputs reg temp line fault clear log quit (see --help)";
    return Error("unknown command " + name);
}
