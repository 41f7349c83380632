// Command line of relaysim: parsing, checks and the help text built from the defaults.
#include "tools/relaysim/sim_options.h"

#include "tools/relaysim/numbers.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <set>
#include <sstream>

namespace {

// The whole text must be read as one non-negative number. "1.5" passes, while "1.5s", "-1", "" and
// a trailing space fail because the stream is not at its end.
bool ParseSeconds(const std::string& text, double& out) {
    std::istringstream in(text);
    double value = 0;
    if (!(in >> value) || !in.eof() || value < 0)
        return false;
    out = value;
    return true;
}

// Each comma-separated item must be a base-10 number in lo..hi. An empty item, as in "1,,2",
// fails, but a trailing comma adds no item. The output is cleared first, so a later call replaces
// an earlier list, and a failure may leave part of a list behind. Empty text yields no items and
// returns false.
bool ParseIntList(const std::string& text, long long lo, long long hi, std::vector<int>& out) {
    out.clear();
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ',')) {
        int value = 0;
        if (!ParseNumber(item, 10, lo, hi, value))
            return false;
        out.push_back(value);
    }
    return !out.empty();
}

// Gives "" for an empty list. The help text uses it to show the default board addresses.
std::string JoinList(const std::vector<int>& values) {
    std::string text;
    for (int v : values) {
        if (!text.empty())
            text += ",";
        text += std::to_string(v);
    }
    return text;
}

// The part of rest after marker, cut off rest; empty optional when marker is not there.
std::optional<std::string> CutAfter(std::string& rest, char marker) {
    // The first occurrence of marker is used. With rest "7@19200/8E1+5" and '+', the call returns
    // "5" and leaves rest as "7@19200/8E1".
    const auto at = rest.find(marker);
    if (at == std::string::npos)
        return std::nullopt;
    std::string part = rest.substr(at + 1);
    rest.erase(at);
    return part;
}

// Returns the first problem found, or an empty string when there is none. Board addresses, the
// sensor id and --device addresses share one set, so any address used twice across all of them is
// rejected. A sensor id of 0 means no sensor and is not counted.
std::string CheckOptions(const SimOptions& o) {
    std::set<int> used;
    for (int a : o.boardAddresses)
        if (!used.insert(a).second)
            return "board address " + std::to_string(a) + " given twice";
    if (o.sensorId != 0 && !used.insert(o.sensorId).second)
        return "sensor id " + std::to_string(o.sensorId) + " is also a board address";
    for (const DeviceSpec& d : o.devices)
        if (!used.insert(d.address).second)
            return "address " + std::to_string(d.address) + " taken twice";
    // The zero-address board may be any relay board on the line, including one added with
    // --device.
    const std::vector<DeviceSpec> all = LineDevices(o);
    if (o.zeroAddressBoard != 0 && std::none_of(all.begin(), all.end(), [&](const DeviceSpec& d) {
            return d.kind == DeviceKind::RelayBoard && d.address == o.zeroAddressBoard;
        }))
        return "--zero-board " + std::to_string(o.zeroAddressBoard) + " is not a board address";
    // Either both --ports and --com are given, or neither is.
    if (o.portsDir.empty() != (o.comNumber == 0))
        return "--ports and --com go together";
    if (!o.portsDir.empty() && !o.pty)
        return "--ports needs the pty";
    // A --listen gateway counts as a line on its own, even with both --no-pty and --no-tcp.
    if (!o.pty && !o.tcp && o.listeners.empty())
        return "no line left: both --no-pty and --no-tcp given";
    return {};
}

} // namespace

// For "board:7@19200/8E1+5" the steps run as follows. The kind is "board". Cutting at '+' gives
// turnaround 5, cutting at '/' gives format 8E1, cutting at '@' gives baud 19200, and "7" is left
// as the address. Out is written only on success.
bool ParseDeviceSpec(const std::string& text, DeviceSpec& out) {
    const auto colon = text.find(':');
    if (colon == std::string::npos)
        return false;
    DeviceSpec given;
    const std::string kind = text.substr(0, colon);
    if (kind == "board")
        given.kind = DeviceKind::RelayBoard;
    else if (kind == "sensor")
        given.kind = DeviceKind::TemperatureSensor;
    else if (kind == "other")
        given.kind = DeviceKind::Other;
    else
        return false;
    // The parts come in a fixed order, so each is cut off the end, the last one first; a part
    // out of order stays glued to another and fails its number check.
    std::string rest = text.substr(colon + 1);
    // A part that is absent keeps the value the DeviceSpec starts with.
    if (auto ms = CutAfter(rest, '+'))
        if (!ParseNumber(*ms, 10, 0, kMaxTurnaroundMs, given.turnaroundMs))
            return false;
    if (auto format = CutAfter(rest, '/')) {
        CharacterFormat parsed;
        if (!ParseLineFormatName(*format, parsed))
            return false;
        given.format = parsed;
    }
    // The lower bound of 1 rejects "@0", so a device's own speed, when given, is never 0.
    if (auto baud = CutAfter(rest, '@'))
        if (!ParseNumber(*baud, 10, 1, kMaxBaud, given.baud))
            return false;
    // After the cuts, only the address may remain. In "7+5@19200", cutting at '+' leaves
    // "5@19200", which fails the turnaround number check.
    if (!ParseNumber(rest, 10, kMinAddress, kMaxAddress, given.address))
        return false;
    out = given;
    return true;
}

