// Script commands: taken from the command line in order, run by the program without a window
// against relaysim (words, JSON, exit statuses, channel names), and handed to a window process
// that holds the line but does not answer.
#include "script_fixture.h"

#include "support/libmodbus_server.h"

namespace {

// ---- Taking the commands from the command line.

TEST(ScriptCommandLine, CommandsAreTakenInOrderAndTheRestIsLeft) {
    using Kind = ScriptCommand::Kind;
    using Action = ScriptCommand::Action;
    // Each case gives the arguments, the commands that must be taken out of them in order, and the
    // arguments that must remain for the ordinary parser.
    struct Case {
        const char* name;
        QStringList arguments;
        std::vector<ScriptCommand> commands; // kind, channel, action, seconds, board, sensor
        QStringList rest;
        bool json;
    };
    // Builds an expected switch command. A seconds of 0 stands for a pulse with no time given, as
    // "Pump Cellar=pulse" shows.
    const auto sw = [](const char* channel, Action action, double seconds = 0) {
        ScriptCommand command;
        command.channel = channel;
        command.action = action;
        command.seconds = seconds;
        return command;
    };
    // Builds an expected board or read command. A board or sensor of -1 means none was given, so
    // the read covers both boards or the settings' sensor.
    const auto of = [](Kind kind, int board = -1, int sensor = -1) {
        ScriptCommand command;
        command.kind = kind;
        command.board = board;
        command.sensorId = sensor;
        return command;
    };
    // Boards are given from 1 and stored from 0: "--all-on 2" becomes board 1 and "--all-off=1"
    // becomes board 0. A sensor id such as 7 is kept as given. A read's number is taken only when
    // it follows the read's word, and "--json" sets request.json without becoming a command.
    const std::vector<Case> cases = {
        {"switches in order",
         {"--switch", "3=on", "--switch=Pump=OFF", "--switch", "2:7=toggle"},
         {sw("3", Action::On), sw("Pump", Action::Off), sw("2:7", Action::Toggle)},
         {},
         false},
        {"pulses",
         {"--switch", "Pump Cellar=pulse", "--switch", "1=pulse:2.5"},
         {sw("Pump Cellar", Action::Pulse), sw("1", Action::Pulse, 2.5)},
         {},
         false},
        {"boards",
         {"--all-on", "2", "--all-off=1"},
         {of(Kind::AllOn, 1), of(Kind::AllOff, 0)},
         {},
         false},
        {"reads with and without their word",
         {"--read", "relays", "--read", "inputs", "2", "--read=temperature", "7", "--read",
          "address", "--json"},
         {of(Kind::ReadRelays), of(Kind::ReadInputs, 1), of(Kind::ReadTemperature, -1, 7),
          of(Kind::ReadAddress)},
         {},
         true},
        {"the other options stay",
         {"--port", "COM3", "--read", "inputs", "--baud", "9600", "--switch", "0=on"},
         {of(Kind::ReadInputs), sw("0", Action::On)},
         {"--port", "COM3", "--baud", "9600"},
         false},
        {"an option's value is never a command",
         {"--log", "--read", "--settings", "--json"},
         {},
         {"--log", "--read", "--settings", "--json"},
         false},
    };
    // In "an option's value is never a command", "--read" is the value of --log and "--json" is
    // the value of --settings. Nothing is extracted and all four arguments stay.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList arguments = c.arguments;
        arguments.prepend("relaypanel");
        ScriptRequest request;
        QString error;
        // ExtractScriptCommands removes what it takes from arguments in place. Comparing the list
        // afterwards checks both what was taken and what was left.
        ASSERT_TRUE(ExtractScriptCommands(arguments, request, error)) << error.toStdString();
        QStringList rest = c.rest;
        // The program name at the front must survive the extraction untouched.
        rest.prepend("relaypanel");
        EXPECT_EQ(arguments, rest);
        EXPECT_EQ(request.json, c.json);
        ASSERT_EQ(request.commands.size(), static_cast<qsizetype>(c.commands.size()));
        for (std::size_t i = 0; i < c.commands.size(); ++i) {
            const ScriptCommand& got = request.commands.at(static_cast<qsizetype>(i));
            const ScriptCommand& want = c.commands[i];
            EXPECT_EQ(got.kind, want.kind) << i;
            EXPECT_EQ(got.channel, want.channel) << i;
            EXPECT_EQ(got.action, want.action) << i;
            EXPECT_EQ(got.seconds, want.seconds) << i;
            EXPECT_EQ(got.board, want.board) << i;
            EXPECT_EQ(got.sensorId, want.sensorId) << i;
            // What goes to a window over its socket comes back the same.
            ScriptCommand back;
            // Each command goes through the JSON form used on a window's socket and back. Every
            // field must survive, or a window would carry out something other than what the
            // command line asked.
            ASSERT_TRUE(ScriptCommandFromJson(ScriptCommandToJson(got), back, error))
                << error.toStdString();
            EXPECT_EQ(back.kind, got.kind) << i;
            EXPECT_EQ(back.channel, got.channel) << i;
            EXPECT_EQ(back.action, got.action) << i;
            EXPECT_EQ(back.seconds, got.seconds) << i;
            EXPECT_EQ(back.board, got.board) << i;
            EXPECT_EQ(back.sensorId, got.sensorId) << i;
        }
    }
}

