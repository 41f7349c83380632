// The devices on the simulated line (relay boards, a temperature sensor) and how each one
// answers a request frame.
#pragma once

#include "modbus/board.h"
#include "modbus/protocol.h"
#include "tools/relaysim/line_match.h"
#include "tools/relaysim/sim_options.h"

#include <cstdint>
#include <optional>
#include <vector>

struct Device {
    DeviceKind kind = DeviceKind::RelayBoard;
    std::uint8_t address = 0;
    int baud = 0;                     // the only speed it understands; 0 = any
    std::optional<CharacterFormat> format; // the only format it understands; none = any
    int turnaroundMs = 0;
    std::uint8_t coils = 0;
    std::uint8_t inputs = 0;
    std::uint16_t baudCode = 0;
    std::vector<std::uint16_t> registers; // sensor: holding registers from 1 on
};

inline constexpr int kBoardChannels = kCoilsPerBoard;

bool HasValidCrc(const Bytes& frame);
void AppendCrc(Bytes& frame);

class DeviceBus {
public:
    explicit DeviceBus(const SimOptions& options);

    // The device that takes this request, -1 when no device answers it (bad CRC, unknown
    // address, or an address-0 request that is not for the board registers). The device an
    // address names is returned whether it hears the line or not; of the boards that take
    // address 0, only one that hears the line.
    int Route(const Bytes& frame, const LineSettings& line = {}) const;
    // Whether device index understands a line with these settings.
    bool Hears(int index, const LineSettings& line) const;
    // Carries the request out on device index and returns its reply, CRC included. Invalid
    // requests get the standard exception reply and change nothing.
    Bytes Execute(int index, const Bytes& frame);
    // The reply Execute would give, with nothing carried out.
    Bytes Preview(int index, const Bytes& frame) const;
    // The reply of device index refusing the request with the given exception code.
    Bytes ExceptionReply(int index, const Bytes& frame, std::uint8_t code) const;

    // Index of the device at this address, -1 when none.
    int IndexOf(int address) const;
    Device& At(int index) { return devices_[static_cast<std::size_t>(index)]; }
    const std::vector<Device>& Devices() const { return devices_; }

    // Holding register access for the control commands; false when the device has no such
    // register or the value does not fit it.
    bool ReadRegister(int index, int reg, std::uint16_t& value) const;
    bool WriteRegister(int index, int reg, std::uint16_t value);

private:
    std::uint8_t ReplyAddress(int index, const Bytes& frame) const;
    bool HasRegister(int index, int reg) const;

    std::vector<Device> devices_;
    int zeroIndex_ = -1;
    bool zeroReplyOwnAddress_ = false;
};
