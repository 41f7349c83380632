// The Modbus facts the program and the simulator share: function codes, exception codes and
// the registers of the devices on this line.
#pragma once

#include <cstdint>

// Function codes the devices on this line speak; an exception reply carries the request's code
// with kExceptionFlag set.
inline constexpr std::uint8_t kReadCoils = 0x01;
inline constexpr std::uint8_t kReadDiscreteInputs = 0x02;
inline constexpr std::uint8_t kReadHoldingRegisters = 0x03;
inline constexpr std::uint8_t kReadInputRegisters = 0x04;
inline constexpr std::uint8_t kWriteSingleCoil = 0x05;
inline constexpr std::uint8_t kWriteSingleRegister = 0x06;
inline constexpr std::uint8_t kWriteMultipleCoils = 0x0F;
inline constexpr std::uint8_t kWriteMultipleRegisters = 0x10;
inline constexpr std::uint8_t kExceptionFlag = 0x80;

// Exception codes.
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kIllegalDataAddress = 0x02;
inline constexpr std::uint8_t kIllegalDataValue = 0x03;
inline constexpr std::uint8_t kDeviceFailure = 0x04;

// The name of an exception code ("illegal data address"); "unknown exception" for codes the
// standard does not name.
const char* ExceptionName(std::uint8_t code);

// An exception reply: address, function | kExceptionFlag, exception code, CRC.
inline constexpr int kExceptionReplyLength = 5;

// The address every device on the line hears.
inline constexpr std::uint8_t kBroadcastAddress = 0;

// Holding registers of a relay board: its bus address and its baud-rate code.
inline constexpr std::uint16_t kAddressRegister = 0;
inline constexpr std::uint16_t kBaudCodeRegister = 1001;
// Holding registers of the temperature sensor: two values from this one on.
inline constexpr std::uint16_t kFirstTemperatureRegister = 1;
