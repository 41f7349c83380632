// Request handling of the simulated devices: the standard Modbus replies and exceptions for
// function codes 1, 2, 3, 5, 15 and 16.
#include "tools/relaysim/device_bus.h"

#include "modbus/crc.h"
#include "modbus/protocol.h"

#include <optional>

namespace {

// Quantity limits of the Modbus functions; a request beyond them gets "illegal data value" before
// its addresses are checked.
constexpr int kMaxReadBits = 2000;
constexpr int kMaxReadRegisters = 125;
constexpr int kMaxWriteBits = 1968;
constexpr int kMaxWriteRegisters = 123;

// Big-endian word at the given offset, for example bytes 00 0A give 10; the caller must make sure
// two bytes are there.
std::uint16_t Word(const Bytes& frame, std::size_t at) {
    return static_cast<std::uint16_t>((frame[at] << 8) | frame[at + 1]);
}

// High byte first, matching Word.
void PushWord(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// The header of a write of several coils or registers: start, quantity and byte count.
struct MultipleWrite {
    int start = 0;
    int quantity = 0;
};

// A well-formed header whose byte count fits the quantity and the frame's length; nothing
// otherwise (the device answers that with "illegal data value").
std::optional<MultipleWrite> ReadMultipleWrite(const Bytes& frame, int maxQuantity,
                                               int (*byteCountFor)(int quantity)) {
    // Nine bytes is the shortest such frame: address, function, start (2), quantity (2), byte
    // count (1) and CRC (2), with no data.
    if (frame.size() < 9)
        return std::nullopt;
    const MultipleWrite write{Word(frame, 2), Word(frame, 4)};
    const int byteCount = frame[6];
    // For example, ten coils need byteCountFor(10) = 2 data bytes, so the frame must be exactly 11
    // bytes long; a mismatch in either the count or the length rejects it.
    if (write.quantity < 1 || write.quantity > maxQuantity ||
        byteCount != byteCountFor(write.quantity) ||
        frame.size() != static_cast<std::size_t>(9 + byteCount))
        return std::nullopt;
    return write;
}

} // namespace

bool HasValidCrc(const Bytes& frame) {
    // Four bytes is the least that holds an address, a function and the two CRC bytes.
    return frame.size() >= 4 && CrcOk(frame.data(), static_cast<int>(frame.size()));
}

void AppendCrc(Bytes& frame) {
    // Makes room for the two CRC bytes first; the pointer overload is then given the length the
    // frame had before.
    const std::size_t length = frame.size();
    frame.resize(length + 2);
    AppendCrc(frame.data(), static_cast<int>(length));
}

DeviceBus::DeviceBus(const SimOptions& options)
    : zeroReplyOwnAddress_(options.zeroReplyOwnAddress) {
    for (const DeviceSpec& given : LineDevices(options)) {
        Device device;
        device.kind = given.kind;
        device.address = static_cast<std::uint8_t>(given.address);
        device.baud = given.baud;
        // A missing format and a negative turnaround mean the device takes the line-wide value
        // from the options.
        device.format = given.format ? given.format : options.format;
        device.turnaroundMs = given.turnaroundMs >= 0 ? given.turnaroundMs : options.turnaroundMs;
        if (given.kind == DeviceKind::RelayBoard) {
            device.baudCode = static_cast<std::uint16_t>(options.initialBaudCode);
            // The board that answers address 0 is the one whose address equals zeroAddressBoard;
            // when that option is 0, it is the first board listed. For example, with boards 1 and
            // 2 and the option at 0, zeroIndex_ becomes 0. When the option names no board,
            // zeroIndex_ stays -1.
            if (given.address == options.zeroAddressBoard ||
                (options.zeroAddressBoard == 0 && zeroIndex_ < 0))
                zeroIndex_ = static_cast<int>(devices_.size());
        } else if (given.kind == DeviceKind::TemperatureSensor) {
            // The sensor's register vector gets sensorRegisters entries, and its first two hold
            // the initial temperatures.
            device.registers.assign(static_cast<std::size_t>(options.sensorRegisters), 0);
            device.registers[0] = static_cast<std::uint16_t>(options.initialTemp1);
            device.registers[1] = static_cast<std::uint16_t>(options.initialTemp2);
        }
        devices_.push_back(device);
    }
}

int DeviceBus::IndexOf(int address) const {
    // Linear search; the first device with the address wins.
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].address == address)
            return static_cast<int>(i);
    return -1;
}

int DeviceBus::Route(const Bytes& frame, const LineSettings& line) const {
    if (!HasValidCrc(frame))
        return -1;
    // A nonzero address is routed whether or not that device hears the line; any mismatch is left
    // to the caller.
    if (frame[0] != 0)
        return IndexOf(frame[0]);
    // Address 0 reaches every board; only the address and speed requests are meant for it,
    // and of several boards one is chosen to answer them so the reply is not a collision.
    // A board that cannot make out the request does not know it was meant, so it keeps quiet.
    const std::uint8_t function = frame[1];
    if (function != kReadHoldingRegisters && function != kWriteMultipleRegisters)
        return -1;
    // The chosen board answers when it hears the line. With no chosen board this returns -1, so
    // nobody answers. Otherwise the first relay board that hears the line takes over; for example,
    // a chosen board fixed at another speed gives way to a board with baud 0.
    if (zeroIndex_ < 0 || Hears(zeroIndex_, line))
        return zeroIndex_;
    for (std::size_t i = 0; i < devices_.size(); ++i)
        if (devices_[i].kind == DeviceKind::RelayBoard && Hears(static_cast<int>(i), line))
            return static_cast<int>(i);
    return -1;
}