// Script commands make the action Script, while the other options are still parsed, normalized and
// checked as for a window run.
TEST(ScriptCommandLine, TheCommandLineRunsAScriptAndKeepsItsOptions) {
    const CommandLine line =
        ParseCommandLine({"relaypanel", "--port", "com3", "--read", "relays", "1", "--json"});
    EXPECT_EQ(line.action, CommandLine::Action::Script) << line.error.toStdString();
    EXPECT_EQ(line.options.port, "COM3");
    ASSERT_EQ(line.script.commands.size(), 1);
    EXPECT_TRUE(line.script.json);
    for (const char* option : {"--switch <CHANNEL=ACTION>", "--all-on <BOARD>", "--all-off <BOARD>",
                               "--read <WHAT>", "--json"})
        EXPECT_TRUE(line.usage.contains(option)) << option;
    // The existing checks still hold with script commands given.
    const CommandLine bad = ParseCommandLine({"relaypanel", "--baud", "fast", "--read", "address"});
    EXPECT_EQ(bad.action, CommandLine::Action::Error);
    EXPECT_EQ(ParseCommandLine({"relaypanel", "--read", "address", "COM1"}).error,
              "Unexpected argument 'COM1'.");
    // A window, as before, without them.
    EXPECT_EQ(ParseCommandLine({"relaypanel", "--port", "COM3"}).action, CommandLine::Action::Run);
}

// ---- The program without a window.

TEST_F(ScriptTest, EachCommandRunsWithoutAWindow) {
    // Each case sets the simulator up with its control commands, runs the program once, and
    // compares every printed line and the boards' coil bytes afterwards.
    struct Case {
        const char* name;
        std::vector<std::string> before; // simulator control commands
        QStringList arguments;
        QStringList lines;
        std::vector<std::pair<int, std::string>> coils; // board, "coils ADDR HEX" afterwards
    };
    // Coil bytes are hex with coil 0 in the lowest bit: channel 3 on from 00 gives 08, and board 2
    // coil 0 off from FF gives FE. Channels 0 to 7 are board 1 and 8 to 15 are board 2, so channel
    // 8, "Heater Room", is 2:0. Reads print bits from coil 0 up: 05 gives "1 0 1 0 0 0 0 0", and
    // inputs 12 give "0 1 0 0 1 0 0 0". Temperatures are in hundredths of a degree, so 2345 is
    // 23.45.
    const std::vector<Case> cases = {
        {"a channel by number",
         {"coils 1 00"},
         {"--switch", "3=on"},
         {"board 1 coil 3 (Light): on, confirmed"},
         {{1, "coils 1 08"}}},
        {"BOARD:COIL",
         {"coils 2 FF"},
         {"--switch", "2:0=off"},
         {"board 2 coil 0 (Heater Room): off, confirmed"},
         {{2, "coils 2 FE"}}},
        {"a name, case-blind",
         {"coils 1 00"},
         {"--switch", "pUMP=on"},
         {"board 1 coil 0 (Pump): on, confirmed"},
         {{1, "coils 1 01"}}},
        {"toggle reads the board first",
         {"coils 1 02"},
         {"--switch", "Fan=toggle"},
         {"board 1 coil 1 (Fan): toggled off, confirmed"},
         {{1, "coils 1 00"}}},
        {"several in the order given",
         {"coils 1 00"},
         {"--switch", "0=on", "--switch", "Fan=on", "--switch", "0=off"},
         {"board 1 coil 0 (Pump): on, confirmed", "board 1 coil 1 (Fan): on, confirmed",
          "board 1 coil 0 (Pump): off, confirmed"},
         {{1, "coils 1 02"}}},
        {"all on",
         {"coils 2 00"},
         {"--all-on", "2"},
         {"board 2: all on, confirmed"},
         {{2, "coils 2 FF"}}},
        {"all off",
         {"coils 1 FF"},
         {"--all-off", "1"},
         {"board 1: all off, confirmed"},
         {{1, "coils 1 00"}}},
        {"relays of both boards",
         {"coils 1 05", "coils 2 80"},
         {"--read", "relays"},
         {"board 1 relays: 1 0 1 0 0 0 0 0", "board 2 relays: 0 0 0 0 0 0 0 1"},
         {}},
        {"inputs of one board",
         {"inputs 1 12"},
         {"--read", "inputs", "1"},
         {"board 1 inputs: 0 1 0 0 1 0 0 0"},
         {}},
        {"the settings' sensor",
         {"temp 3 2345 -510"},
         {"--read", "temperature"},
         {"temperature sensor 3: Tint=23.45°C Text=-5.10°C"},
         {}},
        {"a sensor by id",
         {"temp 3 -1250 3000"},
         {"--read", "temperature", "3"},
         {"temperature sensor 3: Tint=-12.50°C Text=30.00°C"},
         {}},
        {"the bus address", {}, {"--read", "address"}, {"device address: 1"}, {}},
        {"a pulse of the channel's own time",
         {"coils 1 00"},
         {"--switch", "Pump=pulse"},
         {"board 1 coil 0 (Pump): pulse of 1 s, on and off, confirmed"},
         {{1, "coils 1 00"}}},
    };
    // The cases share one simulator and run in turn, so each sets the coils it starts from.
    // "several in the order given" ends at 02 only if the second switch of channel 0 came last.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& line : c.before)
            ASSERT_TRUE(sim->Ok(line)) << sim->Error();
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.lines, c.lines) << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        // Checked in the simulator rather than in the program's output, so a run that prints
        // confirmed but leaves the coil otherwise fails.
        for (const auto& [board, coils] : c.coils)
            EXPECT_EQ(Coils(board), coils);
    }
}

