// Script commands: taken from the command line in order, run by the program without a window
// against relaysim (words, JSON, exit statuses, channel names), handed to a window that holds
// the line (the device sees each command once, the window's pictures follow), and a socket
// that no other user can reach.
#include "app/command_line.h"
#include "app/script_commands.h"
#include "app/script_socket.h"
#include "app/unit1.h"
#include "support/libmodbus_server.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "vcl/application.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <functional>
#include <grp.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// The program, built beside the tests in the same build tree.
const QString kProgram = QStringLiteral(RELAYPANEL_ARTIFACTS_DIR "/../app/relaypanel");
// The serial port number handed to the simulator as --com; it matches Port=COM7 in kSettings, the
// "COM7" of the raw hellos and the port of the scan plan.
constexpr int kCom = 7;
// The upper bound for a child process to start or end and for the longer waits on the simulator.
// It is kept well above the 10 s waits on the window.
constexpr int kProcessTimeoutMs = 30000;
// Used as both the user id and the group id by InChild and by the chown in TheSocketIsTheUsersOwn.
// Only tests running as root reach it.
constexpr uid_t kOtherUser = 65534; // nobody

// Channel names: a pump with a pulse time of its own, two names that differ only in case, and
// a name that is part of another.
const char* const kSettings = "[Settings]\r\n"
                              "ID0=1\r\nID1=2\r\n"
                              "outName0=Pump\r\noutTime0=1\r\n"
                              "outName1=Fan\r\n"
                              "outName2=Lamp\r\n"
                              "outName3=Light\r\n"
                              "outName4=Valve\r\n"
                              "outName5=Heater\r\n"
                              "outName6=Door\r\n"
                              "outName7=Siren\r\n"
                              "outName8=Heater Room\r\n"
                              "outName9=Pump Cellar\r\n"
                              "outName10=LAMP\r\n"
                              "outName11=Gate\r\n"
                              "outName12=Bell\r\n"
                              "outName13=Horn\r\n"
                              "outName14=Spare 1\r\n"
                              "outName15=Spare 2\r\n"
                              "[Connection]\r\nPort=COM7\r\nBaud=115200\r\nTempID=3\r\n";

// Upper-case hex of the frame's first frame.length bytes, for example bytes 0x0A 0xFF give "0AFF".
// This is the form compared with the simulator log's hex in Received and Frames.
QString Hex(const Frame& frame) {
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(frame.Data()), frame.length).toHex().toUpper());
}

// The outcome of one run of the program. exitCode stays -1 when the process never started. lines
// is stdout split at '\n' with empty parts dropped, so a trailing newline adds no empty entry.
struct ScriptRun {
    int exitCode = -1;
    QString out;
    QString err;
    QStringList lines;
};

// Each test gets its own temporary folder holding a ports folder, a private runtime folder, the
// settings file, and a simulator process started on that folder. The window and its script server
// exist only in tests that call WindowOnTheLine.
class ScriptTest : public ::testing::Test {
protected:
    // The settings file is written before the simulator starts, and the simulator must report
    // ready with its COM link present before any test body runs.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(Path("ports")));
        // A runtime folder of the test's own: the scripts' socket of parallel tests and of the
        // user's own windows is elsewhere.
        ASSERT_TRUE(QDir().mkpath(Path("run")));
        // The runtime folder must be private: TheSocketIsTheUsersOwn shows that a folder with any
        // group or other bits is never used for the socket.
        ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
        // The old value is restored in TearDown. Changing this process's environment makes
        // in-process calls such as ScriptSocketFolder see the test's folder, while StartScript
        // sets the same folder for each child explicitly.
        previousRuntime_ = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(Path("run")));
        QFile file(Settings());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(kSettings);
        file.close();
        // The simulator serves one port numbered kCom under the ports folder, and --no-tcp leaves
        // it without a TCP side.
        sim = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.File("ports"), "--com", std::to_string(kCom), "--no-tcp"});
        ASSERT_TRUE(sim->Ready()) << sim->Error();
        ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(sim->ComLink())));
    }

    // The window goes first. The handler is cleared because its lambda captures this, and the
    // fixture is destroyed once the test ends.
    void TearDown() override {
        form_.reset();
        Application().SetExceptionHandler(nullptr);
        qputenv("XDG_RUNTIME_DIR", previousRuntime_);
    }

    // Absolute path of name inside the test's temporary folder.
    QString Path(const char* name) const { return QString::fromStdString(dir.File(name)); }
    QString Settings() const { return Path("relaypanel.ini"); }

    // The program with the test's settings file and the arguments, without a display. With
    // a window in this process, the event loop runs while the program waits for its answers.
    ScriptRun Script(QStringList arguments, const QString& settings = QString(),
                     const QStringList& unset = {}) {
        // Runs to completion through StartScript and collects exit code and output. If starting
        // fails, the returned run keeps exitCode -1 and a failure is recorded.
        QProcess process;
        StartScript(process, arguments, settings, unset);
        ScriptRun run;
        if (!process.waitForStarted(kProcessTimeoutMs)) {
            ADD_FAILURE() << "cannot start " << kProgram.toStdString();
            return run;
        }
        // Polling with qWaitFor instead of waitForFinished is what keeps this process's event loop
        // turning.
        const bool ended = QTest::qWaitFor(
            [&process] { return process.state() == QProcess::NotRunning; }, kProcessTimeoutMs);
        EXPECT_TRUE(ended) << arguments.join(' ').toStdString();
        // After a kill, the wait for finish lets the output below be read. The exit status is then
        // not NormalExit, so the next check fails as well.
        if (!ended) {
            process.kill();
            process.waitForFinished();
        }
        // A crash or a kill fails the test even when the exit code happens to match.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        run.lines = run.out.split('\n', Qt::SkipEmptyParts);
        return run;
    }

    // Starts the program as Script does, without waiting for it.
    void StartScript(QProcess& process, QStringList arguments, const QString& settings = QString(),
                     const QStringList& unset = {}) {
        // Without the three display variables the child has no display to open. A name in unset
        // removes further variables, as the settings test does with HOME.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        for (const QString& name : unset)
            env.remove(name);
        // Set for the child explicitly, so the program looks for window sockets in the test's
        // runtime folder.
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), Path("run"));
        process.setProcessEnvironment(env);
        arguments.prepend(settings.isEmpty() ? Settings() : settings);
        arguments.prepend(QStringLiteral("--settings"));
        process.start(kProgram, arguments);
    }

    // A window on the simulator's line, connected and at rest, taking scripts at the user's
    // socket.
    TForm1& WindowOnTheLine() {
        // Messages the window would show go into shownErrors, so tests can require that none
        // appeared.
        Application().SetExceptionHandler(
            [this](const QString& message) { shownErrors << message; });
        // The window reads its settings from the test's folder, the same kSettings that the
        // one-shot runs use.
        form_ =
            std::make_unique<TForm1>(FormEnvironment::InFolder(QString::fromStdString(dir.Path())));
        // The wait below requires the link to be Up and the controller idle within 10 s before the
        // script server is made.
        form_->PresetLink(form_->Controller().Link(), true);
        EXPECT_TRUE(QTest::qWaitFor(
            [this] {
                return form_->Controller().State() == LinkState::Up && Idle(form_->Controller());
            },
            10000));
        // The server acts on this window's controller. It listens on a new path in the runtime
        // folder, and failures are reported with their error text but do not stop the test.
        server_ = std::make_unique<ScriptServer>(form_->Controller());
        QString error;
        const QString folder = ScriptSocketFolder(&error);
        EXPECT_FALSE(folder.isEmpty()) << error.toStdString();
        EXPECT_TRUE(server_->Listen(NewScriptSocketPath(folder), &error)) << error.toStdString();
        return *form_;
    }

    // Valid only after WindowOnTheLine has made the server.
    ScriptServer& Server() { return *server_; }

    // Not busy and nothing queued. Tests wait for this before clearing the simulator log, so the
    // window's leftover traffic is not counted against the next step.
    static bool Idle(PanelController& panel) {
        return !panel.Busy() && panel.Queue().Waiting() == 0;
    }

    // Truncates and replaces the fixture's settings file. Later runs of the program read the new
    // text.
    void WriteSettings(const QByteArray& text) {
        QFile file(Settings());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // The hex of every frame the simulator received, in order.
    QStringList Frames() {
        QStringList frames;
        for (const SimProcess::LogEntry& entry : sim->Log())
            frames << QString::fromStdString(entry.hex);
        return frames;
    }

    // The simulator's reply to "coils N", for example "coils 1 08". Coil n is bit n of the hex
    // byte: switching coil 3 on from 00 gives 0x08, and switching coil 0 off from FF gives FE.
    std::string Coils(int board) {
        std::string reply;
        EXPECT_TRUE(sim->Ok("coils " + std::to_string(board), &reply)) << sim->Error();
        return reply;
    }

    // How often the simulator received exactly this request.
    int Received(const Frame& request) {
        // Compares each logged frame's hex with Hex(request), so only byte-for-byte identical
        // requests count.
        int count = 0;
        for (const SimProcess::LogEntry& entry : sim->Log())
            if (QString::fromStdString(entry.hex) == Hex(request))
                ++count;
        return count;
    }

    TempDir dir;
    std::unique_ptr<SimProcess> sim;
    // What the window would have shown the user while the test ran, filled by the handler set in
    // WindowOnTheLine.
    QStringList shownErrors;

private:
    // XDG_RUNTIME_DIR as it was before SetUp, put back by TearDown.
    QByteArray previousRuntime_;
    std::unique_ptr<TForm1> form_;
    std::unique_ptr<ScriptServer> server_;
};

