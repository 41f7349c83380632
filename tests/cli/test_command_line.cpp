// The command line: every option taken and applied to the real window, each bad one refused
// with what is wrong, the program itself answering --help without a display, another settings
// file, and the traffic written to a log file.
#include "form_fixture.h"
#include "link_helpers.h"

#include "cli/command_line.h"
#include "support/sim_process.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

CommandLine Parse(QStringList arguments) {
    arguments.prepend("relaypanel");
    return ParseCommandLine(arguments);
}

class CommandLineTest : public FormTest {};

TEST_F(CommandLineTest, GoodOptionsAreTaken) {
    const QString settings = QString::fromStdString(dir.File("plant2.ini"));
    struct Case {
        const char* name;
        QStringList arguments;
        CommandLine::Action action;
        CommandLineOptions expected;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, CommandLine::Action::Run, {}},
        {"serial",
         {"--port", "com3", "--baud", "500000"},
         CommandLine::Action::Run,
         {.port = "COM3", .baud = "500000"}},
        {"lan",
         {"--port=LAN", "--host", "127.0.0.1", "--tcp-port", "8091", "--connect"},
         CommandLine::Action::Run,
         {.port = "LAN", .host = "127.0.0.1", .tcpPort = "8091", .connect = true}},
        {"files",
         {"--settings", settings, "--log", "frames.log"},
         CommandLine::Action::Run,
         {.settingsFile = settings, .logFile = "frames.log"}},
        {"help", {"--help"}, CommandLine::Action::Help, {}},
        {"short help", {"-h"}, CommandLine::Action::Help, {}},
        {"version", {"--version"}, CommandLine::Action::Version, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, c.action) << line.error.toStdString();
        EXPECT_EQ(line.options.settingsFile, c.expected.settingsFile);
        EXPECT_EQ(line.options.port, c.expected.port);
        EXPECT_EQ(line.options.baud, c.expected.baud);
        EXPECT_EQ(line.options.host, c.expected.host);
        EXPECT_EQ(line.options.tcpPort, c.expected.tcpPort);
        EXPECT_EQ(line.options.connect, c.expected.connect);
        EXPECT_EQ(line.options.logFile, c.expected.logFile);
        EXPECT_TRUE(line.usage.contains("--tcp-port <N>"));
    }
}

TEST_F(CommandLineTest, EachBadOptionIsRefusedWithWhatIsWrong) {
    struct Case {
        QStringList arguments;
        std::string error;
    };
    const std::vector<Case> cases = {
        {{"--speed", "9600"}, "Unknown option 'speed'."},
        {{"--baud"}, "Missing value after '--baud'."},
        {{"COM1"}, "Unexpected argument 'COM1'."},
        {{"--port", "ttyUSB0"},
         "--port: 'ttyUSB0' is not a port; give COM and a number (COM1), a device such as "
         "/dev/ttyUSB0, or LAN."},
        {{"--port", "COM0"},
         "--port: 'COM0' is not a port; give COM and a number (COM1), a device such as "
         "/dev/ttyUSB0, or LAN."},
        {{"--baud", "fast"},
         "--baud: 'fast' is not a speed this program supports; give a whole number of baud from "
         "300 to 4000000."},
        // A speed the reply window would turn into minutes.
        {{"--baud", "1"},
         "--baud: '1' is not a speed this program supports; give a whole number of baud from "
         "300 to 4000000."},
        {{"--parity", "mark"}, "--parity: 'mark' is not a parity; give none, even or odd."},
        {{"--stop-bits", "1.5"}, "--stop-bits: '1.5' is not 1 or 2."},
        {{"--timeout", "60000"},
         "--timeout: '60000' is not a time; give milliseconds from 0 (automatic) to 8000."},
        {{"--speeds", "9600"}, "--speeds, --formats and --addresses go with --scan."},
        {{"--scan", "--addresses", "10-2"},
         "--addresses: '10-2' is not a range; give A-B with 1 <= A <= B <= 247."},
        {{"--scan", "--speeds", "9600,1"},
         "--speeds: '1' is not a speed; give speeds from 300 to 4000000, comma separated."},
        {{"--host", "plc.local"}, "--host: 'plc.local' is not an IPv4 address such as 127.0.0.1."},
        {{"--host", "127.0.0.256"},
         "--host: '127.0.0.256' is not an IPv4 address such as 127.0.0.1."},
        {{"--tcp-port", "65536"},
         "--tcp-port: '65536' is not a TCP port; give a number from 1 "
         "to 65535."},
        {{"--tcp-port", "-1"},
         "--tcp-port: '-1' is not a TCP port; give a number from 1 to "
         "65535."},
        {{"--settings", QString::fromStdString(dir.Path())},
         "--settings: '" + dir.Path() + "' is a folder, not a regular file"},
        {{"--settings", QString::fromStdString(dir.File("none/x.ini"))},
         "--settings: '" + dir.File("none/x.ini") + "' cannot be made: its folder '" +
             dir.File("none") + "' does not exist"},
        // Refused before any window: the file would only be found out at close.
        {{"--settings", "/dev/zero"},
         "--settings: '/dev/zero' is a character device, not a regular file"},
        {{"--log", ""}, "--log needs a file name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CommandLine line = Parse(c.arguments);
        EXPECT_EQ(line.action, CommandLine::Action::Error);
        EXPECT_EQ(line.error.toStdString(), c.error);
    }
}

TEST_F(CommandLineTest, LinkOptionsFillTheConnectionPanelAndConnect) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    const CommandLine serial = Parse({"--port", "COM7", "--baud", "19200"});
    ApplyCommandLine(form, serial.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "COM7");
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxSpeed")->Text(), "19200");
    EXPECT_FALSE(Find<TComboBox>(form, "ComboBoxSpeed")->isHidden());
    EXPECT_TRUE(Find<TComboBox>(form, "HostIP")->isHidden());

    const CommandLine lan = Parse({"--port", "LAN", "--host", "127.0.0.1", "--tcp-port",
                                   QString::number(sim.TcpPort()), "--connect"});
    ApplyCommandLine(form, lan.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "LAN");
    EXPECT_EQ(Find<TComboBox>(form, "HostIP")->Text(), "127.0.0.1");
    EXPECT_EQ(Find<TEdit>(form, "EditPort")->Text(), QString::number(sim.TcpPort()));
    EXPECT_FALSE(Find<TComboBox>(form, "HostIP")->isHidden());
    // Connected once the event loop runs, as it does when the window is up.
    EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000));
    EXPECT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// What the connection panel has no field for (RS-485 mode, the reply timeout) is the panel's