bool DeviceBus::Hears(int index, const LineSettings& line) const {
    const Device& d = devices_[static_cast<std::size_t>(index)];
    return HearsLine(d.baud, d.format, line);
}

Bytes DeviceBus::Preview(int index, const Bytes& frame) const {
    // Works on a full copy of the bus, so the coils, registers and addresses of this one stay
    // untouched, at the cost of copying every device.
    DeviceBus copy = *this;
    return copy.Execute(index, frame);
}

std::uint8_t DeviceBus::ReplyAddress(int index, const Bytes& frame) const {
    // Only address-0 requests with zeroReplyOwnAddress_ set are answered under the device's own
    // address; every other reply repeats the request's address byte, which is 0 for a broadcast.
    if (frame[0] == 0 && zeroReplyOwnAddress_)
        return devices_[static_cast<std::size_t>(index)].address;
    return frame[0];
}

Bytes DeviceBus::ExceptionReply(int index, const Bytes& frame, std::uint8_t code) const {
    // Three bytes before the CRC: the address, the request's function code with kExceptionFlag
    // set, and the exception code.
    Bytes reply{ReplyAddress(index, frame), static_cast<std::uint8_t>(frame[1] | kExceptionFlag),
                code};
    AppendCrc(reply);
    return reply;
}

bool DeviceBus::HasRegister(int index, int reg) const {
    const Device& d = devices_[static_cast<std::size_t>(index)];
    switch (d.kind) {
    case DeviceKind::RelayBoard:
        return reg == kAddressRegister || reg == kBaudCodeRegister;
    case DeviceKind::TemperatureSensor:
        // Sensor registers are numbered from 1; with four registers, numbers 1 to 4 exist, and 0
        // and 5 do not.
        return reg >= 1 && reg <= static_cast<int>(d.registers.size());
    case DeviceKind::Other:
        break;
    }
    return false;
}

bool DeviceBus::ReadRegister(int index, int reg, std::uint16_t& value) const {
    if (!HasRegister(index, reg))
        return false;
    const Device& d = devices_[static_cast<std::size_t>(index)];
    if (d.kind == DeviceKind::TemperatureSensor)
        value = d.registers[static_cast<std::size_t>(reg - 1)];
    else
        value = reg == kAddressRegister ? d.address : d.baudCode;
    return true;
}

bool DeviceBus::WriteRegister(int index, int reg, std::uint16_t value) {
    if (!HasRegister(index, reg))
        return false;
    Device& d = devices_[static_cast<std::size_t>(index)];
    if (d.kind == DeviceKind::TemperatureSensor) {
        d.registers[static_cast<std::size_t>(reg - 1)] = value;
    } else if (reg == kAddressRegister) {
        // The address register takes only kMinAddress to kMaxAddress, and an out-of-range value
        // changes nothing; the baud code register takes any value.
        if (value < kMinAddress || value > kMaxAddress)
            return false;
        d.address = static_cast<std::uint8_t>(value);
    } else {
        d.baudCode = value;
    }
    return true;
}