// Boards come first, in the given order, then the sensor if its id is not 0, then the --device
// entries in command-line order.
std::vector<DeviceSpec> LineDevices(const SimOptions& o) {
    std::vector<DeviceSpec> all;
    for (int address : o.boardAddresses)
        all.push_back({DeviceKind::RelayBoard, address, 0, std::nullopt, -1});
    if (o.sensorId != 0)
        all.push_back({DeviceKind::TemperatureSensor, o.sensorId, 0, std::nullopt, -1});
    all.insert(all.end(), o.devices.begin(), o.devices.end());
    return all;
}

OptionsResult ParseOptions(const std::vector<std::string>& args) {
    OptionsResult result;
    SimOptions& o = result.options;
    // The board list starts empty, so a --boards list replaces the defaults instead of adding to
    // them. The defaults are restored after the loop only when neither --boards nor --device was
    // given.
    o.boardAddresses.clear();
    bool boardsGiven = false;
    bool sensorGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& name = args[i];
        // Reads the next argument as this option's value and moves i past it. Returns false when
        // the option is the last argument.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size())
                return false;
            out = args[++i];
            return true;
        };
        std::string v;
        bool good = true;
        // Help returns at once with ok set, ignoring later arguments. A bad option before it has
        // already ended the parse with an error.
        if (name == "-h" || name == "--help") {
            result.helpRequested = true;
            result.ok = true;
            return result;
        } else if (name == "--boards") {
            // "none" short-circuits the list parse and leaves no boards. A repeated --boards
            // replaces the earlier list.
            good = value(v) &&
                   (v == "none" || ParseIntList(v, kMinAddress, kMaxAddress, o.boardAddresses));
            if (v == "none")
                o.boardAddresses.clear();
            boardsGiven = true;
        } else if (name == "--zero-board") {
            good = value(v) && ParseNumber(v, 10, kMinAddress, kMaxAddress, o.zeroAddressBoard);
        } else if (name == "--zero-reply") {
            good = value(v) && (v == "zero" || v == "own");
            o.zeroReplyOwnAddress = v == "own";
        } else if (name == "--sensor") {
            // "0" is accepted apart from the address range, meaning no sensor.
            good =
                value(v) && (v == "0" || ParseNumber(v, 10, kMinAddress, kMaxAddress, o.sensorId));
            if (v == "0")
                o.sensorId = 0;
            sensorGiven = true;
        } else if (name == "--sensor-registers") {
            good = value(v) && ParseNumber(v, 10, 2, kMaxSensorRegisters, o.sensorRegisters);
        } else if (name == "--baud-code") {
            good = value(v) && ParseNumber(v, 10, 0, 0xFFFF, o.initialBaudCode);
        } else if (name == "--temps") {
            std::vector<int> temps;
            // Exactly two values are needed, each within int16.
            good = value(v) && ParseIntList(v, -32768, 32767, temps) && temps.size() == 2;
            if (good) {
                o.initialTemp1 = temps[0];
                o.initialTemp2 = temps[1];
            }
        } else if (name == "--device") {
            DeviceSpec given;
            // Each --device adds one entry. Unlike most options, a repeat adds instead of
            // overwriting.
            good = value(v) && ParseDeviceSpec(v, given);
            o.devices.push_back(given);
        } else if (name == "--format") {
            CharacterFormat format;
            good = value(v) && ParseLineFormatName(v, format);
            o.format = format;
        } else if (name == "--no-pty") {
            o.pty = false;
        } else if (name == "--ports") {
            good = value(v) && !v.empty();
            o.portsDir = v;
        } else if (name == "--com") {
            good = value(v) && ParseNumber(v, 10, 1, 255, o.comNumber);
        } else if (name == "--no-tcp") {
            o.tcp = false;
        } else if (name == "--tcp-port") {
            good = value(v) && ParseNumber(v, 10, 0, 65535, o.tcpPort);
        } else if (name == "--listen") {
            // PROTOCOL:PORT
            Listener listener;
            good = value(v);
            // The port is taken after the last colon. "modbus-tcp:5020" splits into the key
            // "modbus-tcp" and port 5020. Without a colon the protocol stays empty and the option
            // fails.
            const std::size_t colon = v.rfind(':');
            const auto protocol =
                colon == std::string::npos ? std::nullopt : LanProtocolFromKey(v.substr(0, colon));
            good =
                good && protocol && ParseNumber(v.substr(colon + 1), 10, 0, 65535, listener.port);
            if (good) {
                listener.protocol = *protocol;
                o.listeners.push_back(listener);
            }
        } else if (name == "--control-port") {
            good = value(v) && ParseNumber(v, 10, 0, 65535, o.controlPort);
        } else if (name == "--baud") {
            // 0 is allowed and, as the help text says, leaves pacing off.
            good = value(v) && ParseNumber(v, 10, 0, kMaxBaud, o.baud);
        } else if (name == "--gap-ms") {
            good = value(v) && ParseNumber(v, 10, 0, 60000, o.gapMs);
        } else if (name == "--turnaround") {
            good = value(v) && ParseNumber(v, 10, 0, kMaxTurnaroundMs, o.turnaroundMs);
        } else if (name == "--adapter-latency") {
            good = value(v) && ParseNumber(v, 10, 0, kMaxAdapterLatencyMs, o.adapterLatencyMs);
        } else if (name == "--time-limit") {
            good = value(v) && ParseSeconds(v, o.timeLimitSeconds);
        } else if (name == "--echo") {
            o.echo = true;
        } else if (name == "--exit-on-eof") {
            o.exitOnEof = true;
        } else {
            result.error = "unknown option " + name;
            return result;
        }
        if (!good) {
            result.error = "bad or missing value for " + name;
            return result;
        }
    }
    // A line described device by device holds only what was named.
    if (!boardsGiven && o.devices.empty())
        o.boardAddresses = SimOptions{}.boardAddresses;
    // For example, "--device board:7" alone yields a line with only board 7: no default boards and
    // no sensor.
    if (!sensorGiven && !o.devices.empty())
        o.sensorId = 0;
    // The checks run after the defaults are settled, so restored default boards also take part in
    // the duplicate-address check.
    result.error = CheckOptions(o);
    result.ok = result.error.empty();
    return result;
}