TEST_F(ScriptTest, APulseSwitchesOnThenOffAndReturnsOnceOffIsConfirmed) {
    // Bell is channel 12, that is board 2 coil 4. With the log cleared, exactly one on and one off
    // request of that coil may be counted, and the coil must be back at 00 when the program
    // returns.
    ASSERT_TRUE(sim->Ok("coils 2 00"));
    ASSERT_TRUE(sim->Ok("log clear"));
    const ScriptRun run = Script({"--switch", "Bell=pulse:1"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 2 coil 4 (Bell): pulse of 1 s, on and off, confirmed"});
    EXPECT_EQ(Received(SwitchCoilCommand(2, 4, true).request), 1);
    EXPECT_EQ(Received(SwitchCoilCommand(2, 4, false).request), 1);
    EXPECT_EQ(Coils(2), "coils 2 00");
}

// A pulse is a promise to switch off: a one-shot ended by a signal during its pulse sends the
// off before it goes, says so on its output and exits with 1.
TEST_F(ScriptTest, APulseCutShortByASignalEndsWithTheRelayOff) {
    struct Case {
        int signal;
        bool json;
    };
    // Each signal ends a 60-second pulse of Door, channel 6 (board 1 coil 6), long before its
    // time; the SIGHUP case also checks the JSON form.
    const Case cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        ASSERT_TRUE(sim->Ok("log clear"));
        QProcess process;
        // A patient reply window: on a busy machine the switch-on's reply still counts.
        QStringList arguments = {"--timeout", "2000", "--switch", "Door=pulse:60"};
        if (c.json)
            arguments << "--json";
        StartScript(process, arguments);
        ASSERT_TRUE(process.waitForStarted(kProcessTimeoutMs));
        // The relay is on: the pulse runs.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Coils(1) == "coils 1 40"; }, kProcessTimeoutMs))
            << Coils(1);
        // The signal goes straight to the process id, so the program's own handling of it is what
        // runs.
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                                    kProcessTimeoutMs));
        // A normal exit with status 1, and not a death by signal, shows the program caught the
        // signal and sent the off before ending.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 1);
        const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        if (c.json) {
            // With --json, the single line is one object: ok false, cutShort true, and the final
            // state off on channel 6.
            const QJsonObject line = QJsonDocument::fromJson(out.toUtf8()).object();
            EXPECT_EQ(line.value("ok"), QJsonValue(false)) << out.toStdString();
            EXPECT_EQ(line.value("cutShort"), QJsonValue(true));
            EXPECT_EQ(line.value("state"), QJsonValue("off"));
            EXPECT_EQ(line.value("channel"), QJsonValue(6));
        } else {
            EXPECT_EQ(out, "board 1 coil 6 (Door): pulse of 60 s, cut short: the program was "
                           "asked to end; on, switched off early, confirmed");
        }
        // The coil byte back at 00 and exactly one off request of coil 6 show the off was sent
        // once and took effect.
        EXPECT_EQ(Coils(1), "coils 1 00");
        EXPECT_EQ(Received(SwitchCoilCommand(1, 6, false).request), 1);
    }
}

