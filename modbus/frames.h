// The nine Modbus RTU request templates and the builders that turn them into frames ready to send.
// Every request is a copy of one template with a few bytes overwritten and the CRC appended.
#pragma once

#include "modbus/protocol.h"

#include <array>
#include <cstddef>
#include <cstdint>

inline constexpr int kFrameSize = 20;

// Poll limits: how many milliseconds a device is given to start answering, on top of the time
// the bytes need on the wire. Writes are switched by hand and must feel instant.
inline constexpr int kWritePollLimit = 20;
inline constexpr int kReadPollLimit = 100;

// What a real line adds beyond the wire time, whatever the command's own poll limit: the slowest
// boards take 50 ms to start their reply, a USB RS-485 adapter holds received bytes up to its
// latency timer (16 ms on an FTDI chip unless the port is in low-latency mode), and USB frames
// and the scheduler add a few milliseconds more. No reply window gives a device less, so a
// board that answers is heard behind any adapter; the poll limits above only lengthen it.
inline constexpr int kSlowestBoardMs = 50;
inline constexpr int kAdapterLatencyMs = 16;
inline constexpr int kLineMarginMs = 14;
inline constexpr int kLineAllowanceMs = kSlowestBoardMs + kAdapterLatencyMs + kLineMarginMs;
static_assert(kReadPollLimit >= kLineAllowanceMs, "reads already wait longer than any line needs");

// Index into kFrameTemplates.
enum class Request : int {
    AllCoilsOn = 0,
    AllCoilsOff = 1,
    SingleCoil = 2,
    ReadCoils = 3,
    ReadInputs = 4,
    ReadAddress = 5,
    SetAddress = 6,
    SetSpeed = 7,
    ReadTemperatures = 8,
};

struct FrameTemplate {
    // Stored bytes; placeholders that every use overwrites are stored as they always were.
    std::array<std::uint8_t, kFrameSize> bytes;
    // Bytes 0 .. crcRange-1 are covered by the CRC, stored right after them, low byte first.
    // 0: the template carries its CRC already and is sent as stored.
    int crcRange;
    int sentLength;
    int replyLength; // the reply the request waits for, in bytes
    int pollLimit;
};

// One table, indexed by Request.
extern const std::array<FrameTemplate, 9> kFrameTemplates;

const FrameTemplate& TemplateOf(Request request);

// A request ready to go out: the first `length` bytes are sent, then `replyLength` bytes are
// awaited for at most `pollLimit` polls' worth of time plus the wire time.
struct Frame {
    std::array<std::uint8_t, kFrameSize> bytes{};
    int length = 0;
    int replyLength = 0;
    int pollLimit = 0;

    const std::uint8_t* Data() const { return bytes.data(); }
    std::uint8_t Address() const { return bytes[0]; }
    std::uint8_t Function() const { return bytes[1]; }
};

// Addresses and ids come from text fields as integers of which only the low 8 bits go out
// (300 becomes 0x2C, -1 becomes 0xFF).
inline std::uint8_t LowByte(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

// Builders: copy the template, overwrite its variable bytes, seal with the CRC.
Frame WriteAllCoilsFrame(std::uint8_t address, bool on);
Frame WriteCoilFrame(std::uint8_t address, std::uint8_t coil, bool on);
Frame ReadCoilsFrame(std::uint8_t address);
Frame ReadInputsFrame(std::uint8_t address);
Frame ReadAddressFrame(); // sent to address 0, as stored
// The same asked of one device, so a line of several boards can be set up one at a time.
Frame ReadAddressFrame(std::uint8_t address);
Frame SetAddressFrame(std::uint8_t newAddress); // to address 0, which every device takes
Frame SetAddressFrame(std::uint8_t address, std::uint8_t newAddress);
Frame SetSpeedFrame(std::uint8_t address, std::uint8_t speedCode);
Frame ReadTemperaturesFrame(std::uint8_t id);

// The standard 8-byte reply to a write of several coils or registers: the request's first six
// bytes (address, function, start, quantity) and their own CRC. Compared with a reply, never sent.
Frame WriteMultipleEcho(const Frame& request);