// ---- Taking the commands from the command line.

TEST(ScriptCommandLine, CommandsAreTakenInOrderAndTheRestIsLeft) {
    using Kind = ScriptCommand::Kind;
    using Action = ScriptCommand::Action;
    // rest is what must remain of the arguments once the commands are taken out. json is whether
    // --json was seen.
    struct Case {
        const char* name;
        QStringList arguments;
        std::vector<ScriptCommand> commands; // kind, channel, action, seconds, board, sensor
        QStringList rest;
        bool json;
    };
    // A switch command. Its kind keeps the default value, which the cases treat as a switch.
    const auto sw = [](const char* channel, Action action, double seconds = 0) {
        ScriptCommand command;
        command.channel = channel;
        command.action = action;
        command.seconds = seconds;
        return command;
    };
    // -1 stands for a board or sensor that was not given.
    const auto of = [](Kind kind, int board = -1, int sensor = -1) {
        ScriptCommand command;
        command.kind = kind;
        command.board = board;
        command.sensorId = sensor;
        return command;
    };
    // Boards are given from 1 and held from 0: "--all-on 2" gives board 1 and "--read inputs 2"
    // gives board 1, while a sensor id such as 7 stays 7. Both "--opt value" and "--opt=value"
    // forms are accepted. In the last case, --log takes "--read" as its value and --settings takes
    // "--json", so no command is found.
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
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList arguments = c.arguments;
        // The argument list is in argv form with the program name first. The expected rest gets
        // the same first entry.
        arguments.prepend("relaypanel");
        ScriptRequest request;
        QString error;
        // The command arguments are removed from arguments in place. Whatever is left is compared
        // with rest below.
        ASSERT_TRUE(ExtractScriptCommands(arguments, request, error)) << error.toStdString();
        QStringList rest = c.rest;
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
            // The JSON form is what crosses a window's socket, so every field must survive the
            // round trip unchanged.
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

TEST(ScriptCommandLine, TheCommandLineRunsAScriptAndKeepsItsOptions) {
    // The lower-case port "com3" comes back upper-cased in the options, and the script keeps its
    // one command and the json flag.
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
    // --read address takes no board, so a trailing word after it is an unexpected argument.
    EXPECT_EQ(ParseCommandLine({"relaypanel", "--read", "address", "COM1"}).error,
              "Unexpected argument 'COM1'.");
    // A window, as before, without them.
    EXPECT_EQ(ParseCommandLine({"relaypanel", "--port", "COM3"}).action, CommandLine::Action::Run);
}

// ---- The program without a window.

TEST_F(ScriptTest, EachCommandRunsWithoutAWindow) {
    // before holds simulator control lines sent ahead of the run. coils lists, per board, the
    // simulator's exact reply afterwards.
    struct Case {
        const char* name;
        std::vector<std::string> before; // simulator control commands
        QStringList arguments;
        QStringList lines;
        std::vector<std::pair<int, std::string>> coils; // board, "coils ADDR HEX" afterwards
    };
    // Channel n is board n/8+1, coil n%8; for example channel 8, "Heater Room", is board 2 coil 0.
    // Bits are listed coil 0 first, so "coils 1 05" reads "1 0 1 0 0 0 0 0" and inputs 0x12 read
    // "0 1 0 0 1 0 0 0". Temperatures arrive in hundredths, so 2345 and -510 show as 23.45 and
    // -5.10.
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
    // The simulator is not cleared between cases, so each case sets the coils or inputs it depends
    // on through before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& line : c.before)
            ASSERT_TRUE(sim->Ok(line)) << sim->Error();
        // Each case runs in a fresh process without a window, so it takes the line itself.
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        EXPECT_EQ(run.lines, c.lines) << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        for (const auto& [board, coils] : c.coils)
            EXPECT_EQ(Coils(board), coils);
    }
}

