// Request templates as the devices expect them, and the frame builders.
#include "modbus/frames.h"

#include "modbus/crc.h"

#include <algorithm>

namespace {

using Bytes = std::array<std::uint8_t, kFrameSize>;

// Copies the template; the frame takes its lengths and poll limit along.
Frame FromTemplate(Request request) {
    const FrameTemplate& t = TemplateOf(request);
    Frame frame;
    frame.bytes = t.bytes;
    frame.length = t.sentLength;
    frame.replyLength = t.replyLength;
    frame.pollLimit = t.pollLimit;
    return frame;
}

void Seal(Frame& frame, Request request) {
    const int range = TemplateOf(request).crcRange;
    if (range > 0)
        AppendCrc(frame.bytes.data(), range);
}

Frame Build(Request request, std::uint8_t address) {
    Frame frame = FromTemplate(request);
    frame.bytes[0] = address;
    Seal(frame, request);
    return frame;
}

} // namespace

// clang-format off
const std::array<FrameTemplate, 9> kFrameTemplates = {{
    // Write Multiple Coils, coil 0, quantity 8, byte count 1, all on.
    {Bytes{0xFF, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0xFF, 0x00, 0x00}, 8, 10, 8, kWritePollLimit},
    // The same, all off.
    {Bytes{0xFF, 0x0F, 0x00, 0x00, 0x00, 0x08, 0x01, 0x00, 0x00, 0x00}, 8, 10, 8, kWritePollLimit},
    // Write Single Coil: coil number at 3, FF 00 (on) or 00 00 (off) at 4 and 5; echoed back.
    {Bytes{0xFF, 0x05, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00}, 6, 8, 8, kWritePollLimit},
    // Read Coils 0 to 7.
    {Bytes{0xFF, 0x01, 0x00, 0x00, 0x00, 0x08, 0x6C, 0x12}, 6, 8, 6, kReadPollLimit},
    // Read Discrete Inputs 0 to 7.
    {Bytes{0xFF, 0x02, 0x00, 0x00, 0x00, 0x08, 0x6C, 0x12}, 6, 8, 6, kReadPollLimit},
    // Read Holding Register 0 (the bus address) at address 0, which every board answers.
    {Bytes{0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x85, 0xDB}, 0, 8, 7, kReadPollLimit},
    // Write Multiple Registers at address 0: register 0 := 00, new address at 8.
    {Bytes{0x00, 0x10, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0xFF, 0xEB, 0x80}, 9, 11, 11,
     kReadPollLimit},
    // Write Multiple Registers: register 1001 (baud-rate code) := 00, code at 8.
    {Bytes{0xFF, 0x10, 0x03, 0xE9, 0x00, 0x01, 0x02, 0x00, 0x02, 0x00, 0x00}, 9, 11, 11,
     kReadPollLimit},
    // Read Holding Registers 1 and 2 of the temperature sensor.
    {Bytes{0xFF, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00}, 6, 8, 9, kReadPollLimit},
}};
// clang-format on

const FrameTemplate& TemplateOf(Request request) {
    return kFrameTemplates[static_cast<std::size_t>(request)];
}

Frame WriteAllCoilsFrame(std::uint8_t address, bool on) {
    return Build(on ? Request::AllCoilsOn : Request::AllCoilsOff, address);
}

Frame WriteCoilFrame(std::uint8_t address, std::uint8_t coil, bool on) {
    Frame frame = FromTemplate(Request::SingleCoil);
    frame.bytes[0] = address;
    frame.bytes[3] = coil;
    frame.bytes[4] = on ? 0xFF : 0x00;
    Seal(frame, Request::SingleCoil);
    return frame;
}

Frame ReadCoilsFrame(std::uint8_t address) {
    return Build(Request::ReadCoils, address);
}

Frame ReadInputsFrame(std::uint8_t address) {
    return Build(Request::ReadInputs, address);
}

Frame ReadAddressFrame() {
    return FromTemplate(Request::ReadAddress);
}

Frame ReadAddressFrame(std::uint8_t address) {
    if (address == kBroadcastAddress)
        return ReadAddressFrame();
    Frame frame = FromTemplate(Request::ReadAddress);
    frame.bytes[0] = address;
    // The stored template carries the CRC of address 0; another address needs its own.
    constexpr int kCovered = 6;
    AppendCrc(frame.bytes.data(), kCovered);
    return frame;
}

Frame SetAddressFrame(std::uint8_t newAddress) {
    return SetAddressFrame(kBroadcastAddress, newAddress);
}

Frame SetAddressFrame(std::uint8_t address, std::uint8_t newAddress) {
    Frame frame = FromTemplate(Request::SetAddress);
    frame.bytes[0] = address;
    frame.bytes[8] = newAddress;
    Seal(frame, Request::SetAddress);
    return frame;
}

Frame SetSpeedFrame(std::uint8_t address, std::uint8_t speedCode) {
    Frame frame = FromTemplate(Request::SetSpeed);
    frame.bytes[0] = address;
    frame.bytes[8] = speedCode;
    Seal(frame, Request::SetSpeed);
    return frame;
}

Frame ReadTemperaturesFrame(std::uint8_t id) {
    return Build(Request::ReadTemperatures, id);
}

Frame WriteMultipleEcho(const Frame& request) {
    constexpr int kHeader = 6;
    Frame echo;
    std::copy_n(request.bytes.begin(), kHeader, echo.bytes.begin());
    AppendCrc(echo.bytes.data(), kHeader);
    echo.length = kHeader + 2;
    echo.replyLength = request.replyLength;
    echo.pollLimit = request.pollLimit;
    return echo;
}