// all the same: neither showing the link in the panel nor a connect drops it.
TEST_F(CommandLineTest, LinkOptionsThePanelDoesNotShowAreKept) {
    TForm1& form = Form();
    const CommandLine line = Parse({"--port", "COM7", "--rs485", "--timeout", "700"});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.error.toStdString();
    ApplyCommandLine(form, line.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "COM7");
    EXPECT_TRUE(form.Controller().Link().rs485);
    EXPECT_EQ(form.Controller().Link().replyTimeoutMs, 700);
    // The operator changes the speed and ticks "connect" (COM7 is no port here).
    TypeInto(Find<TComboBox>(form, "ComboBoxSpeed"), "9600");
    Click(Find(form, "CheckBoxConnect"));
    EXPECT_EQ(form.Controller().Link().baud, "9600");
    EXPECT_TRUE(form.Controller().Link().rs485);
    EXPECT_EQ(form.Controller().Link().replyTimeoutMs, 700);
}

TEST_F(CommandLineTest, AnotherSettingsFileIsReadWithItsOwnPortsFolder) {
    std::filesystem::create_directories(dir.File("plant2"));
    const std::string settings = dir.File("plant2/relaypanel.ini");
    std::ofstream(settings) << "[Settings]\r\noutName0=Pump\r\n";
    FormEnvironment env = Environment();
    env.UseSettingsFile(QString::fromStdString(settings));
    EXPECT_EQ(env.settingsPath.toStdString(), settings);
    EXPECT_EQ(env.portsDir.toStdString(), dir.File("plant2/ports"));
    TForm1 form(env);
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 0)->Caption(), "Pump");
}

// The program as a user starts it, with no display of any kind.
TEST(CommandLineProcess, AnswersWithoutADisplay) {
    struct Case {
        const char* name;
        QStringList arguments;
        int exitCode;
        const char* stdoutHas;
        const char* stderrHas;
    };
    const std::vector<Case> cases = {
        {"help", {"--help"}, 0, "Usage: ", ""},
        {"version", {"--version"}, 0, "relaypanel 1.1", ""},
        {"bad value",
         {"--baud", "fast"},
         kBadUsageExit,
         "",
         "relaypanel: --baud: 'fast' is not a speed"},
        {"unknown option", {"--bogus"}, kBadUsageExit, "", "Unknown option 'bogus'."},
        {"log cannot be written",
         {"--log", "/nonexistent-folder/x.log"},
         kBadUsageExit,
         "",
         "--log: '/nonexistent-folder/x.log' cannot be made"},
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(RELAYPANEL_PATH, c.arguments);
        ASSERT_TRUE(process.waitForFinished(30000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), c.exitCode);
        const QString out = QString::fromUtf8(process.readAllStandardOutput());
        const QString err = QString::fromUtf8(process.readAllStandardError());
        EXPECT_TRUE(out.contains(c.stdoutHas)) << out.toStdString();
        EXPECT_TRUE(err.contains(c.stderrHas)) << err.toStdString();
        // A mistake is followed by the usage, so the fix is at hand.
        if (c.exitCode == kBadUsageExit) {
            EXPECT_TRUE(err.contains("Usage: ")) << err.toStdString();
        }
    }
}

// Last in this program: the log file's handler stays installed once started.
TEST_F(CommandLineTest, LogFileGetsEveryRecordWithDateAndTime) {
    const QString path = QString::fromStdString(dir.File("frames.log"));
    QString error;
    ASSERT_TRUE(StartTrafficLogFile(path, &error)) << error.toStdString();
    TForm1& form = Form();
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Press(Find<TImage>(form, "ReadRelaysImage", 0));
    Release(Find<TImage>(form, "ReadRelaysImage", 0));
    // The read ends as not connected once the event loop has run it.
    ASSERT_TRUE(WaitIdle(form));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The frame, then the failure the status line shows.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains("not connected")) << lines[1].toStdString();
    static const QRegularExpression line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} LAN sent \[01\]\[01\]\[00\]\[00\]\[00\]\[08\])"
        R"(\[3D\]\[CC\] \| board 1: read coils \| not connected$)");
    EXPECT_TRUE(line.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

} // namespace