// Bell is channel 12, board 2 coil 4. The pulse must send exactly one on and one off for that coil
// and leave the board at 00.
TEST_F(ScriptTest, APulseSwitchesOnThenOffAndReturnsOnceOffIsConfirmed) {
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
    // json picks the JSON output in place of the text line. SIGHUP is the case checked that way.
    struct Case {
        int signal;
        bool json;
    };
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
        // The signal reaches the program while it waits out its pulse.
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), c.signal), 0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                                    kProcessTimeoutMs));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        // Exit code 1 means not every command was confirmed, as in
        // ExitStatusSaysWhetherEveryCommandWasConfirmed.
        EXPECT_EQ(process.exitCode(), 1);
        const QString out = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
        if (c.json) {
            const QJsonObject line = QJsonDocument::fromJson(out.toUtf8()).object();
            EXPECT_EQ(line.value("ok"), QJsonValue(false)) << out.toStdString();
            EXPECT_EQ(line.value("cutShort"), QJsonValue(true));
            EXPECT_EQ(line.value("state"), QJsonValue("off"));
            EXPECT_EQ(line.value("channel"), QJsonValue(6));
        } else {
            EXPECT_EQ(out, "board 1 coil 6 (Door): pulse of 60 s, cut short: the program was "
                           "asked to end; on, switched off early, confirmed");
        }
        EXPECT_EQ(Coils(1), "coils 1 00");
        // Exactly one off for coil 6: the early off, sent once.
        EXPECT_EQ(Received(SwitchCoilCommand(1, 6, false).request), 1);
    }
}

// Over a gateway in Modbus TCP, played by libmodbus's own server: the command goes in an MBAP
// header, and the server's coil is what it switched.
TEST_F(ScriptTest, SwitchesOverModbusTcpAgainstLibmodbus) {
    LibmodbusServer server(1);
    ASSERT_TRUE(server.Ok());
    // These options direct the program to the local libmodbus server instead of the simulator's
    // serial port.
    const QStringList lan = {"--port",     "LAN",        "--host",
                             "127.0.0.1",  "--tcp-port", QString::number(server.Port()),
                             "--protocol", "modbus-tcp"};
    ScriptRun run = Script(lan + QStringList{"--switch", "3=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 3 (Light): on, confirmed"})
        << run.out.toStdString();
    EXPECT_TRUE(server.Coil(3));
    run = Script(lan + QStringList{"--read", "relays", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 relays: 0 0 0 1 0 0 0 0"}) << run.out.toStdString();
    // A name no gateway speaks is refused before anything is sent.
    run = Script(lan.mid(0, 7) + QStringList{"modbus", "--switch", "3=off"});
    EXPECT_EQ(run.exitCode, kBadUsageExit);
    EXPECT_TRUE(run.err.contains("--protocol")) << run.err.toStdString();
    // Coil 3 is still on from the first run, so the refused run sent nothing.
    EXPECT_TRUE(server.Coil(3));
}

TEST_F(ScriptTest, ExitStatusSaysWhetherEveryCommandWasConfirmed) {
    // fault is a simulator fault applied to all devices. sendsNothing requires an empty simulator
    // log after the run.
    struct Case {
        const char* name;
        const char* fault; // for all devices, or none
        QStringList arguments;
        int exitCode;
        QString out; // a line of stdout holds this
        QString err; // stderr holds this
        bool sendsNothing;
    };
    // 0 means every command was confirmed. 1 means a device failed or the connection failed. 2
    // means a bad command or option, caught before anything is sent. The silent sensor needs no
    // fault: sensor 9 gets no reply, and its id is shown as the device address.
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
        // Each case starts from the simulator's "clear" and applies at most one fault.
        ASSERT_TRUE(sim->Ok("clear"));
        if (c.fault) {
            ASSERT_TRUE(sim->Ok(std::string("fault all ") + c.fault)) << sim->Error();
        }
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out.toStdString() << run.err.toStdString();
        // An empty out skips the stdout check. An empty err passes for any stderr, since every
        // string contains the empty string.
        if (!c.out.isEmpty()) {
            EXPECT_TRUE(run.out.contains(c.out)) << run.out.toStdString();
        }
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        if (c.sendsNothing) {
            EXPECT_TRUE(sim->Log().empty());
        }
    }
    // Leaves the simulator without the last case's fault.
    ASSERT_TRUE(sim->Ok("clear"));
}

TEST_F(ScriptTest, NamesAreFoundCaseBlindAndMistakesListTheCandidates) {
    struct Case {
        const char* name;
        QString channel;
        int exitCode;
        QString says; // stdout for a name found, stderr otherwise
    };
    // Exact names win over parts of names, so "Pump" does not collide with "Pump Cellar". "lamp"
    // matches both Lamp and LAMP when case is ignored, so it is ambiguous. "heat" matches only
    // parts of names, so it gives suggestions. A name that matches nothing lists every channel.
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
        // A name that is not resolved stops the run before any frame reaches the line.
        if (c.exitCode != 0) {
            EXPECT_TRUE(sim->Log().empty());
        }
    }
}

TEST_F(ScriptTest, JsonGivesOneObjectALine) {
    // Inputs 0x81 set bits 0 and 7, hence the bits array [1,0,0,0,0,0,0,1] below.
    ASSERT_TRUE(sim->Ok("inputs 1 81"));
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("temp 3 2345 -510"));
    const ScriptRun run = Script({"--read", "inputs", "1", "--switch", "Fan=on", "--read",
                                  "temperature", "--read", "address", "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    // One line per command, in the order the commands were given on the command line.
    ASSERT_EQ(run.lines.size(), 4) << run.out.toStdString();
    std::vector<QJsonObject> objects;
    for (const QString& line : run.lines) {
        QJsonParseError error{};
        const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &error);
        ASSERT_EQ(error.error, QJsonParseError::NoError) << line.toStdString();
        ASSERT_TRUE(document.isObject());
        objects.push_back(document.object());
    }
    // Whole objects are compared, so an extra or missing key fails as surely as a wrong value.
    const QJsonObject inputs{{"command", "read"},
                             {"what", "inputs"},
                             {"board", 1},
                             {"bits", QJsonArray{1, 0, 0, 0, 0, 0, 0, 1}},
                             {"ok", true}};
    // A switch carries both the channel number and its board and coil, here channel 1, board 1,
    // coil 1.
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
    const ScriptRun silent = Script({"--read", "relays", "1", "--json"});
    // Cleared at once so that later runs are not silenced.
    ASSERT_TRUE(sim->Ok("clear"));
    EXPECT_EQ(silent.exitCode, 1);
    ASSERT_EQ(silent.lines.size(), 1) << silent.out.toStdString();
    const QJsonObject failed = QJsonDocument::fromJson(silent.lines[0].toUtf8()).object();
    EXPECT_EQ(failed.value("ok"), false);
    EXPECT_EQ(failed.value("error"), "no reply from the device at address 1");
    // A failed read carries no data fields.
    EXPECT_FALSE(failed.contains("bits"));
}

