// Every setting of relaysim with its default, in one struct, and the command line that sets it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SimOptions {
    // Devices on the line.
    std::vector<int> boardAddresses{1, 2};
    int zeroAddressBoard = 0;         // board address that answers requests to address 0; 0 = first
    bool zeroReplyOwnAddress = false; // address-0 replies carry 00 (false) or the board's address
    int sensorId = 3;                 // 0 = no temperature sensor
    int sensorRegisters = 2;          // the sensor serves holding registers 1..sensorRegisters
    int initialBaudCode = 3;          // register 1001 at start (3 = 9600)
    int initialTemp1 = 2345;          // hundredths of a degree
    int initialTemp2 = -510;

    // Lines.
    bool pty = true;
    std::string portsDir; // with comNumber: where COM<n> links to the pty
    int comNumber = 0;
    bool tcp = true;
    int tcpPort = 8090;   // 0 = any free port, printed in the ready line
    int controlPort = -1; // -1 = no control socket; 0 = any free port

    // Wire timing.
    int baud = 0;  // 0 = no pacing
    int gapMs = 0; // silence that ends a broken frame; 0 = 3.5 chars or kDefaultGapMs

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

struct OptionsResult {
    bool ok = false;
    bool helpRequested = false;
    std::string error;
    SimOptions options;
};

OptionsResult ParseOptions(const std::vector<std::string>& args);
std::string HelpText();