std::string HelpText() {
    // Defaults are read from a default-constructed SimOptions, so the bracketed values in the help
    // follow the code's defaults.
    const SimOptions d;
    std::ostringstream out;
    out << "Usage: relaysim [options]\n"
           "Simulates Modbus RTU relay boards and a temperature sensor on a pty and on TCP\n"
           "127.0.0.1 (raw RTU frames). Prints one 'ready' line once its lines are open.\n"
           "\n"
           "Devices:\n"
           "  --boards LIST          relay board addresses, comma separated, or none ["
        << JoinList(d.boardAddresses)
        << "]\n"
           "  --zero-board ADDR      the board that answers function 3/16 sent to address 0\n"
           "                         [the first board]\n"
           "  --zero-reply zero|own  address byte of those replies [zero]\n"
           "  --sensor ID            temperature sensor id, 0 for none ["
        << d.sensorId << "]\n"
        << "  --sensor-registers N   the sensor serves holding registers 1..N ["
        << d.sensorRegisters << "]\n"
        << "  --baud-code N          register 1001 of every board at start [" << d.initialBaudCode
        << "]\n"
        << "  --temps T1,T2          sensor registers 1 and 2, hundredths of a degree ["
        << d.initialTemp1 << "," << d.initialTemp2 << "]\n"
        << "  --device DEVICE        one more device, repeatable; DEVICE is\n"
           "                         KIND:ADDR[@BAUD][/FORMAT][+MS], in this order:\n"
           "                           KIND    board, sensor or other (a device of another\n"
           "                                   kind: every request gets exception 01)\n"
           "                           ADDR    its bus address, "
        << kMinAddress << ".." << kMaxAddress
        << "\n"
           "                           BAUD    the only line speed it understands [any]\n"
           "                           FORMAT  its line format [--format]\n"
           "                           MS      its turnaround [--turnaround]\n"
           "                         e.g. board:7@19200/8E1+5. With --device, the default\n"
           "                         boards and sensor are left out unless --boards or\n"
           "                         --sensor name them.\n"
           "  --format FMT           line format of every device without its own: 8N1, 8E1,\n"
           "                         8O1, 8N2, 8E2 or 8O2 [any]\n"
           "\n"
           "Devices that do not hear the line:\n"
           "  On the pty, a device whose speed or format is not the master's (read from the\n"
           "  pty's termios at each request) makes no sense of what it hears: it carries\n"
           "  nothing out and takes no fault. A request whose address byte is its own still\n"
           "  makes it answer, and the master hears that answer garbled: the reply it would\n"
           "  have given, each byte scrambled, the byte count scaled by master speed over\n"
           "  device speed, at least 2 bytes and never a sound frame. Other requests get\n"
           "  silence. Address 0 is answered by the chosen board if it hears the line, else\n"
           "  by the first board that does. A pty keeps no PARENB, so the master's parity\n"
           "  reads as odd with PARODD set, even with INPCK set, none otherwise. When the\n"
           "  speed cannot be read, --baud stands for it. Over TCP every device hears.\n"
           "\n"
           "Lines:\n"
           "  --no-pty               no pty\n"
           "  --ports DIR --com N    link DIR/COM<N> to the pty (removed again at exit)\n"
           "  --no-tcp               no TCP line\n"
           "  --tcp-port N           TCP port on 127.0.0.1, 0 = any free port ["
        << d.tcpPort << "]\n"
        << "  --listen PROTOCOL:PORT also serve the line on 127.0.0.1:PORT (0 = any free port)\n"
           "                         as a gateway speaking PROTOCOL: rtu-tcp, modbus-tcp,\n"
           "                         rtu-udp or modbus-udp; may be given several times. Over\n"
           "                         Modbus TCP and UDP a reply carries the request's\n"
           "                         transaction and unit id; a reply with a bad CRC is dropped\n"
           "                         as a gateway drops it\n"
           "  --control-port N       also take control commands on 127.0.0.1:N, 0 = any free\n"
           "                         port [off]\n"
           "\n"
           "Timing and lifetime:\n"
           "  --baud N               pace sent bytes at N baud (10 bits a byte), wait for the\n"
           "                         request's wire time and 3.5 characters before answering\n"
           "                         [off]\n"
           "  --gap-ms N             silence that ends an incomplete frame [3.5 characters,\n"
           "                         at least "
        << kMinPacedGapMs << " ms, when paced; otherwise " << kDefaultGapMs << " ms]\n"
        << "  --turnaround MS        a device's time from the request's end to its reply,\n"
           "                         when paced never less than 3.5 characters ["
        << d.turnaroundMs << "]\n"
        << "  --adapter-latency MS   pty: reply bytes wait in the adapter and reach the\n"
           "                         master together, MS after the first of them came, as\n"
           "                         behind a USB adapter's latency timer [0 = at once]\n"
           "  --echo                 every byte received comes straight back before any\n"
           "                         device answers, as from an RS-485 adapter that hears\n"
           "                         its own transmitter [off]\n"
           "  --time-limit S         stop after S seconds [no limit]\n"
           "  --exit-on-eof          stop when stdin ends; without it an ended stdin is only\n"
           "                         closed, so relaysim can run in the background\n"
           "It stops cleanly on SIGTERM, SIGINT, SIGHUP and the command 'quit'.\n"
           "\n"
           "Control commands (stdin or the control socket), one reply line each, 'ok ...' or\n"
           "'error ...':\n"
           "  status                            ok pty=PATH tcp=HOST:PORT ...\n"
           "  coils ADDR [HEX]                  read or set the coils: ok coils ADDR HEX\n"
           "  inputs ADDR [HEX]                 read or set the inputs: ok inputs ADDR HEX\n"
           "  reg ADDR REG [VALUE]              read or set a holding register\n"
           "  temp ID T1 T2                     set the sensor's temperatures (int16)\n"
           "  line                              the pty as the master set it:\n"
           "                                    ok line BAUD FORMAT\n"
           "  fault ADDR|all KIND [ARGS] [count N]   KIND is one of:\n"
           "      silence              no reply, request not carried out\n"
           "      delay MS             reply MS later\n"
           "      late [MS]            reply MS later, after the master gave up ["
        << d.lateMs << "]\n"
        << "      split [N [GAP_MS]]   first N bytes, a pause, the rest [" << d.splitAt << " "
        << d.splitGapMs << "]\n"
        << "      extra [HEX]          one more byte after the reply [00]\n"
           "      badcrc               reply with a wrong CRC\n"
           "      exception CODE       exception reply, request not carried out\n"
           "      noise [N]            N noise bytes before the reply ["
        << d.noiseBytes << "]\n"
        << "      hangup [MS]          pty: closed and reopened after MS (new path, COM link\n"
           "                           follows); TCP: connection reset ["
        << d.hangupDownMs << "]\n"
        << "    without count the fault stays until 'clear'; a device's own fault comes\n"
           "    before the fault of 'all'\n"
           "  clear [ADDR|all]                  remove faults (all of them without argument)\n"
           "  log [clear]                       ok log N, then N lines 'SECONDS LINE HEX ok|bad'\n"
           "  quit                              ok quit, then stop\n";
    return out.str();
}
