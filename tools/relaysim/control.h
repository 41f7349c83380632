// The state tests and the demo steer (devices, faults, the log of received frames) and the
// line commands that steer it.
#pragma once

#include "tools/relaysim/device_bus.h"
#include "tools/relaysim/faults.h"
#include "tools/relaysim/sim_options.h"

#include <deque>
#include <string>

struct LogEntry {
    double seconds = 0; // since start
    std::string line;   // "pty" or "tcp"
    Bytes bytes;
    bool frame = false; // a frame with a correct CRC; otherwise bytes dropped as broken
};

struct SimState {
    explicit SimState(const SimOptions& o) : options(o), bus(o) {}

    void Record(double seconds, const std::string& line, const Bytes& bytes, bool frame);

    SimOptions options;
    DeviceBus bus;
    FaultTable faults;
    std::deque<LogEntry> log;
    std::string status; // lines as they are now, kept current by the event loop
    int ptyFd = -1;     // the pty's master side while it is up, for reading the master's settings
    bool quit = false;
};

std::string HexBytes(const Bytes& bytes);
std::string FormatLogEntry(const LogEntry& entry);

// Runs one command line and returns its reply without the final newline: one line, except
// "log", whose first line "ok log N" is followed by N entry lines. Empty for an empty line.
std::string RunCommand(SimState& state, const std::string& line);