// ---- A window that holds the line.

TEST_F(ScriptTest, AWindowOnTheLineRunsTheCommandsAndShowsThem) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    // sentOnce is a frame that the line must carry exactly once. channel is the channel whose
    // shown state must reach shown.
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        QString line;
        std::optional<Frame> sentOnce;
        int channel; // whose picture follows, -1 none
        Shown shown;
    };
    // Gate is channel 11, board 2 coil 3. All on for board 2 is checked on channel 15, its last
    // coil. For the pulse, the frame counted is the off, and the picture must end Off. The inputs
    // case relies on the simulator's inputs 0x03 set below.
    const std::vector<Case> cases = {
        {"on",
         {"--switch", "Fan=on"},
         0,
         "board 1 coil 1 (Fan): on, confirmed",
         SwitchCoilCommand(1, 1, true).request,
         1,
         Shown::On},
        {"off by BOARD:COIL",
         {"--switch", "1:1=off"},
         0,
         "board 1 coil 1 (Fan): off, confirmed",
         SwitchCoilCommand(1, 1, false).request,
         1,
         Shown::Off},
        {"toggle",
         {"--switch", "Gate=toggle"},
         0,
         "board 2 coil 3 (Gate): toggled on, confirmed",
         SwitchCoilCommand(2, 3, true).request,
         11,
         Shown::On},
        {"all on",
         {"--all-on", "2"},
         0,
         "board 2: all on, confirmed",
         WriteAllCoilsCommand(2, true).request,
         15,
         Shown::On},
        {"a pulse ends off",
         {"--switch", "Door=pulse:1"},
         0,
         "board 1 coil 6 (Door): pulse of 1 s, on and off, confirmed",
         SwitchCoilCommand(1, 6, false).request,
         6,
         Shown::Off},
        {"inputs",
         {"--read", "inputs", "1"},
         0,
         "board 1 inputs: 1 1 0 0 0 0 0 0",
         ReadInputsCommand(1).request,
         -1,
         Shown::Off},
    };
    ASSERT_TRUE(sim->Ok("inputs 1 03"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Idle first so the window's own traffic from the previous case is not left in the cleared
        // log.
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err.toStdString();
        EXPECT_EQ(run.lines, QStringList{c.line}) << run.out.toStdString();
        // Nothing but the results: no warning of Qt's reaches the script's output.
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        if (c.sentOnce) {
            // Exactly once: the command went through the window only, and the one-shot did not
            // send it as well.
            EXPECT_EQ(Received(*c.sentOnce), 1);
        }
        if (c.channel >= 0) {
            // The picture follows the reply, so it may change after the script has already ended.
            EXPECT_TRUE(QTest::qWaitFor([&] { return panel.ChannelAt(c.channel).shown == c.shown; },
                                        10000));
        }
    }
    // The window kept the line throughout: the program never took it from the window.
    EXPECT_EQ(panel.State(), LinkState::Up);
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// A pulse handed to a window that is asked to end meanwhile (as a signal asks it): the window
// sends the off before its line closes and tells the script its pulse was cut short.
TEST_F(ScriptTest, AWindowThatEndsDuringAScriptsPulseSwitchesItOff) {
    TForm1& form = WindowOnTheLine();
    // Board 1 starts with all coils off, so 0x40 below can only be Door's on.
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("log clear"));
    QProcess process;
    StartScript(process, {"--switch", "Door=pulse:60"});
    ASSERT_TRUE(process.waitForStarted(kProcessTimeoutMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Coils(1) == "coils 1 40"; }, kProcessTimeoutMs))
        << Coils(1);
    // Ends the window as a signal would, while the script still waits out its 60 s pulse.
    form.CloseUnattended(QStringLiteral("asked to end"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().HasEnded(); }, 10000));
    // By the time the window has ended, Door is off and exactly one off frame has been sent.
    EXPECT_EQ(Coils(1), "coils 1 00");
    EXPECT_EQ(Received(SwitchCoilCommand(1, 6, false).request), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                                kProcessTimeoutMs));
    // The script learns the pulse was cut short and exits with 1, just like a one-shot ended by a
    // signal.
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(QString::fromUtf8(process.readAllStandardOutput())
                    .startsWith("board 1 coil 6 (Door): pulse of 60 s, cut short"));
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(ScriptTest, AWindowTellsTheScriptWhatWentWrong) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    // The window's names, checked before anything is sent.
    ASSERT_TRUE(sim->Ok("log clear"));
    // Unknown names are refused with exit code 2 and an empty simulator log, exactly as without a
    // window.
    const ScriptRun unknown = Script({"--switch", "Boiler=on"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.err.contains("no channel is named 'Boiler'")) << unknown.err.toStdString();
    EXPECT_TRUE(sim->Log().empty());

    // A silent board: the script hears why, the window's status line shows it.
    ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
    ASSERT_TRUE(sim->Ok("fault all silence"));
    // Horn is channel 13, board 2 coil 5.
    const ScriptRun silent = Script({"--switch", "Horn=on"});
    ASSERT_TRUE(sim->Ok("clear"));
    EXPECT_EQ(silent.exitCode, 1);
    EXPECT_EQ(silent.lines, QStringList{"board 2 coil 5 (Horn): on, not confirmed: no reply from "
                                        "the device at address 2"});
    EXPECT_TRUE(form.StatusFailureText().contains("no reply from the device at address 2"))
        << form.StatusFailureText().toStdString();
    // Unconfirmed, so the picture stays Off.
    EXPECT_EQ(panel.ChannelAt(13).shown, Shown::Off);
}

TEST_F(ScriptTest, AWindowThatDoesNotHoldTheLineLeavesItToTheScript) {
    TForm1& form = WindowOnTheLine();
    // With the window's link down, the script takes the line itself.
    form.Controller().Disconnect();
    ASSERT_TRUE(
        QTest::qWaitFor([&form] { return form.Controller().State() == LinkState::Down; }, 10000));
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    const ScriptRun run = Script({"--switch", "Valve=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 4 (Valve): on, confirmed"});
    // Valve is channel 4, so 0x10 is bit 4 switched on by the one-shot.
    EXPECT_EQ(Coils(1), "coils 1 10");
    // The window was not asked to show what it did not do.
    EXPECT_EQ(form.Controller().ChannelAt(4).shown, Shown::Off);
}

// ---- Nobody else.

