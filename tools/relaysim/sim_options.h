// Every setting of relaysim with its default, in one struct, and the command line that sets it.
#pragma once

#include "link/modbus_line.h"
#include "modbus/mbap.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// "Other" stands for a Modbus device of some other make on the same line: it refuses every
// request with "illegal function", so a scanner can tell it from a relay board and from silence.
enum class DeviceKind { RelayBoard, TemperatureSensor, Other };

// One device of --device: where it sits on the line and how it talks.
struct DeviceSpec {
    DeviceKind kind = DeviceKind::RelayBoard;
    int address = 0;
    int baud = 0;                     // its line speed; 0 = it understands any speed
    std::optional<CharacterFormat> format; // its own format; none = SimOptions::format
    int turnaroundMs = -1;            // its own turnaround; -1 = SimOptions::turnaroundMs
};

// One more port of --listen: a gateway's protocol on 127.0.0.1.
struct Listener {
    LanProtocol protocol = LanProtocol::RtuTcp;
    int port = 0; // 0 = any free port, printed in the ready line
};

struct SimOptions {
    // Devices on the line. Devices from --device come after the boards and the sensor; when
    // there are any, the default boards and sensor are left out unless chosen explicitly.
    std::vector<int> boardAddresses{1, 2};
    int zeroAddressBoard = 0;         // board address that answers requests to address 0; 0 = first
    bool zeroReplyOwnAddress = false; // address-0 replies carry 00 (false) or the board's address
    int sensorId = 3;                 // 0 = no temperature sensor
    int sensorRegisters = 2;          // the sensor serves holding registers 1..sensorRegisters
    int initialBaudCode = 3;          // register 1001 at start (3 = 9600)
    int initialTemp1 = 2345;          // hundredths of a degree
    int initialTemp2 = -510;
    std::vector<DeviceSpec> devices;
    std::optional<CharacterFormat> format; // every device without its own; none = any format

    // Lines.
    bool pty = true;
    std::string portsDir; // with comNumber: where COM<n> links to the pty
    int comNumber = 0;
    bool tcp = true;
    int tcpPort = 8090;   // 0 = any free port, printed in the ready line
    int controlPort = -1; // -1 = no control socket; 0 = any free port
    std::vector<Listener> listeners; // further ports, each speaking its own protocol

    // Wire timing.
    int baud = 0;             // 0 = no pacing
    int gapMs = 0;            // silence that ends a broken frame; 0 = 3.5 chars or kDefaultGapMs
    int turnaroundMs = 0;     // a device's time from the request's end to its reply
    int adapterLatencyMs = 0; // pty: reply bytes reach the master in bursts this far apart
    bool echo = false;        // every byte the master sends comes back to it, as through an
                              // RS-485 adapter that echoes, before any device answers

    // Lifetime.
    double timeLimitSeconds = 0; // 0 = run until told to stop
    bool exitOnEof = false;      // stdin at end of file ends the program

    // Fault arguments when a command leaves them out.
    int lateMs = 1000;
    int hangupDownMs = 0;
    int noiseBytes = 4;
    int splitAt = 3;
    int splitGapMs = 50;
};

// Limits and fixed values used where options meet the wire.
inline constexpr int kMinAddress = 1;
inline constexpr int kMaxAddress = 247;
inline constexpr int kDefaultGapMs = 20;
inline constexpr int kMinPacedGapMs = 2;
inline constexpr int kMaxSensorRegisters = 200;
inline constexpr int kMaxBaud = 4000000;
inline constexpr int kMaxTurnaroundMs = 60000;
inline constexpr int kMaxAdapterLatencyMs = 1000;

struct OptionsResult {
    bool ok = false;
    bool helpRequested = false;
    std::string error;
    SimOptions options;
};

OptionsResult ParseOptions(const std::vector<std::string>& args);
// "KIND:ADDR[@BAUD][/FORMAT][+MS]", KIND one of board, sensor, other.
bool ParseDeviceSpec(const std::string& text, DeviceSpec& out);
// Every device on the line in order: the boards, the sensor, then those of --device.
std::vector<DeviceSpec> LineDevices(const SimOptions& options);
std::string HelpText();