Bytes DeviceBus::Execute(int index, const Bytes& frame) {
    // Expects a valid index and a frame of at least two bytes, which Route's CRC check already
    // guarantees.
    Device& d = devices_[static_cast<std::size_t>(index)];
    const std::uint8_t function = frame[1];
    const bool board = d.kind == DeviceKind::RelayBoard;
    // Each successful case adds its data after the address and function bytes, and the CRC is
    // added once after the switch.
    Bytes reply{ReplyAddress(index, frame), function};
    // A device of another kind speaks Modbus but none of the functions asked of it here.
    if (d.kind == DeviceKind::Other)
        return ExceptionReply(index, frame, kIllegalFunction);

    switch (function) {
    case kReadCoils:
    case kReadDiscreteInputs: {
        if (!board)
            return ExceptionReply(index, frame, kIllegalFunction);
        // A read request is exactly address, function, start, quantity and CRC, that is 8 bytes.
        if (frame.size() != 8)
            return ExceptionReply(index, frame, kIllegalDataValue);
        const int start = Word(frame, 2);
        const int quantity = Word(frame, 4);
        if (quantity < 1 || quantity > kMaxReadBits)
            return ExceptionReply(index, frame, kIllegalDataValue);
        // The quantity is checked before the range, so a quantity of 0 is "illegal data value"
        // even when the start is out of range.
        if (start + quantity > kBoardChannels)
            return ExceptionReply(index, frame, kIllegalDataAddress);
        const std::uint8_t bits = function == kReadCoils ? d.coils : d.inputs;
        // Coils and inputs are one byte each, so the answer always fits a single data byte; for
        // example, start 2 and quantity 3 give (bits >> 2) & 0b111.
        const std::uint8_t packed =
            static_cast<std::uint8_t>((bits >> start) & ((1u << quantity) - 1));
        reply.push_back(1);
        reply.push_back(packed);
        break;
    }
    case kReadHoldingRegisters: {
        if (frame.size() != 8)
            return ExceptionReply(index, frame, kIllegalDataValue);
        const int start = Word(frame, 2);
        const int quantity = Word(frame, 4);
        if (quantity < 1 || quantity > kMaxReadRegisters)
            return ExceptionReply(index, frame, kIllegalDataValue);
        // Every register is checked before any value goes out, so one missing register fails the
        // whole request. On a board, only the address and baud code registers exist.
        for (int reg = start; reg < start + quantity; ++reg)
            if (!HasRegister(index, reg))
                return ExceptionReply(index, frame, kIllegalDataAddress);
        // Two bytes per register; for example, quantity 2 gives a byte count of 4.
        reply.push_back(static_cast<std::uint8_t>(2 * quantity));
        for (int reg = start; reg < start + quantity; ++reg) {
            std::uint16_t value = 0;
            ReadRegister(index, reg, value);
            PushWord(reply, value);
        }
        break;
    }
    case kWriteSingleCoil: {
        if (!board)
            return ExceptionReply(index, frame, kIllegalFunction);
        if (frame.size() != 8)
            return ExceptionReply(index, frame, kIllegalDataValue);
        const int coil = Word(frame, 2);
        const std::uint16_t value = Word(frame, 4);
        // Only 0xFF00 (on) and 0x0000 (off) are accepted, and a bad value is reported before a bad
        // coil number.
        if (value != 0xFF00 && value != 0x0000)
            return ExceptionReply(index, frame, kIllegalDataValue);
        if (coil >= kBoardChannels)
            return ExceptionReply(index, frame, kIllegalDataAddress);
        const std::uint8_t bit = static_cast<std::uint8_t>(1u << coil);
        d.coils = value ? static_cast<std::uint8_t>(d.coils | bit)
                        : static_cast<std::uint8_t>(d.coils & ~bit);
        // The reply echoes the request, address byte as received.
        reply.assign(frame.begin(), frame.end() - 2);
        // This differs from the received byte only for an address-0 request when
        // zeroReplyOwnAddress_ is set.
        reply[0] = ReplyAddress(index, frame);
        break;
    }
    case kWriteMultipleCoils: {
        if (!board)
            return ExceptionReply(index, frame, kIllegalFunction);
        const auto write =
            ReadMultipleWrite(frame, kMaxWriteBits, [](int q) { return (q + 7) / 8; });
        if (!write)
            return ExceptionReply(index, frame, kIllegalDataValue);
        const auto [start, quantity] = *write;
        if (start + quantity > kBoardChannels)
            return ExceptionReply(index, frame, kIllegalDataAddress);
        for (int i = 0; i < quantity; ++i) {
            // Data starts at byte 7, least significant bit first; bit i of the request sets coil
            // start + i.
            const bool on = (frame[7 + static_cast<std::size_t>(i / 8)] >> (i % 8)) & 1u;
            const std::uint8_t bit = static_cast<std::uint8_t>(1u << (start + i));
            d.coils = on ? static_cast<std::uint8_t>(d.coils | bit)
                         : static_cast<std::uint8_t>(d.coils & ~bit);
        }
        // The reply echoes the start and the quantity, bytes 2 to 5 of the request.
        reply.insert(reply.end(), frame.begin() + 2, frame.begin() + 6);
        break;
    }
    case kWriteMultipleRegisters: {
        if (!board)
            return ExceptionReply(index, frame, kIllegalFunction);
        const auto write =
            ReadMultipleWrite(frame, kMaxWriteRegisters, [](int q) { return 2 * q; });
        if (!write)
            return ExceptionReply(index, frame, kIllegalDataValue);
        const auto [start, quantity] = *write;
        // All checks run before the first write, first that the registers exist and then the
        // address values, so a rejected request leaves the board as it was.
        for (int reg = start; reg < start + quantity; ++reg)
            if (!HasRegister(index, reg))
                return ExceptionReply(index, frame, kIllegalDataAddress);
        for (int i = 0; i < quantity; ++i) {
            const std::uint16_t value = Word(frame, 7 + 2 * static_cast<std::size_t>(i));
            if (start + i == kAddressRegister && (value < kMinAddress || value > kMaxAddress))
                return ExceptionReply(index, frame, kIllegalDataValue);
        }
        // A new bus address applies from the next request; this reply still goes out under
        // the address the request was sent to.
        for (int i = 0; i < quantity; ++i)
            WriteRegister(index, start + i, Word(frame, 7 + 2 * static_cast<std::size_t>(i)));
        reply.insert(reply.end(), frame.begin() + 2, frame.begin() + 6);
        break;
    }
    default:
        return ExceptionReply(index, frame, kIllegalFunction);
    }
    // Only the successful cases get here; every exception reply has already had its CRC added.
    AppendCrc(reply);
    return reply;
}
