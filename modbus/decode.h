// What the frames on the line mean, in words: a request, its reply and the verdict on the
// exchange, and the rows the traffic view, the log and the tests share. No window, no clock.
#pragma once

#include "modbus/frames.h"
#include "modbus/outcome.h"
#include "modbus/reply_wait.h"

#include <cstdint>
#include <string>
#include <vector>

// "board 1: switch coil 3 on", "address 0: set speed code 3", "sensor 3: read temperatures".
std::string DescribeRequest(const Frame& request);

// What a reply to `request` says, read from its own header: "board 2: coils 10110000" (coil 0
// first), "sensor 3: 23.45 / -5.10", "board 1: exception 02 (illegal data address)". Empty when
// the bytes hold no sound frame (too few, bad CRC): the verdict says why.
std::string DescribeReply(const Frame& request, const std::uint8_t* reply, int count);
std::string DescribeReply(const Frame& request, const ReplyBuffer& reply);

// The verdict on an exchange in a few words: "ok", "no reply", "incomplete", "bad CRC",
// "exception 02 (illegal data address)", "echo mismatch".
std::string Verdict(const Outcome& outcome);
// The verdict on bytes that came while no request was waiting for them.
inline constexpr const char* kStrayVerdict = "bytes nobody asked for";

// Upper-case hex, a space between bytes: "01 05 00 03 FF 00 7C 3A".
std::string HexBytes(const std::uint8_t* bytes, int count);

enum class Direction : std::uint8_t { Sent, Received };
const char* DirectionName(Direction direction); // "sent", "received"

// One frame on the line as the traffic view shows it. Time and link are the caller's: the core
// has neither clock nor window.
struct TrafficRow {
    std::int64_t timeMs = 0; // milliseconds since the epoch
    std::string link;        // "COM1", "LAN"
    Direction direction = Direction::Sent;
    std::vector<std::uint8_t> bytes;
    std::string meaning;
    std::string verdict; // empty on a request still awaiting its reply
    // A reply's time from the request's last byte to its own last byte; -1: not a reply, or
    // not known.
    long long replyTimeUs = -1;
};

// The rows of one exchange: the request as it goes out; what came back with the verdict (a
// request that never went out because nothing was connected is shown as a request with that
// verdict); bytes that were waiting before a request and were dropped.
TrafficRow RequestRow(const Frame& request);
TrafficRow ReplyRow(const Frame& request, const ReplyBuffer& reply, const Outcome& outcome);
TrafficRow StrayRow(const std::uint8_t* bytes, int count);