TEST_F(ScriptTest, TheSocketIsTheUsersOwn) {
    WindowOnTheLine();
    const QString path = Server().Path();
    // lstat examines the socket file itself rather than anything a link could point to.
    struct stat socketInfo {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &socketInfo), 0);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    EXPECT_EQ(socketInfo.st_uid, ::geteuid());
    // No group or other permission bits at all.
    EXPECT_EQ(socketInfo.st_mode & 077, 0u) << std::oct << socketInfo.st_mode;
    // Each window a socket of its own: the user's id, the window's process and its number.
    EXPECT_TRUE(
        QRegularExpression(
            QStringLiteral("^relaypanel-%1-%2-[0-9]+\\.sock$").arg(::geteuid()).arg(::getpid()))
            .match(QFileInfo(path).fileName())
            .hasMatch())
        << path.toStdString();
    EXPECT_EQ(QFileInfo(path).absolutePath(), Path("run"));
    // The only socket in the runtime folder is this window's.
    EXPECT_EQ(ScriptSocketPaths(Path("run")), QStringList{path});

    // A runtime folder that others may enter, or that is another user's, is never used: the
    // socket goes elsewhere (Qt's own fallback, private as well) or nowhere.
    const auto neverLoose = [this] {
        const QString folder = ScriptSocketFolder();
        if (folder.isEmpty())
            return;
        EXPECT_NE(folder, Path("run"));
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 077, 0u) << std::oct << info.st_mode;
    };
    // Each mode gives group or others some access, so the runtime folder must be passed over.
    for (const mode_t mode : {0750, 0755, 0711, 0777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.File("run").c_str(), mode), 0);
        neverLoose();
    }
    ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
    // Giving the folder to another user needs root. Root's own ownership is put back afterwards.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(dir.File("run").c_str(), kOtherUser, kOtherUser), 0);
        neverLoose();
        ASSERT_EQ(::chown(dir.File("run").c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(dir.File("run").c_str(), 0700), 0);
}

// Runs `body` in a child process, as another user when asked; its exit status, or -1. The
// test process runs its event loop meanwhile, so the window can answer.
int InChild(int (*body)(const char* path), const QByteArray& path, bool otherUser) {
    // The child runs body and leaves with _exit, which skips the parent's atexit handlers and
    // static destructors.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only calls that are safe after fork in a threaded process.
        if (otherUser && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 ||
                          ::setuid(kOtherUser) != 0))
            ::_exit(100);
        ::_exit(body(path.constData()));
    }
    if (pid < 0)
        return -1;
    int status = 0;
    // Polling waitpid with WNOHANG inside qWaitFor keeps this process's event loop serving the
    // window while the child talks to it.
    const bool ended =
        QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, kProcessTimeoutMs);
    // A child that overruns is killed and reaped so it leaves no zombie, and the result is -1.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    // A child ended by a signal also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// 0: the connect was refused for want of permission; 1: it got through; 2: another failure.
int TryToConnect(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of sun_path, and the zeroed address keeps the path terminated.
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return 1;
    // Permission refusals give 0. Any other errno, a missing socket included, gives 2.
    return errno == EACCES || errno == EPERM ? 0 : 2;
}

// Connects, sends a whole script and reads the answer. 0: the window closed without a byte;
// 1: it answered; 2: no connection.
int SendAScript(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return 2;
    // Three lines: hello, one switch of channel "1" to on, and run. The hello carries no deadline.
    const char script[] = "{\"type\":\"hello\",\"version\":1,\"port\":\"COM7\"}\n"
                          "{\"type\":\"command\",\"command\":\"switch\",\"channel\":\"1\","
                          "\"action\":\"on\"}\n{\"type\":\"run\"}\n";
    // A write on a connection the window already dropped counts as closed without a byte.
    if (::write(fd, script, sizeof script - 1) < 0)
        return 0; // already closed on us
    char answer[256];
    // read returns 0 when the window closes first. Any bytes at all count as an answer, whatever
    // the line says.
    const ssize_t got = ::read(fd, answer, sizeof answer);
    return got > 0 ? 1 : 0;
}

TEST_F(ScriptTest, AnotherUserCannotReachTheWindow) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs root";
    TForm1& form = WindowOnTheLine();
    ASSERT_TRUE(sim->Ok("log clear"));
    // The test's own folder lets the other user pass, so only the runtime folder and the
    // socket stand in the way.
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0711), 0);
    // The folder keeps the other user out of the socket.
    EXPECT_EQ(InChild(TryToConnect, QFile::encodeName(Server().Path()), true), 0);

    // A socket in a folder anyone may enter, with its mode opened by hand: the window still
    // refuses the other user by the peer's credentials.
    ASSERT_TRUE(QDir().mkpath(Path("open")));
    ASSERT_EQ(::chmod(dir.File("open").c_str(), 0755), 0);
    // A second server on the same controller, listening in a folder open to everyone.
    ScriptServer open(form.Controller());
    QString error;
    ASSERT_TRUE(open.Listen(Path("open") + "/scripts.sock", &error)) << error.toStdString();
    // With the socket's mode opened too, only the window's peer-credential check is left to refuse
    // the other user.
    ASSERT_EQ(::chmod(dir.File("open/scripts.sock").c_str(), 0777), 0);
    const QByteArray openPath = QFile::encodeName(Path("open") + "/scripts.sock");
    EXPECT_EQ(InChild(SendAScript, openPath, true), 0);
    // Idle before counting, so a switch the window might still be sending would show up in the
    // log.
    ASSERT_TRUE(QTest::qWaitFor([&form] { return Idle(form.Controller()); }, 10000));
    EXPECT_EQ(Received(SwitchCoilCommand(1, 1, true).request), 0);
    // Channel 1, Fan, must be neither switched nor shown as switched.
    EXPECT_EQ(form.Controller().ChannelAt(1).shown, Shown::Off);

    // This user gets through the same socket.
    EXPECT_EQ(InChild(SendAScript, openPath, false), 1);
}

// ---- What scripts are told, and what never happens behind their back.

// A script's side spoken by hand, in this process, so each line can be given or held back.
class RawClient {
public:
    // The connection is only started here. Connected waits up to 10 s for it.
    explicit RawClient(const QString& path) { socket_.connectToServer(path); }

    bool Connected() {
        return QTest::qWaitFor([this] { return socket_.state() == QLocalSocket::ConnectedState; },
                               10000);
    }
    // Flushing pushes the bytes out at once, so a test controls exactly when each line reaches the
    // window.
    void Write(const QByteArray& bytes) {
        socket_.write(bytes);
        socket_.flush();
    }
    // The window's next line, or an empty object when it closed first.
    QJsonObject Next() {
        // Waits up to 15 s for a full line or a closed connection. Lines after the first stay
        // buffered for the next call. A timeout with no newline also gives the empty object, so
        // loops that end on an empty object end on 15 s of silence too.
        [[maybe_unused]] const bool came = QTest::qWaitFor(
            [this] {
                Take();
                return buffer_.contains('\n') || socket_.state() == QLocalSocket::UnconnectedState;
            },
            15000);
        Take();
        // Only the first line is parsed and removed, so two lines arriving together come back one
        // call at a time.
        const qsizetype end = buffer_.indexOf('\n');
        if (end < 0)
            return {};
        const QJsonObject line = QJsonDocument::fromJson(buffer_.left(end)).object();
        buffer_.remove(0, end + 1);
        return line;
    }
    // The window closed the connection.
    bool Closed() {
        // Keeps reading while it waits, so lines that arrive before the close do not stay unread
        // in the socket.
        return QTest::qWaitFor(
            [this] {
                Take();
                return socket_.state() == QLocalSocket::UnconnectedState;
            },
            15000);
    }

private:
    // Moves whatever has arrived into buffer_, where Next looks for a line.
    void Take() {
        if (socket_.bytesAvailable() > 0)
            buffer_ += socket_.readAll();
    }