// Over a gateway in Modbus TCP, played by libmodbus's own server: the command goes in an MBAP
// header, and the server's coil is what it switched.
TEST_F(ScriptTest, SwitchesOverModbusTcpAgainstLibmodbus) {
    // The server answers for unit 1 on a port of its own, which Port() gives.
    LibmodbusServer server(1);
    ASSERT_TRUE(server.Ok());
    // The options for a run over LAN. The settings still put board 1 at address 1, the server's
    // unit.
    const QStringList lan = {"--port",     "LAN",        "--host",
                             "127.0.0.1",  "--tcp-port", QString::number(server.Port()),
                             "--protocol", "modbus-tcp"};
    ScriptRun run = Script(lan + QStringList{"--switch", "3=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 3 (Light): on, confirmed"})
        << run.out.toStdString();
    // Coil 3 is set on the server itself, so the write went over TCP. The read that follows shows
    // it as the fourth bit.
    EXPECT_TRUE(server.Coil(3));
    run = Script(lan + QStringList{"--read", "relays", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 relays: 0 0 0 1 0 0 0 0"}) << run.out.toStdString();
    // A name no gateway speaks is refused before anything is sent.
    run = Script(lan.mid(0, 7) + QStringList{"modbus", "--switch", "3=off"});
    EXPECT_EQ(run.exitCode, kBadUsageExit);
    EXPECT_TRUE(run.err.contains("--protocol")) << run.err.toStdString();
    // Coil 3 is still on, so the refused run sent no off.
    EXPECT_TRUE(server.Coil(3));
}

TEST_F(ScriptTest, ExitStatusSaysWhetherEveryCommandWasConfirmed) {
    struct Case {
        const char* name;
        // Names one of the simulator's fault modes, applied to all devices, or nullptr for none.
        const char* fault; // for all devices, or none
        QStringList arguments;
        int exitCode;
        QString out; // a line of stdout holds this
        QString err; // stderr holds this
        bool sendsNothing;
    };
    // Status 0 means every command was confirmed, 1 means a command was tried but not confirmed,
    // and 2 means the command line was refused before the line was opened. "a port that is not
    // there" exits 1 yet sends nothing, since COM99 cannot be opened. "a silent sensor" expects
    // address 9 to go unanswered with no fault set.
    const std::vector<Case> cases = {
        {"confirmed", nullptr, {"--switch", "1=on"}, 0, "confirmed", "", false},
        {"a silent board",
         "silence",
         {"--switch", "1=on"},
         1,
         "board 1 coil 1 (Fan): on, not confirmed: no reply from the device at address 1",
         "",
         false},
        {"a silent board's relays",
         "silence",
         {"--read", "relays", "2"},
         1,
         "board 2 relays: no reply from the device at address 2",
         "",
         false},
        {"a silent sensor",
         nullptr,
         {"--read", "temperature", "9"},
         1,
         "temperature sensor 9: no reply from the device at address 9",
         "",
         false},
        {"a bad CRC",
         "badcrc",
         {"--all-on", "1"},
         1,
         "board 1: all on, not confirmed: reply from the device at address 1 with a bad CRC",
         "",
         false},
        {"a port that is not there",
         nullptr,
         {"--port", "COM99", "--switch", "1=on"},
         1,
         "cannot connect: ",
         "",
         true},
        {"no such action",
         nullptr,
         {"--switch", "1=maybe"},
         2,
         "",
         "--switch '1=maybe': 'maybe' is no action",
         true},
        {"no such board",
         nullptr,
         {"--all-on", "3"},
         2,
         "",
         "--all-on: '3' is not a board; give 1 or 2",
         true},
        {"no such thing to read",
         nullptr,
         {"--read", "voltage"},
         2,
         "",
         "--read: 'voltage' cannot be read",
         true},
        {"a board of 0",
         nullptr,
         {"--read", "inputs", "0"},
         2,
         "",
         "--read inputs: '0' is not a board",
         true},
        {"a pulse of no time",
         nullptr,
         {"--switch", "Pump=pulse:0"},
         2,
         "",
         "'0' is not a time",
         true},
        {"a channel past the last",
         nullptr,
         {"--switch", "16=on"},
         2,
         "",
         "channel 16 does not exist; give 0 to 15",
         true},
        {"a coil past the last",
         nullptr,
         {"--switch", "1:8=on"},
         2,
         "",
         "channel 1:8 does not exist",
         true},
        {"--json alone", nullptr, {"--json"}, 2, "", "--json goes with", true},
        {"a bad option beside a command",
         nullptr,
         {"--baud", "fast", "--switch", "1=on"},
         2,
         "",
         "--baud: 'fast' is not a speed",
         true},
        // A bad command after a good one: nothing is sent, not even the good one.
        {"an unknown name after a good command",
         nullptr,
         {"--switch", "1=on", "--switch", "Pmup=on"},
         2,
         "",
         "no channel is named 'Pmup'",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // clear is sent before each case, and the log is cleared only after the fault is set. The
        // log then holds just the program's frames.
        ASSERT_TRUE(sim->Ok("clear"));
        if (c.fault) {
            ASSERT_TRUE(sim->Ok(std::string("fault all ") + c.fault)) << sim->Error();
        }
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
        if (!c.out.isEmpty()) {
            EXPECT_TRUE(run.out.contains(c.out)) << run.out.toStdString();
        }
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        if (c.sendsNothing) {
            // For refused commands, the simulator's log must stay empty. The whole command line is
            // checked before anything is sent, so even the good "1=on" before "Pmup" never goes
            // out.
            EXPECT_TRUE(sim->Log().empty());
        }
    }
    // Ends with clear, so no fault from the last cases is left on the simulator.
    ASSERT_TRUE(sim->Ok("clear"));
}

TEST_F(ScriptTest, NamesAreFoundCaseBlindAndMistakesListTheCandidates) {
    struct Case {
        const char* name;
        QString channel;
        int exitCode;
        QString says; // stdout for a name found, stderr otherwise
    };
    // Matching is case-blind, and an exact name wins: "Pump" is channel 0 although "Pump Cellar"
    // contains it. "lamp" matches both Lamp and LAMP and is refused as ambiguous. "heat" is only
    // part of Heater and Heater Room, so those two are offered. "Boiler" is like nothing, so every
    // channel is listed.
    const std::vector<Case> cases = {
        {"a name", "Siren", 0, "board 1 coil 7 (Siren): on, confirmed"},
        {"a name in other case", "pump cellar", 0, "board 2 coil 1 (Pump Cellar): on, confirmed"},
        {"a name with a name inside it", "Pump", 0, "board 1 coil 0 (Pump): on, confirmed"},
        {"two channels of one name", "lamp", 2,
         "the channel name 'lamp' is ambiguous: channels 2 Lamp, 10 LAMP have it"},
        {"a part of names", "heat", 2,
         "no channel is named 'heat'; did you mean: 5 Heater, 8 Heater Room?"},
        {"nothing like it", "Boiler", 2,
         "no channel is named 'Boiler'; the channels are: 0 Pump, 1 Fan, 2 Lamp,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script({"--switch", c.channel + "=on"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_TRUE((c.exitCode == 0 ? run.out : run.err).contains(c.says))
            << run.out.toStdString() << run.err.toStdString();
        // A refused name must not reach the line at all.
        if (c.exitCode != 0) {
            EXPECT_TRUE(sim->Log().empty());
        }
    }
}

TEST_F(ScriptTest, JsonGivesOneObjectALine) {
    // Inputs 81 set bits 0 and 7, read back as [1,0,0,0,0,0,0,1]. The sensor's 2345 and -510
    // become 23.45 and -5.1.
    ASSERT_TRUE(sim->Ok("inputs 1 81"));
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("temp 3 2345 -510"));
    // Four commands of different kinds must give four lines, one JSON object each, in the order
    // given.
    const ScriptRun run = Script({"--read", "inputs", "1", "--switch", "Fan=on", "--read",
                                  "temperature", "--read", "address", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_EQ(run.lines.size(), 4) << run.out.toStdString();
    std::vector<QJsonObject> objects;
    for (const QString& line : run.lines) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        ASSERT_TRUE(document.isObject());
        objects.push_back(document.object());
    }
    // Objects are compared whole, so an extra or missing key fails just as a wrong value does.
    const QJsonObject inputs{{"command", "read"},
                             {"what", "inputs"},
                             {"board", 1},
                             {"bits", QJsonArray{1, 0, 0, 0, 0, 0, 0, 1}},
                             {"ok", true}};
    const QJsonObject fan{{"command", "switch"}, {"channel", 1},   {"board", 1},    {"coil", 1},
                          {"name", "Fan"},       {"action", "on"}, {"state", "on"}, {"ok", true}};
    const QJsonObject temperature{{"command", "read"}, {"what", "temperature"}, {"id", 3},
                                  {"tint", 23.45},     {"text", -5.1},          {"ok", true}};
    const QJsonObject address{
        {"command", "read"}, {"what", "address"}, {"address", 1}, {"ok", true}};
    EXPECT_EQ(objects[0], inputs);
    EXPECT_EQ(objects[1], fan);
    EXPECT_EQ(objects[2], temperature);
    EXPECT_EQ(objects[3], address);

    // A failure says why, in the status line's words.
    ASSERT_TRUE(sim->Ok("fault all silence"));
    // With the device silent, the one line says ok false, carries the status line's error text,
    // and leaves out the bits it could not read.
    const ScriptRun silent = Script({"--read", "relays", "1", "--json"});
    // The fault is lifted as soon as the run is over, before its output is checked.
    ASSERT_TRUE(sim->Ok("clear"));
    EXPECT_EQ(silent.exitCode, 1);
    ASSERT_EQ(silent.lines.size(), 1) << silent.out.toStdString();
    const QJsonObject failed = QJsonDocument::fromJson(silent.lines[0].toUtf8()).object();
    EXPECT_EQ(failed.value("ok"), false);
    EXPECT_EQ(failed.value("error"), "no reply from the device at address 1");
    EXPECT_FALSE(failed.contains("bits"));
}

// ---- A window that holds the line.

TEST_F(ScriptTest, AStoppedWindowCarriesOutNothingTheScriptGaveUpOn) {
    // A window run of the program: the offscreen platform, the test's runtime folder for its
    // script socket, and --connect so it opens the line at start.
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", Path("run"));
    window.setProcessEnvironment(env);
    window.start(kProgram, {"--settings", Settings(), "--connect"});
    ASSERT_TRUE(window.waitForStarted(kProcessTimeoutMs));
    // SIGCONT comes first because a stopped process does not act on terminate until it is
    // continued. kill follows if it still has not ended.
    const auto end = [&window] {
        ::kill(static_cast<pid_t>(window.processId()), SIGCONT);
        window.terminate();
        if (!window.waitForFinished(kProcessTimeoutMs))
            window.kill();
    };
    // Up: its socket made and the connect's reads of both boards done.
    const bool up = QTest::qWaitFor(
        [&] {
            return !ScriptSocketPaths(Path("run")).isEmpty() &&
                   Received(ReadInputsCommand(2).request) > 0;
        },
        kProcessTimeoutMs);
    // The window is ended before the failed assertion leaves the test.
    if (!up)
        end();
    ASSERT_TRUE(up);
    // From here on, only the scripts' frames count, with board 1's coils at 00.
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("log clear"));

    // Stopped, the window still holds its socket and the line but cannot answer. The script gives
    // up, reports that the window did not answer, and exits 1.
    ASSERT_EQ(::kill(static_cast<pid_t>(window.processId()), SIGSTOP), 0);
    const ScriptRun stopped = Script({"--switch", "5=toggle", "--json"});
    ASSERT_EQ(::kill(static_cast<pid_t>(window.processId()), SIGCONT), 0);
    EXPECT_EQ(stopped.exitCode, 1) << stopped.out.toStdString() << stopped.err.toStdString();
    ASSERT_EQ(stopped.lines.size(), 1) << stopped.out.toStdString();
    const QJsonObject failed = QJsonDocument::fromJson(stopped.lines[0].toUtf8()).object();
    EXPECT_EQ(failed.value("ok"), false);
    EXPECT_TRUE(failed.value("error").toString().contains("did not answer"))
        << stopped.lines[0].toStdString();

    // Awake, the window reads the old script first; the next one goes through it.
    const ScriptRun after = Script({"--read", "relays", "1"});
    EXPECT_EQ(after.exitCode, 0) << after.out.toStdString() << after.err.toStdString();
    EXPECT_EQ(after.lines, QStringList{"board 1 relays: 0 0 0 0 0 0 0 0"});
    // Channel 5 toggled from 00 would have been a switch on. None was received, so the woken
    // window did not carry out the script that had given up.
    EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), 0);
    EXPECT_EQ(Coils(1), "coils 1 00");
    end();
}

// Each run logs its traffic to a file while the simulator logs what it received; both must show
// the requests going one at a time.
TEST_F(ScriptTest, AOneShotSendsOnlyWhatItsCommandsNeedAndWaitsForEachReply) {
    struct Case {
        const char* name;
        QStringList arguments;
        std::vector<Frame> frames; // every request the line saw, in order
    };
    const std::vector<Case> cases = {
        // A single write's echo would look like its confirmation: on a line not yet known,
        // one read of its board shows first whether the line echoes.
        {"a switch reads its board first to learn the line's echo",
         {"--switch", "Fan=on"},
         {ReadCoilsCommand(1).request, SwitchCoilCommand(1, 1, true).request}},
        {"a toggle reads its board first",
         {"--switch", "Fan=toggle"},
         {ReadCoilsCommand(1).request, SwitchCoilCommand(1, 1, true).request}},
        {"inputs of one board", {"--read", "inputs", "2"}, {ReadInputsCommand(2).request}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With the coils at 00, Fan's toggle becomes a switch on, the same frame as "Fan=on".
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        ASSERT_TRUE(sim->Ok("log clear"));
        const QString log = Path("traffic.log");
        // The log file is removed first, so its lines are only this run's.
        QFile::remove(log);
        const ScriptRun run = Script(QStringList{"--log", log} + c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QStringList expected;
        for (const Frame& frame : c.frames)
            expected << Hex(frame);
        // Exactly these frames, in this order: no extra reads of the other board or of the inputs.
        EXPECT_EQ(Frames(), expected);
        // Each request's reply came before the program ended: sent and received in turn.
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        // Two lines per request, alternating " sent [" and " received <" from the first. No
        // request went out before the previous reply came in.
        ASSERT_EQ(lines.size(), 2 * expected.size()) << lines.join('\n').toStdString();
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].contains(i % 2 == 0 ? " sent [" : " received <"))
                << lines[i].toStdString();
    }
}

// Address 0 reaches every device on the line, so a board without an address must stop the run with
// status 2 before any frame.
TEST_F(ScriptTest, AScriptNeverWritesToAddressZero) {
    struct Case {
        const char* name;
        QByteArray settings;
        QStringList arguments;
        QString err;
    };
    const QByteArray all(kSettings);
    // Each case edits a copy of kSettings: removing ID0 leaves board 1 without an address, and
    // ID1=0 puts board 2 at 0.
    const std::vector<Case> cases = {
        {"a file without the first board's address",
         QByteArray(all).replace("ID0=1\r\n", ""),
         {"--switch", "1=on"},
         "board 1 has no bus address (0 reaches every device on the line)"},
        {"the second board at 0",
         QByteArray(all).replace("ID1=2\r\n", "ID1=0\r\n"),
         {"--all-on", "2"},
         "board 2 has no bus address (0 reaches every device on the line); choose one in the "
         "window or set ID1 in [Settings] of the settings file."},
        {"both boards read, one without an address",
         QByteArray(all).replace("ID1=2\r\n", ""),
         {"--read", "relays"},
         "board 2 has no bus address"},
        {"a toggle",
         QByteArray(all).replace("ID0=1\r\n", ""),
         {"--switch", "Fan=toggle"},
         "board 1 has no bus address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings file written in SetUp is replaced for each case.
        WriteSettings(c.settings);
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        // An empty log means nothing was sent. In "both boards read", board 1, which has its
        // address, was not read either.
        EXPECT_TRUE(sim->Log().empty());
    }
}

// A one-shot is the command alone: Qt Core and Network, never the window's Gui and Widgets,
// as the dynamic loader lists what it loads.
TEST_F(ScriptTest, AOneShotLoadsNeitherQtGuiNorWidgets) {
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    // LD_DEBUG is set in the test's own environment because StartScript copies the system
    // environment. It is removed right after, so later runs do not carry it.
    qputenv("LD_DEBUG", "files");
    const ScriptRun run = Script({"--switch", "3=on"});
    qunsetenv("LD_DEBUG");
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 3 (Light): on, confirmed"});
    EXPECT_EQ(Coils(1), "coils 1 08");
    // The loader's list is there: Qt Core and Network are in it.
    EXPECT_TRUE(run.err.contains("libQt6Core.so")) << run.err.toStdString();
    EXPECT_TRUE(run.err.contains("libQt6Network.so")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("libQt6Gui")) << run.err.toStdString();
    EXPECT_FALSE(run.err.contains("libQt6Widgets")) << run.err.toStdString();
}

// On standard error the program says which settings it read or why it fell back. It stays silent
// when its settings file is found and HOME is set.
TEST_F(ScriptTest, AOneShotSaysWhichSettingsItUses) {
    struct Case {
        const char* name;
        QString settings;
        QStringList unset;
        QStringList says; // stderr holds each
    };
    // A path in the test folder where no file exists.
    const QString none = Path("none.ini");
    const std::vector<Case> cases = {
        {"its settings file", Settings(), {}, {}},
        {"no HOME",
         Settings(),
         {"HOME"},
         {"HOME is not set; the settings are read from " + Settings()}},
        {"no settings file", none, {}, {"no settings file at " + none + "; ", " are used"}},
        {"neither", none, {"HOME"}, {"HOME is not set; no settings file at " + none}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        // Port and baud are given on the command line, so the run reaches the simulator even when
        // no settings file is read.
        const ScriptRun run =
            Script({"--port", "COM7", "--baud", "115200", "--switch", "1=on"}, c.settings, c.unset);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.lines.size(), 1) << run.out.toStdString();
        if (c.says.isEmpty()) {
            EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        }
        for (const QString& text : c.says)
            EXPECT_TRUE(run.err.contains(text)) << run.err.toStdString();
    }
}

TEST_F(ScriptTest, NamesThatReadAsChannelNumbersAreAmbiguous) {
    // Channel 4 is renamed "4", channel 14 "3" and channel 15 "1:2", so some names read as channel
    // numbers.
    WriteSettings(QByteArray(kSettings)
                      .replace("outName4=Valve", "outName4=4")
                      .replace("outName14=Spare 1", "outName14=3")
                      .replace("outName15=Spare 2", "outName15=1:2"));
    struct Case {
        const char* name;
        QString channel;
        int exitCode;
        QString says; // stdout for a channel found, stderr otherwise
    };
    // "3" is channel 3 and also the name of 14, and "1:2" is channel 2 (board 1 coil 2) and the
    // name of 15, so both are refused. "4" is channel 4 and its own name, one channel, so it runs.
    // "14" and "2:7" name no channel and are taken as numbers: 14 is board 2 coil 6, and 2:7 is
    // channel 15.
    const std::vector<Case> cases = {
        {"a number that is another channel's name", "3", 2,
         "the channel '3' is ambiguous: it reads as a channel number and is a channel's name; "
         "channels 3 Light, 14 3 could be meant."},
        {"BOARD:COIL that is another channel's name", "1:2", 2,
         "the channel '1:2' is ambiguous: it reads as a channel number and is a channel's name; "
         "channels 2 Lamp, 15 1:2 could be meant."},
        {"a channel named by its own number", "4", 0, "board 1 coil 4 (4): on, confirmed"},
        {"that channel's BOARD:COIL", "1:4", 0, "board 1 coil 4 (4): on, confirmed"},
        {"the number of a channel with such a name", "14", 0, "board 2 coil 6 (3): on, confirmed"},
        {"its BOARD:COIL", "2:7", 0, "board 2 coil 7 (1:2): on, confirmed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script({"--switch", c.channel + "=on"});
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
        EXPECT_TRUE((c.exitCode == 0 ? run.out : run.err).contains(c.says))
            << run.out.toStdString() << run.err.toStdString();
        if (c.exitCode != 0) {
            EXPECT_TRUE(sim->Log().empty());
        }
    }
    // Spaces around a number are trimmed (" 12 "), and a plain number or BOARD:COIL reads as a
    // channel. A sign, a fraction, trailing letters, a third part or an empty name do not.
    for (const char* name : {"3", " 12 ", "1:2", "2:7"})
        EXPECT_TRUE(NameReadsAsChannelNumber(name)) << name;
    for (const char* name : {"Pump", "3a", "1:2:3", "", "-3", "1.5"})
        EXPECT_FALSE(NameReadsAsChannelNumber(name)) << name;
}

} // namespace
