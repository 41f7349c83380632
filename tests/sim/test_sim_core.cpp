// The simulator's logic without a process: device replies, request framing, faults, options
// and control commands.
#include "sim_bytes.h"
#include "tools/relaysim/control.h"
#include "tools/relaysim/device_bus.h"
#include "tools/relaysim/faults.h"
#include "tools/relaysim/frame_parser.h"
#include "tools/relaysim/line_match.h"
#include "tools/relaysim/sim_options.h"

#include <gtest/gtest.h>

#include <termios.h>

namespace {

using simtest::FromHex;
using simtest::ToHex;
using simtest::WithCrc;

// One request and the reply the bus should give. The coils and inputs values are loaded into the
// device at index 0 before the request is routed, so read and write cases can start from a known
// bit pattern.
struct ExchangeCase {
    const char* name;
    std::string request; // hex without CRC
    std::string reply;   // hex without CRC; empty: no device answers
    std::uint8_t coils = 0;
    std::uint8_t inputs = 0;
};

class DeviceBusExchange : public ::testing::TestWithParam<ExchangeCase> {};

// Route picks the device index. Execute is called only when Route accepts the frame. The replies
// are compared as hex strings, so a failure prints both frames in readable form.
TEST_P(DeviceBusExchange, AnswersAsTheDeviceWould) {
    const ExchangeCase& c = GetParam();
    DeviceBus bus{SimOptions{}};
    bus.At(0).coils = c.coils;
    bus.At(0).inputs = c.inputs;
    const Bytes request = WithCrc(c.request);
    const int index = bus.Route(request);
    // An empty reply means no device may take the request. Route must then give -1, and Execute is
    // never reached.
    if (c.reply.empty()) {
        EXPECT_EQ(index, -1);
        return;
    }
    // ASSERT rather than EXPECT, so Execute is never given a negative index when routing fails.
    ASSERT_GE(index, 0);
    EXPECT_EQ(ToHex(bus.Execute(index, request)), ToHex(WithCrc(c.reply)));
}

// Error replies set the top bit of the function code (05 becomes 85), followed by one code byte:
// 01 for an unknown function, 02 for an address or count out of range, 03 for a bad value. Worked
// example for read_coils_from_4: coils 0xA5 are 1010 0101, and the four coils from 4 are the high
// nibble 1010, giving 0x0A. Requests to 03 reach the default sensor. Address 0 is answered for
// register reads but not for coil reads.
INSTANTIATE_TEST_SUITE_P(
    Requests, DeviceBusExchange,
    ::testing::Values(ExchangeCase{"write_coil_on_echoes", "01050003FF00", "01050003FF00"},
                      ExchangeCase{"write_coil_off_echoes", "010500030000", "010500030000", 0x08},
                      ExchangeCase{"write_all_on", "010F0000000801FF", "010F00000008"},
                      ExchangeCase{"read_coils", "010100000008", "010101A5", 0xA5},
                      ExchangeCase{"read_coils_from_4", "010100040004", "0101010A", 0xA5},
                      ExchangeCase{"read_inputs", "010200000008", "0102013C", 0, 0x3C},
                      ExchangeCase{"read_temperatures", "030300010002", "0303040929FE02"},
                      ExchangeCase{"read_board_address", "010300000001", "0103020001"},
                      ExchangeCase{"read_address_at_zero", "000300000001", "0003020001"},
                      ExchangeCase{"read_baud_code", "010303E90001", "0103020003"},
                      ExchangeCase{"set_speed", "011003E90001020003", "011003E90001"},
                      ExchangeCase{"unknown_function", "0111", "019101"},
                      ExchangeCase{"write_single_register_unknown", "010600000001", "018601"},
                      ExchangeCase{"coil_out_of_range", "010100080001", "018102"},
                      ExchangeCase{"coils_past_the_end", "010100040008", "018102"},
                      ExchangeCase{"write_coil_8", "01050008FF00", "018502"},
                      ExchangeCase{"write_coil_bad_value", "010500011234", "018503"},
                      ExchangeCase{"read_zero_coils", "010100000000", "018103"},
                      ExchangeCase{"board_register_1", "010300010001", "018302"},
                      ExchangeCase{"address_and_next_register", "010300000002", "018302"},
                      ExchangeCase{"sensor_register_0", "030300000001", "038302"},
                      ExchangeCase{"sensor_register_3", "030300010003", "038302"},
                      ExchangeCase{"sensor_has_no_coils", "030100000008", "038101"},
                      ExchangeCase{"write_coils_byte_count_wrong", "010F000000080200FF", "018F03"},
                      ExchangeCase{"new_address_0_refused", "011000000001020000", "019003"},
                      ExchangeCase{"unknown_address", "090100000008", ""},
                      ExchangeCase{"coils_at_zero_ignored", "000100000008", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Flipping one bit of the last CRC byte is enough for Route to refuse the frame, exactly as it
// refuses an unknown address.
TEST(DeviceBus, BadCrcIsNotRouted) {
    DeviceBus bus{SimOptions{}};
    Bytes request = WithCrc("010100000008");
    request.back() ^= 0x01;
    EXPECT_EQ(bus.Route(request), -1);
}

// Writing 0x000A to register 0 of board 1 changes its address. The change is made by Execute, not
// Route, and the echo still carries the old address 01. Only later requests see the device at 0x0A
// (10), which is still index 0.
TEST(DeviceBus, NewAddressAppliesFromTheNextRequest) {
    DeviceBus bus{SimOptions{}};
    const Bytes change = WithCrc("01100000000102000A");
    const int index = bus.Route(change);
    ASSERT_EQ(index, 0);
    EXPECT_EQ(ToHex(bus.Execute(index, change)), ToHex(WithCrc("011000000001")));
    EXPECT_EQ(bus.Route(WithCrc("010100000008")), -1);
    EXPECT_EQ(bus.Route(WithCrc("0A0100000008")), 0);
}

// Setting zeroAddressBoard to 2 sends address-0 requests to board 2 (index 1). Its register 0
// reads back 0002. Writing 10 through address 0 renames board 2, so IndexOf(10) is 1 while board 1
// keeps index 0.
TEST(DeviceBus, ChosenBoardTakesAddressZero) {
    SimOptions options;
    options.zeroAddressBoard = 2;
    DeviceBus bus{options};
    const Bytes read = WithCrc("000300000001");
    EXPECT_EQ(ToHex(bus.Execute(bus.Route(read), read)), ToHex(WithCrc("0003020002")));
    const Bytes set = WithCrc("00100000000102000A");
    EXPECT_EQ(ToHex(bus.Execute(bus.Route(set), set)), ToHex(WithCrc("001000000001")));
    EXPECT_EQ(bus.IndexOf(10), 1);
    EXPECT_EQ(bus.IndexOf(1), 0);
}

// With zeroReplyOwnAddress, the reply to an address-0 request starts with the board's own address
// 01 instead of echoing 00.
TEST(DeviceBus, ZeroRepliesCanCarryTheOwnAddress) {
    SimOptions options;
    options.zeroReplyOwnAddress = true;
    DeviceBus bus{options};
    const Bytes read = WithCrc("000300000001");
    EXPECT_EQ(ToHex(bus.Execute(bus.Route(read), read)), ToHex(WithCrc("0103020001")));
}

// Execute is given index 0 directly, without Route. The eight coils take the written byte 0x5A,
// and the board at index 1 keeps 0x00.
TEST(DeviceBus, WriteAllCoilsThenReadBack) {
    DeviceBus bus{SimOptions{}};
    const Bytes write = WithCrc("010F00000008015A");
    bus.Execute(0, write);
    EXPECT_EQ(bus.At(0).coils, 0x5A);
    EXPECT_EQ(bus.At(1).coils, 0x00);
}

// Framing: the bytes as they arrive, and what comes out ("+" frame, "-" dropped bytes).
struct ParseCase {
    // Used as the test suffix name, so it must be a valid identifier.
    const char* name;
    // Fed to the parser one after another, all stamped with the same time t0.
    std::vector<Bytes> chunks;
    // Each piece the parser releases, as "+" and hex for a frame or "-" and hex for dropped bytes,
    // in release order.
    std::vector<std::string> expected;
    // When true, Take is called once more 25 ms after t0. That is past the 20 ms silence the test
    // gives the parser, so bytes held waiting for silence come out.
    bool afterSilence = false;
};

// Concatenates frames so several of them arrive in a single Feed, as bytes do when they come
// together on a line.
Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

class FrameParsing : public ::testing::TestWithParam<ParseCase> {};

// Taking at t0 after each chunk releases only what the parser can decide without waiting. Anything
// that needs silence to be judged stays held until the afterSilence Take.
TEST_P(FrameParsing, FindsFramesAndDropsTheRest) {
    const ParseCase& c = GetParam();
    FrameParser parser(std::chrono::milliseconds(20));
    const SimClock::time_point t0 = SimClock::now();
    std::vector<std::string> got;
    for (const Bytes& chunk : c.chunks) {
        parser.Feed(chunk.data(), chunk.size(), t0);
        for (const auto& piece : parser.Take(t0))
            got.push_back((piece.frame ? "+" : "-") + ToHex(piece.bytes));
    }
    if (c.afterSilence)
        for (const auto& piece : parser.Take(t0 + std::chrono::milliseconds(25)))
            got.push_back((piece.frame ? "+" : "-") + ToHex(piece.bytes));
    EXPECT_EQ(got, c.expected);
}

// Three frames with distinct shapes. The first has a fixed length. The second carries its own byte
// count (02) before two data bytes. Function 0x11 is one the bus refuses with exception 01.
const Bytes kReadCoils = WithCrc("010100000008");
const Bytes kSetSpeed = WithCrc("011003E90001020003");
const Bytes kReportId = WithCrc("0111");
// Taken by value, so the shared constants stay intact. XOR with 0x55 changes the last CRC byte, so
// the frame fails its check.
Bytes BadCrc(Bytes frame) {
    frame.back() ^= 0x55;
    return frame;
}

// Noise before a frame is dropped as soon as a valid frame is found after it. A bad-CRC frame
// followed by a good one is dropped at once. The same bad frame alone is held until silence. A
// frame cut to 5 of its 8 bytes is also dropped only at silence.
INSTANTIATE_TEST_SUITE_P(
    Chunks, FrameParsing,
    ::testing::Values(ParseCase{"one_frame", {kReadCoils}, {"+" + ToHex(kReadCoils)}},
                      ParseCase{"two_frames_one_chunk",
                                {Join({kReadCoils, kSetSpeed})},
                                {"+" + ToHex(kReadCoils), "+" + ToHex(kSetSpeed)}},
                      ParseCase{"frame_in_pieces",
                                {Bytes(kSetSpeed.begin(), kSetSpeed.begin() + 5),
                                 Bytes(kSetSpeed.begin() + 5, kSetSpeed.end())},
                                {"+" + ToHex(kSetSpeed)}},
                      ParseCase{"noise_before_frame",
                                {Join({FromHex("AA"), kReadCoils})},
                                {"-AA", "+" + ToHex(kReadCoils)}},
                      ParseCase{"bad_crc_then_good",
                                {Join({BadCrc(kReadCoils), kSetSpeed})},
                                {"-" + ToHex(BadCrc(kReadCoils)), "+" + ToHex(kSetSpeed)}},
                      ParseCase{"bad_crc_alone_waits_for_silence",
                                {BadCrc(kReadCoils)},
                                {"-" + ToHex(BadCrc(kReadCoils))},
                                true},
                      ParseCase{"truncated_frame_dropped_at_silence",
                                {Bytes(kReadCoils.begin(), kReadCoils.begin() + 5)},
                                {"-" + ToHex(Bytes(kReadCoils.begin(), kReadCoils.begin() + 5))},
                                true},
                      ParseCase{"unknown_function_by_crc", {kReportId}, {"+" + ToHex(kReportId)}}),
    [](const auto& info) { return std::string(info.param.name); });

// Five of the eight bytes arrive at t0. A Take at 10 ms, inside the 20 ms silence, releases
// nothing. Deadline reports t0 + 20 ms as the moment a further Take can decide.
TEST(FrameParser, WaitsWhileFrameIncomplete) {
    FrameParser parser(std::chrono::milliseconds(20));
    const SimClock::time_point t0 = SimClock::now();
    parser.Feed(kReadCoils.data(), 5, t0);
    EXPECT_TRUE(parser.Take(t0 + std::chrono::milliseconds(10)).empty());
    ASSERT_TRUE(parser.Deadline().has_value());
    EXPECT_EQ(*parser.Deadline(), t0 + std::chrono::milliseconds(20));
}

// Words are split on whitespace before parsing. described is the text DescribeFault gives, which
// shows any defaulted arguments filled in.
struct FaultCase {
    const char* words;
    bool ok;
    std::string described;
};

class FaultParsing : public ::testing::TestWithParam<FaultCase> {};

// The parse error is printed on a mismatch. The description is checked only for accepted faults,
// since a refused parse has no fault to describe.
TEST_P(FaultParsing, ReadsKindArgumentsAndCount) {
    const FaultCase& c = GetParam();
    std::vector<std::string> words;
    std::istringstream in(c.words);
    for (std::string w; in >> w;)
        words.push_back(w);
    const FaultParse parsed = ParseFault(words, SimOptions{});
    EXPECT_EQ(parsed.ok, c.ok) << parsed.error;
    if (c.ok) {
        EXPECT_EQ(DescribeFault(parsed.fault), c.described);
    }
}

// Defaults appear in the description: late gives 1000, split gives 3 50, extra gives byte 00,
// hangup gives 0. Refused inputs are a missing delay or exception argument, noise 0, count 0, and
// an unknown kind.
INSTANTIATE_TEST_SUITE_P(
    Words, FaultParsing,
    ::testing::Values(FaultCase{"silence", true, "silence"},
                      FaultCase{"silence count 2", true, "silence count 2"},
                      FaultCase{"delay 150", true, "delay 150"}, FaultCase{"delay", false, ""},
                      FaultCase{"late", true, "late 1000"}, FaultCase{"split", true, "split 3 50"},
                      FaultCase{"split 2 80 count 1", true, "split 2 80 count 1"},
                      FaultCase{"extra", true, "extra 00"}, FaultCase{"extra 5A", true, "extra 5A"},
                      FaultCase{"badcrc", true, "badcrc"},
                      FaultCase{"exception 04", true, "exception 04"},
                      FaultCase{"exception", false, ""}, FaultCase{"noise 0", false, ""},
                      FaultCase{"noise 6", true, "noise 6"}, FaultCase{"hangup", true, "hangup 0"},
                      FaultCase{"silence count 0", false, ""}, FaultCase{"fire", false, ""}));

// The last field is the count. The device-1 fault with count 2 is taken before the all-devices
// fault, twice, and then device 1 falls back to the all-devices BadCrc. The -1 count fault is
// still given after repeated takes. ClearAll removes it as well.
TEST(FaultTable, DeviceFaultBeforeAllAndCountRunsOut) {
    FaultTable table;
    table.Set(FaultTable::kAll, {FaultKind::BadCrc, 0, 0, -1});
    table.Set(1, {FaultKind::Silence, 0, 0, 2});
    EXPECT_EQ(table.Take(1)->kind, FaultKind::Silence);
    EXPECT_EQ(table.Take(1)->kind, FaultKind::Silence);
    EXPECT_EQ(table.Take(1)->kind, FaultKind::BadCrc);
    EXPECT_EQ(table.Take(0)->kind, FaultKind::BadCrc);
    table.ClearAll();
    EXPECT_FALSE(table.Take(0).has_value());
}

// Plan builds a ReplyPlan from the fault, and Shape then rewrites that plan around the reply. The
// lambda therefore calls them in that order on the same plan.
TEST(FaultTable, ShapesTheReply) {
    FaultTable table;
    const Bytes reply = WithCrc("010101A5");
    auto shape = [&](FaultKind kind, int a1, int a2) {
        const std::optional<Fault> fault = Fault{kind, a1, a2, -1};
        ReplyPlan plan = table.Plan(fault);
        table.Shape(fault, reply, plan);
        return plan;
    };
    // Split 2 80 cuts the reply after two bytes. The remaining bytes follow in a second piece
    // after an 80 ms pause.
    ReplyPlan split = shape(FaultKind::Split, 2, 80);
    ASSERT_EQ(split.pieces.size(), 2u);
    EXPECT_EQ(ToHex(split.pieces[0].bytes), "0101");
    EXPECT_EQ(split.pieces[1].pauseMs, 80);
    EXPECT_EQ(split.pieces[1].bytes.size(), reply.size() - 2);

    // BadCrc keeps the length but leaves a frame that fails its CRC check.
    ReplyPlan bad = shape(FaultKind::BadCrc, 0, 0);
    ASSERT_EQ(bad.pieces.size(), 1u);
    EXPECT_EQ(bad.pieces[0].bytes.size(), reply.size());
    EXPECT_FALSE(HasValidCrc(bad.pieces[0].bytes));

    // Extra appends its argument byte after the full reply, CRC included.
    ReplyPlan extra = shape(FaultKind::Extra, 0x5A, 0);
    EXPECT_EQ(ToHex(extra.pieces[0].bytes), ToHex(reply) + "5A");

    // Noise 5 puts five bytes before the reply and leaves the reply itself unchanged behind them.
    ReplyPlan noise = shape(FaultKind::Noise, 5, 0);
    ASSERT_EQ(noise.pieces[0].bytes.size(), reply.size() + 5);
    EXPECT_EQ(ToHex(Bytes(noise.pieces[0].bytes.begin() + 5, noise.pieces[0].bytes.end())),
              ToHex(reply));

    // Delay puts its pause on the first piece. Silence plans no pieces and sets execute to false.
    // Hangup sets the hangup flag.
    EXPECT_EQ(shape(FaultKind::Delay, 120, 0).pieces[0].pauseMs, 120);
    EXPECT_TRUE(shape(FaultKind::Silence, 0, 0).pieces.empty());
    EXPECT_FALSE(shape(FaultKind::Silence, 0, 0).execute);
    EXPECT_TRUE(shape(FaultKind::Hangup, 0, 0).hangup);
}

struct OptionsCase {
    const char* name;
    std::vector<std::string> args;
    bool ok;
};

class OptionsParsing : public ::testing::TestWithParam<OptionsCase> {};

// The parser's error text is printed when acceptance differs from the expected result.
TEST_P(OptionsParsing, AcceptsOrRefuses) {
    const OptionsResult r = ParseOptions(GetParam().args);
    EXPECT_EQ(r.ok, GetParam().ok) << r.error;
}

// Refused cases include address 248, a repeated board, a sensor on a board's address, and a zero
// board that is not a board. Also refused are ports without com, turning off both pty and tcp,
// port 70000, and an option missing its value. Formats must be eight bits with parity N, E or O.
// Turnaround must not be negative, and adapter latency 5000 is refused while 16 is accepted.
INSTANTIATE_TEST_SUITE_P(
    Args, OptionsParsing,
    ::testing::Values(
        OptionsCase{"none", {}, true},
        OptionsCase{"boards", {"--boards", "4,5,6", "--zero-board", "5"}, true},
        OptionsCase{"no_boards", {"--boards", "none"}, true},
        OptionsCase{"board_twice", {"--boards", "4,4"}, false},
        OptionsCase{"sensor_on_board", {"--sensor", "1"}, false},
        OptionsCase{"zero_board_unknown", {"--zero-board", "7"}, false},
        OptionsCase{"address_248", {"--boards", "248"}, false},
        OptionsCase{"ports_without_com", {"--ports", "/tmp"}, false},
        OptionsCase{"ports_and_com", {"--ports", "/tmp", "--com", "3"}, true},
        OptionsCase{"no_lines", {"--no-pty", "--no-tcp"}, false},
        OptionsCase{"port_range", {"--tcp-port", "70000"}, false},
        OptionsCase{"baud", {"--baud", "9600", "--time-limit", "2.5"}, true},
        OptionsCase{"missing_value", {"--baud"}, false}, OptionsCase{"unknown", {"--fast"}, false},
        OptionsCase{"devices",
                    {"--device", "board:7@19200", "--device", "sensor:3@9600", "--device",
                     "other:9", "--device", "board:200@19200/8E1+5"},
                    true},
        OptionsCase{"device_beside_default_board", {"--device", "board:1"}, true},
        OptionsCase{"device_on_chosen_board", {"--boards", "1", "--device", "sensor:1"}, false},
        OptionsCase{"device_twice", {"--device", "other:9", "--device", "board:9"}, false},
        OptionsCase{"zero_board_from_device", {"--device", "board:7", "--zero-board", "7"}, true},
        OptionsCase{"zero_board_not_a_board", {"--device", "other:7", "--zero-board", "7"}, false},
        OptionsCase{"device_bad", {"--device", "relay:7"}, false},
        OptionsCase{"format", {"--format", "8O2"}, true},
        OptionsCase{"format_7_bits", {"--format", "7E1"}, false},
        OptionsCase{"format_mark", {"--format", "8M1"}, false},
        OptionsCase{"turnaround", {"--turnaround", "40"}, true},
        OptionsCase{"turnaround_negative", {"--turnaround", "-1"}, false},
        OptionsCase{"adapter_latency", {"--adapter-latency", "16"}, true},
        OptionsCase{"adapter_latency_too_long", {"--adapter-latency", "5000"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The help text must show bracketed defaults and name every option and the device grammar, so a
// changed option or default also has to change the help.
TEST(Options, HelpShowsTheDefaults) {
    const std::string help = HelpText();
    EXPECT_NE(help.find("[1,2]"), std::string::npos);
    EXPECT_NE(help.find("[8090]"), std::string::npos);
    EXPECT_NE(help.find("--exit-on-eof"), std::string::npos);
    for (const char* option : {"--device DEVICE", "--format FMT", "--turnaround MS",
                               "--adapter-latency MS", "KIND:ADDR[@BAUD][/FORMAT][+MS]"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
}

// A device as written, and the device it gives; refused when expected is empty.
struct SpecCase {
    const char* text;
    // An empty value means ParseDeviceSpec must refuse the text.
    std::optional<DeviceSpec> expected;
};

// Flattens every field into one string, so a single EXPECT_EQ compares them all and prints a
// readable mismatch. A spec with no format shows "-".
std::string Describe(const DeviceSpec& d) {
    const char* kind = d.kind == DeviceKind::RelayBoard          ? "board"
                       : d.kind == DeviceKind::TemperatureSensor ? "sensor"
                                                                 : "other";
    return std::string(kind) + " " + std::to_string(d.address) + " baud " + std::to_string(d.baud) +
           " format " + (d.format ? LineFormatName(*d.format) : "-") + " turnaround " +
           std::to_string(d.turnaroundMs);
}

// Field order is kind, address, baud, format, turnaround. Baud 0, no format and turnaround -1 mean
// the text gave none. The parts must come in the order @baud, /format, +ms. Format letters are
// accepted in either case ("8o2"). Address 0, 248, baud 0, an empty baud and a non-number after +
// are refused.
TEST(Options, DeviceSpecs) {
    const CharacterFormat even{LineParity::Even, 1};
    const CharacterFormat odd2{LineParity::Odd, 2};
    const SpecCase cases[] = {
        {"board:7", DeviceSpec{DeviceKind::RelayBoard, 7, 0, std::nullopt, -1}},
        {"board:7@19200", DeviceSpec{DeviceKind::RelayBoard, 7, 19200, std::nullopt, -1}},
        {"sensor:3@9600", DeviceSpec{DeviceKind::TemperatureSensor, 3, 9600, std::nullopt, -1}},
        {"other:9", DeviceSpec{DeviceKind::Other, 9, 0, std::nullopt, -1}},
        {"board:200@19200/8E1", DeviceSpec{DeviceKind::RelayBoard, 200, 19200, even, -1}},
        {"board:1/8o2", DeviceSpec{DeviceKind::RelayBoard, 1, 0, odd2, -1}},
        {"board:1+25", DeviceSpec{DeviceKind::RelayBoard, 1, 0, std::nullopt, 25}},
        {"board:247@115200/8E1+0", DeviceSpec{DeviceKind::RelayBoard, 247, 115200, even, 0}},
        {"board:0", std::nullopt},
        {"board:248", std::nullopt},
        {"board:7@0", std::nullopt},
        {"board:7@", std::nullopt},
        {"board:7/8E1@19200", std::nullopt}, // parts out of order
        {"board:7+5/8E1", std::nullopt},
        {"board:7/8X1", std::nullopt},
        {"board:7+x", std::nullopt},
        {"board", std::nullopt},
        {"relay:7", std::nullopt},
        {":7", std::nullopt},
    };
    // Fields are compared only when both sides accept, so a refused spec leaves got unchecked.
    for (const SpecCase& c : cases) {
        DeviceSpec got;
        const bool ok = ParseDeviceSpec(c.text, got);
        EXPECT_EQ(ok, c.expected.has_value()) << c.text;
        if (ok && c.expected) {
            EXPECT_EQ(Describe(got), Describe(*c.expected)) << c.text;
        }
    }
}

// With --device, the line holds what was named; the defaults stay only where chosen.
TEST(Options, DevicesReplaceTheDefaultLine) {
    struct Case {
        std::vector<std::string> args;
        std::string devices; // "kind:address" in line order
    };
    // Without --device the line is boards 1 and 2 plus sensor 3. Naming a device drops those
    // defaults. Boards or a sensor chosen by option stay and come before named devices, which keep
    // the order they were given in.
    const Case cases[] = {
        {{}, "board:1 board:2 sensor:3"},
        {{"--device", "other:9"}, "other:9"},
        {{"--boards", "4", "--device", "other:9"}, "board:4 other:9"},
        {{"--sensor", "5", "--device", "board:7"}, "sensor:5 board:7"},
        {{"--device", "sensor:3", "--device", "board:1"}, "sensor:3 board:1"},
    };
    for (const Case& c : cases) {
        const OptionsResult r = ParseOptions(c.args);
        ASSERT_TRUE(r.ok) << r.error;
        std::string devices;
        // Builds "kind:address" words joined by single spaces in line order, for comparison with
        // the expected string.
        for (const DeviceSpec& d : LineDevices(r.options))
            devices += std::string(devices.empty() ? "" : " ") +
                       (d.kind == DeviceKind::RelayBoard          ? "board:"
                        : d.kind == DeviceKind::TemperatureSensor ? "sensor:"
                                                                  : "other:") +
                       std::to_string(d.address);
        EXPECT_EQ(devices, c.devices) << ::testing::PrintToString(c.args);
    }
}

// The line-wide --format and --turnaround fill in any device without its own. board7's 8N2 and 5
// ms override them. No --baud is given, so board 1 keeps baud 0. Devices follow the order:
// --boards first, then each --device.
TEST(DeviceBus, DevicesTakeTheLineDefaultsUnlessTheyHaveTheirOwn) {
    const OptionsResult r =
        ParseOptions({"--boards", "1", "--format", "8E1", "--turnaround", "40", "--device",
                      "board:7@19200/8N2+5", "--device", "sensor:3@9600"});
    ASSERT_TRUE(r.ok) << r.error;
    const DeviceBus bus{r.options};
    ASSERT_EQ(bus.Devices().size(), 3u);
    const Device& board1 = bus.Devices()[0];
    const Device& board7 = bus.Devices()[1];
    const Device& sensor = bus.Devices()[2];
    EXPECT_EQ(board1.baud, 0);
    EXPECT_EQ(LineFormatName(board1.format.value()), "8E1");
    EXPECT_EQ(board1.turnaroundMs, 40);
    EXPECT_EQ(board7.baud, 19200);
    EXPECT_EQ(LineFormatName(board7.format.value()), "8N2");
    EXPECT_EQ(board7.turnaroundMs, 5);
    EXPECT_EQ(sensor.baud, 9600);
    EXPECT_EQ(LineFormatName(sensor.format.value()), "8E1");
    EXPECT_EQ(sensor.turnaroundMs, 40);
}

// The device of kind Other answers every function with exception 01. Worked example: request 0F
// gives 0x0F | 0x80 = 0x8F, so the expected reply is 098F01. %02X prints in upper case, as the hex
// strings here are written.
TEST(DeviceBus, DeviceOfAnotherKindRefusesEveryFunction) {
    SimOptions options;
    options.devices.push_back({DeviceKind::Other, 9, 0, std::nullopt, -1});
    DeviceBus bus{options};
    for (const char* request : {"090100000008", "090200000008", "090300000001", "090300010002",
                                "09050000FF00", "090F0000000801FF", "091000000001020001", "0911"}) {
        const Bytes frame = WithCrc(request);
        const int index = bus.Route(frame);
        ASSERT_GE(index, 0) << request;
        const std::string function = std::string(request).substr(2, 2);
        const int code = std::stoi(function, nullptr, 16) | 0x80;
        // Sixteen bytes hold the six hex digits and the terminating NUL with room to spare.
        char expected[16];
        std::snprintf(expected, sizeof expected, "09%02X01", code);
        EXPECT_EQ(ToHex(bus.Execute(index, frame)), ToHex(WithCrc(expected))) << request;
    }
    // It is no board: address 0 is not for it, and it has no registers to steer.
    options.boardAddresses.clear();
    DeviceBus alone{options};
    EXPECT_EQ(alone.Route(WithCrc("000300000001")), -1);
    std::uint16_t value = 0;
    EXPECT_FALSE(alone.ReadRegister(alone.IndexOf(9), 0, value));
}

// The master's settings against a device's: speed and format must both fit where known.
TEST(LineMatch, DeviceHearsOnlyItsOwnSpeedAndFormat) {
    // Baud 0 or no format on the device side fits any line. A line with baud 0 and no format, as
    // on TCP, is heard by every device. Otherwise every known part must match.
    const CharacterFormat n1{LineParity::None, 1};
    const CharacterFormat e1{LineParity::Even, 1};
    const CharacterFormat n2{LineParity::None, 2};
    struct Case {
        const char* name;
        int deviceBaud;
        std::optional<CharacterFormat> deviceFormat;
        LineSettings line;
        bool hears;
    };
    const Case cases[] = {
        {"any_device", 0, std::nullopt, {19200, n1}, true},
        {"same_speed", 19200, std::nullopt, {19200, e1}, true},
        {"other_speed", 19200, std::nullopt, {9600, n1}, false},
        {"same_format", 0, e1, {9600, e1}, true},
        {"other_parity", 0, e1, {9600, n1}, false},
        {"other_stop_bits", 0, n1, {9600, n2}, false},
        {"both_fit", 9600, e1, {9600, e1}, true},
        {"speed_fits_format_not", 9600, e1, {9600, n1}, false},
        {"tcp_knows_neither", 19200, e1, {0, std::nullopt}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HearsLine(c.deviceBaud, c.deviceFormat, c.line), c.hears) << c.name;
}

// A pty drops PARENB: what survives of a master's choice tells its parity.
TEST(LineMatch, FormatFromWhatAPtyKeeps) {
    // The termios values are those a pty keeps after dropping PARENB. INPCK alone implies even
    // parity, PARODD alone implies odd, and CSTOPB gives two stop bits.
    struct Case {
        tcflag_t cflag;
        tcflag_t iflag;
        const char* format;
    };
    const Case cases[] = {
        {CS8, 0, "8N1"},
        {CS8 | CSTOPB, 0, "8N2"},
        {CS8, INPCK, "8E1"},
        {CS8 | PARENB, 0, "8E1"},
        {CS8 | PARODD, INPCK, "8O1"},
        {CS8 | PARODD | CSTOPB, 0, "8O2"},
        {CS8 | CSTOPB, INPCK, "8E2"},
    };
    for (const Case& c : cases) {
        termios tio{};
        tio.c_cflag = c.cflag;
        tio.c_iflag = c.iflag;
        EXPECT_EQ(LineFormatName(FormatFromTermios(tio)), c.format) << c.format;
    }
}

// The garbled length follows the speed ratio. 19200 against 9600 halves 6 to 3, and 9600 against
// 19200 doubles it to 12. A 12:1 ratio is floored at 2. Equal or unknown speeds keep 6. 101 bytes
// at 2400 against 115200 give 256, where 101 × 48 would be 4848.
TEST(LineMatch, GarbledReplyIsNeverASoundFrame) {
    struct Case {
        std::size_t replyLength;
        int deviceBaud;
        int lineBaud;
        std::size_t garbled;
    };
    const Case cases[] = {
        {6, 19200, 9600, 3},  // the master's characters are twice as long
        {6, 9600, 19200, 12}, // a device character spans two of the master's
        {6, 115200, 9600, 2}, // never fewer than two
        {6, 9600, 9600, 6},   // only the format differs
        {6, 0, 9600, 6},      // no speed of its own
        {101, 2400, 115200, 256},
    };
    for (const Case& c : cases) {
        // The reply is replyLength bytes: 0x07, then 0x5A filler, then the CRC. Its first two
        // bytes must not reappear at the start of the garbled output.
        Bytes reply(c.replyLength - 2, 0x5A);
        reply[0] = 0x07;
        AppendCrc(reply);
        const Bytes garbled = GarbledReply(reply, c.deviceBaud, c.lineBaud);
        EXPECT_EQ(garbled.size(), c.garbled) << c.deviceBaud << " " << c.lineBaud;
        EXPECT_FALSE(HasValidCrc(garbled));
        EXPECT_NE(ToHex(Bytes(garbled.begin(), garbled.begin() + 2)),
                  ToHex(Bytes(reply.begin(), reply.begin() + 2)));
    }
    // Whatever the reply, the scrambled bytes never pass a CRC check.
    for (int first = 0; first < 256; ++first)
        for (int second = 0; second < 256; ++second) {
            // All 65536 first-byte pairs are tried at equal speed, where only the scrambling
            // differs from the reply.
            Bytes reply{static_cast<std::uint8_t>(first), static_cast<std::uint8_t>(second), 1};
            AppendCrc(reply);
            // ASSERT stops at the first failing pair instead of reporting thousands of them.
            ASSERT_FALSE(HasValidCrc(GarbledReply(reply, 9600, 9600))) << first << " " << second;
        }
}

// Address 0 goes to the zero board when it hears the line's speed. On 9600 it goes to board 5, a
// 9600 board, instead of board 6. On 38400 no board hears it, so Route gives -1.
TEST(DeviceBus, AddressZeroGoesToABoardThatHearsTheLine) {
    const OptionsResult r = ParseOptions({"--device", "board:4@19200", "--device", "board:5@9600",
                                          "--device", "board:6@9600", "--zero-board", "4"});
    ASSERT_TRUE(r.ok) << r.error;
    const DeviceBus bus{r.options};
    const Bytes read = WithCrc("000300000001");
    EXPECT_EQ(bus.Route(read, {19200, std::nullopt}), bus.IndexOf(4));
    EXPECT_EQ(bus.Route(read, {9600, std::nullopt}), bus.IndexOf(5));
    EXPECT_EQ(bus.Route(read, {38400, std::nullopt}), -1);
    // A device's own address reaches it whether it hears or not; the caller decides.
    EXPECT_EQ(bus.Route(WithCrc("060100000008"), {19200, std::nullopt}), bus.IndexOf(6));
    EXPECT_FALSE(bus.Hears(bus.IndexOf(6), {19200, std::nullopt}));
}

// Preview returns the echo Execute would give but leaves the coils at 0.
TEST(DeviceBus, PreviewChangesNothing) {
    DeviceBus bus{SimOptions{}};
    const Bytes write = WithCrc("01050003FF00");
    EXPECT_EQ(ToHex(bus.Preview(0, write)), ToHex(write));
    EXPECT_EQ(bus.At(0).coils, 0);
}

// Steps share one state, so later checks see earlier writes. Values are taken with or without 0x
// and printed as two upper-case digits. Temperatures must fit int16, so 40000 is refused. The
// sensor at index 2 stores -20000 as its uint16 bit pattern. An empty command gives an empty
// reply, and quit sets state.quit.
TEST(Control, CommandsReplyOneLine) {
    SimState state{SimOptions{}};
    state.status = "pty=/dev/pts/9";
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"status", "ok pty=/dev/pts/9"},
        {"coils 1", "ok coils 1 00"},
        {"coils 1 a5", "ok coils 1 A5"},
        {"inputs 2 0x3c", "ok inputs 2 3C"},
        {"inputs 3", "error 3 is not a relay board"},
        {"coils 9", "error no device at 9"},
        {"temp 3 -20000 20001", "ok temp 3 -20000 20001"},
        {"temp 1 0 0", "error 1 is not a temperature sensor"},
        {"temp 3 40000 0", "error temperatures are int16 hundredths of a degree"},
        {"reg 1 1001 7", "ok reg 1 1001 7"},
        {"reg 1 5", "error no register 5 at 1"},
        {"fault 2 noise 3 count 1", "ok fault 2 noise 3 count 1"},
        {"fault all late", "ok fault all late 1000"},
        {"fault 2 melt", "error unknown fault melt"},
        {"clear 2", "ok clear 2"},
        {"clear", "ok clear"},
        {"log", "ok log 0"},
        {"", ""},
        {"frobnicate", "error unknown command frobnicate"},
        {"line", "error no pty"},
        {"quit", "ok quit"},
    };
    for (const auto& [command, reply] : steps)
        EXPECT_EQ(RunCommand(state, command), reply) << command;
    EXPECT_TRUE(state.quit);
    EXPECT_EQ(state.bus.At(0).coils, 0xA5);
    EXPECT_EQ(state.bus.At(2).registers[0], static_cast<std::uint16_t>(-20000));
}

// Each command is allowed only for its device kind. The Other device at 9 refuses coils, temp and
// registers but still accepts a fault.
TEST(Control, DevicesOfTheLineAreSteeredByTheirKind) {
    const OptionsResult r = ParseOptions(
        {"--device", "board:200@19200", "--device", "sensor:7", "--device", "other:9"});
    ASSERT_TRUE(r.ok) << r.error;
    SimState state{r.options};
    const std::vector<std::pair<std::string, std::string>> steps = {
        {"coils 200 81", "ok coils 200 81"},
        {"reg 200 0", "ok reg 200 0 200"},
        {"temp 7 100 -100", "ok temp 7 100 -100"},
        {"coils 9", "error 9 is not a relay board"},
        {"temp 9 0 0", "error 9 is not a temperature sensor"},
        {"reg 9 0", "error no register 0 at 9"},
        {"reg 9 0 5", "error cannot write register 0 of 9 with 5"},
        {"fault 9 silence count 1", "ok fault 9 silence count 1"},
        {"coils 1", "error no device at 1"},
    };
    for (const auto& [command, reply] : steps)
        EXPECT_EQ(RunCommand(state, command), reply) << command;
}

// Record takes a time, a line name, bytes and whether the frame was sound. log prints the count,
// then one line per frame with the time to six decimals, the line name, the hex and ok or bad. log
// clear empties the list.
TEST(Control, LogListsFramesAfterItsCount) {
    SimState state{SimOptions{}};
    state.Record(1.5, "tcp", FromHex("0101"), true);
    state.Record(2.25, "pty", FromHex("AA"), false);
    EXPECT_EQ(RunCommand(state, "log"), "ok log 2\n1.500000 tcp 0101 ok\n2.250000 pty AA bad");
    EXPECT_EQ(RunCommand(state, "log clear"), "ok log cleared");
    EXPECT_EQ(RunCommand(state, "log"), "ok log 0");
}

} // namespace