    QLocalSocket socket_;
    QByteArray buffer_;
};

// host and tcpPort are empty and port is COM7, as in the settings. deadline is on the
// ScriptClockMs scale.
QByteArray Hello(qint64 deadline) {
    return QStringLiteral("{\"type\":\"hello\",\"version\":%1,\"port\":\"COM7\",\"host\":\"\","
                          "\"tcpPort\":\"\",\"deadline\":%2}\n")
        .arg(kScriptProtocolVersion)
        .arg(deadline)
        .toUtf8();
}

// Heater is channel 5, board 1 coil 5; the deadline test reads it back as 0x20.
const QByteArray kHeaterOn =
    "{\"type\":\"command\",\"command\":\"switch\",\"channel\":\"Heater\",\"action\":\"on\"}\n";
const QByteArray kRun = "{\"type\":\"run\"}\n";
// Sent only after the window's "accepted" line.
const QByteArray kGo = "{\"type\":\"go\"}\n";

TEST_F(ScriptTest, AWindowCarriesOutNothingPastTheScriptsDeadline) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    // Short enough that the wait in the late-go case passes the deadline quickly.
    constexpr qint64 kSoon = 300;
    struct Case {
        const char* name;
        qint64 deadlineFromNow; // INT64_MIN: the hello has none
        bool goLate;            // go is sent once the deadline has passed
        QStringList answers;    // the window's lines, in order, by type
        bool switched;
    };
    // A deadline 1 ms in the past is already over when the window reads the hello, so it answers
    // "expired" before "accepted". The late go is accepted first and then expires. Only the case
    // 60 s ahead runs and switches.
    const std::vector<Case> cases = {
        {"the deadline passed before the window read the script", -1, false, {"expired"}, false},
        {"go came after the deadline", kSoon, true, {"accepted", "expired"}, false},
        {"a hello without a deadline", INT64_MIN, false, {"error"}, false},
        {"in time", 60000, false, {"accepted", "result", "done"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        ASSERT_TRUE(sim->Ok("log clear"));
        RawClient client(Server().Path());
        ASSERT_TRUE(client.Connected());
        // now + deadlineFromNow gives the absolute deadline, computed just before writing, so the
        // -1 case is already past.
        const qint64 deadline = ScriptClockMs() + c.deadlineFromNow;
        QByteArray hello = Hello(deadline);
        // Cuts the ",\"deadline\":N" text out, leaving a hello without the field.
        if (c.deadlineFromNow == INT64_MIN)
            hello.replace(QByteArray(",\"deadline\":") + QByteArray::number(deadline), "");
        client.Write(hello + kHeaterOn + kRun);
        QStringList answers;
        // Reads until the window closes or falls silent. Each "accepted" is answered with go,
        // after the deadline has passed when goLate is set.
        for (QJsonObject line = client.Next(); !line.isEmpty(); line = client.Next()) {
            const QString type = line.value("type").toString();
            answers << type;
            if (type != "accepted")
                continue;
            if (c.goLate) {
                ASSERT_TRUE(
                    QTest::qWaitFor([deadline] { return ScriptClockMs() > deadline; }, 10000));
            }
            client.Write(kGo);
        }
        EXPECT_EQ(answers, c.answers);
        ASSERT_TRUE(QTest::qWaitFor([&panel] { return Idle(panel); }, 10000));
        // Counted after an idle wait, so a switch sent late would still be seen.
        EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), c.switched ? 1 : 0);
        EXPECT_EQ(Coils(1), c.switched ? "coils 1 20" : "coils 1 00");
    }
}

TEST_F(ScriptTest, AStoppedWindowCarriesOutNothingTheScriptGaveUpOn) {
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The window needs a display platform. Offscreen gives it one without a screen, unlike the
    // one-shots, whose display variables are removed.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", Path("run"));
    window.setProcessEnvironment(env);
    window.start(kProgram, {"--settings", Settings(), "--connect"});
    ASSERT_TRUE(window.waitForStarted(kProcessTimeoutMs));
    // SIGCONT comes first because a stopped process does not act on SIGTERM until it runs again.
    // The kill is for a window that still does not end.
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
    // Ends the window before the assertion, so a failed start does not leave the process behind.
    if (!up)
        end();
    ASSERT_TRUE(up);
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    ASSERT_TRUE(sim->Ok("log clear"));

    // The stopped window cannot read the script, so the one-shot's wait for an answer runs out.
    // The toggle of channel 5 would have switched Heater on from 00.
    ASSERT_EQ(::kill(static_cast<pid_t>(window.processId()), SIGSTOP), 0);
    const ScriptRun stopped = Script({"--switch", "5=toggle", "--json"});
    // Resumed at once, so the stale script is still queued in the window when it wakes.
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
    // No switch of coil 5 reached the line after the window woke, so the script given up on was
    // not carried out.
    EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), 0);
    EXPECT_EQ(Coils(1), "coils 1 00");
    end();
}

// An RLIMIT_NOFILE soft limit for the scope; the old one back at its end.
class DescriptorLimit {
public:
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // limit back.
    explicit DescriptorLimit(rlim_t soft) {
        ok_ = ::getrlimit(RLIMIT_NOFILE, &old_) == 0;
        rlimit lowered = old_;
        lowered.rlim_cur = soft;
        ok_ = ok_ && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;
    // False when either reading or setting the limit failed. The test then stops instead of
    // flooding with the normal limit.
    bool Ok() const { return ok_; }

private:
    rlimit old_{};
    bool ok_ = false;
};

// Counts the entries of /proc/self/fd, which is Linux's list of this process's open descriptors.
int OpenDescriptors() {
    return static_cast<int>(QDir(QStringLiteral("/proc/self/fd"))
                                .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                                .size());
}

// Far more connections than the four spare descriptors the window is left with.
constexpr int kFlood = 40;

// Opens kFlood connections, each with half a line written, and holds them until the window has
// closed each one; how many it closed. Only calls that are safe after fork.
int HoldHalfLines(const char* path) {
    // The child inherits the lowered soft limit through fork, so it raises its own back to the
    // hard limit to be able to open all kFlood sockets.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    pollfd fds[kFlood];
    for (pollfd& p : fds) {
        // POLLIN wakes on a line from the window or on its close. Only the close, a read of 0 or
        // less, counts.
        p = {::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0), POLLIN, 0};
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
        // 200 cannot be a count of closed connections, which runs from 0 to kFlood.
        if (p.fd < 0 ||
            ::connect(p.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return 200;
        const char half[] = "{\"type\":\"hel";
        if (::write(p.fd, half, sizeof half - 1) < 0)
            continue; // closed already: seen below
    }
    int closed = 0;
    // Stops when every connection is closed, or when poll fails or sees nothing for
    // kProcessTimeoutMs. A read that gets bytes leaves the descriptor open for a later close.
    while (closed < kFlood) {
        if (::poll(fds, kFlood, kProcessTimeoutMs) <= 0)
            break;
        for (pollfd& p : fds) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            char bytes[512];
            if (::read(p.fd, bytes, sizeof bytes) <= 0) {
                ::close(p.fd);
                p.fd = -1;
                ++closed;
            }
        }
    }
    return closed;
}

TEST_F(ScriptTest, AWindowOutOfDescriptorsKeepsItsSocketAndServesAgain) {
    TForm1& form = WindowOnTheLine();
    // The second limit, 300 here against 600000 where idle clients must be kept, is what lets the
    // held half lines end.
    Server().SetSessionLimits(kMaxScriptSessions, 300);
    const QString path = Server().Path();
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &before), 0);
    {
        // A few descriptors to spare, then none: the flood finds the window without any.
        const DescriptorLimit limit(static_cast<rlim_t>(OpenDescriptors() + 4));
        ASSERT_TRUE(limit.Ok());
        // Each connection is closed by the window: refused for want of a descriptor, or let
        // go when its half line stays half.
        EXPECT_EQ(InChild(HoldHalfLines, QFile::encodeName(path), false), kFlood);
    }
    struct stat after {};
    ASSERT_EQ(::lstat(QFile::encodeName(path).constData(), &after), 0);
    // The same inode shows the socket file was neither removed nor made anew while descriptors ran
    // out.
    EXPECT_EQ(after.st_ino, before.st_ino);
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));

    // And it takes scripts again.
    ASSERT_TRUE(sim->Ok("coils 1 00"));
    const ScriptRun run = Script({"--switch", "Fan=on"});
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    EXPECT_EQ(run.lines, QStringList{"board 1 coil 1 (Fan): on, confirmed"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&form] { return form.Controller().ChannelAt(1).shown == Shown::On; }, 10000));
}

TEST_F(ScriptTest, ScriptsThatDoNotFinishTheirRequestAreLetGo) {
    TForm1& form = WindowOnTheLine();
    // A 200 second limit makes each unfinished step end quickly, with the answers listed below.
    Server().SetSessionLimits(kMaxScriptSessions, 200);
    struct Case {
        const char* name;
        QByteArray sent;
        QStringList answers; // by type, before the window closes
    };
    // Ten minutes ahead, so no case ends because of its deadline.
    const qint64 later = ScriptClockMs() + 600000;
    // Every stop short of go ends with an error line and a close. Only the hello that reached run
    // is first accepted.
    const std::vector<Case> cases = {
        {"nothing said", "", {"error"}},
        {"half a line", "{\"type\":\"hel", {"error"}},
        {"a hello and no run", Hello(later), {"error"}},
        {"accepted, and no go", Hello(later) + kHeaterOn + kRun, {"accepted", "error"}},
    };
    ASSERT_TRUE(sim->Ok("log clear"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(Server().Path());
        ASSERT_TRUE(client.Connected());
        client.Write(c.sent);
        QStringList answers;
        for (QJsonObject line = client.Next(); !line.isEmpty(); line = client.Next())
            answers << line.value("type").toString();
        EXPECT_EQ(answers, c.answers);
        EXPECT_TRUE(client.Closed());
        // Each let-go session is also removed from the server's count before the next case starts.
        EXPECT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));
    }
    ASSERT_TRUE(QTest::qWaitFor([&form] { return Idle(form.Controller()); }, 10000));
    // No case sent go, so Heater was never switched.
    EXPECT_EQ(Received(SwitchCoilCommand(1, 5, true).request), 0);
}

TEST_F(ScriptTest, AWindowServesABoundedNumberOfScripts) {
    WindowOnTheLine();
    constexpr int kMax = 2;
    // The long second limit keeps both idle clients in their sessions for the whole test.
    Server().SetSessionLimits(kMax, 600000);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < kMax; ++i) {
        idle.push_back(std::make_unique<RawClient>(Server().Path()));
        ASSERT_TRUE(idle.back()->Connected());
    }
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == kMax; }, 10000));
    RawClient extra(Server().Path());
    // The connection past the limit gets one "full" line and is then closed.
    EXPECT_EQ(extra.Next().value("type"), "full");
    EXPECT_TRUE(extra.Closed());

    // A script that cannot be heard by the window that may hold its line does nothing.
    ASSERT_TRUE(sim->Ok("log clear"));
    const ScriptRun refused = Script({"--switch", "Fan=on"});
    // The one-shot does not take the line itself when the window is full. It exits 1 with nothing
    // sent.
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.out.contains("serves 2 scripts already")) << refused.out.toStdString();
    EXPECT_TRUE(sim->Log().empty());

    // Destroying the clients closes their connections, which frees both sessions.
    idle.clear();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Server().Sessions() == 0; }, 10000));
    const ScriptRun run = Script({"--switch", "Fan=on"});
    EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
}

// The pid of a process that has ended.
pid_t EndedProcess() {
    // The child is reaped before the pid is returned, so no process with it is left running.
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

TEST_F(ScriptTest, EachWindowHasItsOwnSocketAndScriptsFindTheOneOnTheirLine) {
    TForm1& form = WindowOnTheLine();
    const QString first = Server().Path();
    struct stat before {};
    ASSERT_EQ(::lstat(QFile::encodeName(first).constData(), &before), 0);

    // A second window of the same user, on no line, with a socket of its own.
    PanelController unconnected;
    auto second = std::make_unique<ScriptServer>(unconnected);
    QString error;
    // Made in the same runtime folder, so three sockets sit there once the left one is added.
    ASSERT_TRUE(second->Listen(NewScriptSocketPath(Path("run")), &error)) << error.toStdString();
    EXPECT_NE(second->Path(), first);
    // The first one's socket is never taken over, and the error names what holds it.
    ScriptServer third(unconnected);
    // Listening on a path a live window already serves fails, and the socket stays that window's.
    EXPECT_FALSE(third.Listen(first, &error));
    EXPECT_TRUE(error.contains("a running window of this user takes scripts at " + first))
        << error.toStdString();
    EXPECT_FALSE(error.contains("another program"));
    // A socket left by a window that has ended: nobody listens on it.
    const QString left =
        Path("run") +
        QStringLiteral("/relaypanel-%1-%2-1.sock").arg(::geteuid()).arg(EndedProcess());
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(left).constData(),
                     sizeof address.sun_path - 1);
        // Bound and closed without listen: the file stays, and connects to it fail.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    ASSERT_EQ(ScriptSocketPaths(Path("run")).size(), 3);

    struct Case {
        const char* name;
        std::function<void()> before;
        const char* action;
        Shown shown;
    };
    // Only the first window is on the line, so each switch goes through it whichever sockets
    // exist. After the reset, the second window's socket is gone from the folder.
    const std::vector<Case> cases = {
        {"three sockets, one window on the line", [] {}, "on", Shown::On},
        {"the second window gone", [&second] { second.reset(); }, "off", Shown::Off},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        const ScriptRun run = Script({"--switch", QStringLiteral("Fan=%1").arg(c.action)});
        EXPECT_EQ(run.exitCode, 0) << run.out.toStdString() << run.err.toStdString();
        EXPECT_EQ(run.lines,
                  QStringList{QStringLiteral("board 1 coil 1 (Fan): %1, confirmed").arg(c.action)});
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
        // Through the window: its picture follows.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.Controller().ChannelAt(1).shown == c.shown; },
                                    10000));
        struct stat now {};
        ASSERT_EQ(::lstat(QFile::encodeName(first).constData(), &now), 0);
        // The first window's socket file is the same inode after each script.
        EXPECT_EQ(now.st_ino, before.st_ino);
    }
    // The next window to start clears what ended windows left, and only that.
    RemoveEndedScriptSockets(Path("run"));
    // The left socket is removed, and the live window's socket stays.
    EXPECT_EQ(ScriptSocketPaths(Path("run")), QStringList{first});
}

TEST_F(ScriptTest, AWindowThatScansRefusesScripts) {
    TForm1& form = WindowOnTheLine();
    PanelController& panel = form.Controller();
    ScanPlan plan;
    plan.port = QStringLiteral("COM%1").arg(kCom);
    // Slow speeds first: the scan outlasts the script by far.
    plan.speeds = {2400, 4800, 9600, 19200, 38400};
    // The scan uses the simulator's own port, the one the window holds.
    panel.StartScan(plan);
    ASSERT_TRUE(panel.Scanning());
    const ScriptRun run = Script({"--switch", "Fan=on", "--json"});
    // The refused script did not stop the scan.
    EXPECT_TRUE(panel.Scanning());
    panel.CancelScan();
    EXPECT_EQ(run.exitCode, 1) << run.out.toStdString() << run.err.toStdString();
    ASSERT_EQ(run.lines.size(), 1) << run.out.toStdString();
    const QJsonObject failed = QJsonDocument::fromJson(run.lines[0].toUtf8()).object();
    EXPECT_EQ(failed.value("ok"), false);
    EXPECT_TRUE(failed.value("error").toString().contains("the window is scanning"))
        << run.lines[0].toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&panel] { return !panel.Scanning() && Idle(panel); }, 10000));
    // The scan is cancelled and the window idle, and still no switch of Fan went out.
    EXPECT_EQ(Received(SwitchCoilCommand(1, 1, true).request), 0);
}

TEST_F(ScriptTest, AOneShotSendsOnlyWhatItsCommandsNeedAndWaitsForEachReply) {
    struct Case {
        const char* name;
        QStringList arguments;
        std::vector<Frame> frames; // every request the line saw, in order
    };
    // A switch or toggle sends a read of its board's coils and then one write. A read of inputs
    // sends just that read.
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
        // Fan's coil starts off, so both switch and toggle send an on.
        ASSERT_TRUE(sim->Ok("coils 1 00"));
        ASSERT_TRUE(sim->Ok("log clear"));
        const QString log = Path("traffic.log");
        QFile::remove(log);
        // The traffic log records each send and reply, which the check below reads back.
        const ScriptRun run = Script(QStringList{"--log", log} + c.arguments);
        EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
        QStringList expected;
        for (const Frame& frame : c.frames)
            expected << Hex(frame);
        EXPECT_EQ(Frames(), expected);
        // Each request's reply came before the program ended: sent and received in turn.
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
        ASSERT_EQ(lines.size(), 2 * expected.size()) << lines.join('\n').toStdString();
        // Even lines must be sends and odd lines replies; two requests give sent, received, sent,
        // received.
        for (qsizetype i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i].contains(i % 2 == 0 ? " sent [" : " received <"))
                << lines[i].toStdString();
    }
}

TEST_F(ScriptTest, AScriptNeverWritesToAddressZero) {
    struct Case {
        const char* name;
        QByteArray settings;
        QStringList arguments;
        QString err;
    };
    // Each case copies all before replace, because QByteArray::replace changes the array it is
    // called on.
    const QByteArray all(kSettings);
    // A missing ID key counts the same as ID=0. Reading relays of both boards fails on the board
    // without an address. A toggle is refused before its read of the board.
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
        WriteSettings(c.settings);
        ASSERT_TRUE(sim->Ok("log clear"));
        const ScriptRun run = Script(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.out.toStdString();
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.toStdString();
        // Address checks come before any frame, so the log stays empty.
        EXPECT_TRUE(sim->Log().empty());
    }
}

TEST_F(ScriptTest, AOneShotSaysWhichSettingsItUses) {
    struct Case {
        const char* name;
        QString settings;
        QStringList unset;
        QStringList says; // stderr holds each
    };
    // No file is ever created at this path.
    const QString none = Path("none.ini");
    // With its own file and HOME set, stderr stays empty. A missing HOME or a missing file each
    // adds a warning, and the two combine into one sentence.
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
        // Port and baud are given on the command line, so the switch works even without a settings
        // file.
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
    // Channel 4 is named "4", channel 14 "3", and channel 15 "1:2".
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
    // "3" is channel 3 by number and channel 14 by name, so it is ambiguous. "1:2" is board 1 coil
    // 2, channel 2, and also channel 15's name. "4" names the channel it numbers, so it is not
    // ambiguous. "14" is no name, so it is channel 14, board 2 coil 6.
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
        // An ambiguous channel is refused before anything is sent.
        if (c.exitCode != 0) {
            EXPECT_TRUE(sim->Log().empty());
        }
    }
    // Surrounding spaces still read as a number. A sign, a fraction, a third part or an empty name
    // does not.
    for (const char* name : {"3", " 12 ", "1:2", "2:7"})
        EXPECT_TRUE(NameReadsAsChannelNumber(name)) << name;
    for (const char* name : {"Pump", "3a", "1:2:3", "", "-3", "1.5"})
        EXPECT_FALSE(NameReadsAsChannelNumber(name)) << name;
}

} // namespace
