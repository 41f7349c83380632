// The command line: every option taken, each bad one refused with what is wrong, and the
// program itself answering --help without a display.
#include "cli/command_line.h"
#include "cli/window_module.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Prepends a program name because ParseCommandLine reads its list as argv does, with the first
// entry taken as the program and not as an option.
CommandLine Parse(QStringList arguments) {
    arguments.prepend("relaypanel");
    return ParseCommandLine(arguments);
}

// Each test gets its own TempDir, so the --settings cases can point at a file or folder that
// exists only for that test.
class CommandLineTest : public ::testing::Test {
protected:
    TempDir dir;
};

// Each case is parsed alone and every option field is compared. An option that leaks into a field
// it does not own therefore fails here even when its own field is right. "com3" shows that a COM
// port comes back upper-cased as "COM3".
TEST_F(CommandLineTest, GoodOptionsAreTaken) {
    const QString settings = QString::fromStdString(dir.File("plant2.ini"));
    struct Case {
        const char* name;
        QStringList arguments;
        CommandLine::Action action;
        CommandLineOptions expected;
    };
    // The cases use both the "--opt value" and the "--opt=value" spelling ("--port=LAN"). For
    // --help, -h and --version, every option must stay at its default.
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
        // The parser's error text is printed on failure, so a case that was refused shows why.
        EXPECT_EQ(line.action, c.action) << line.error.toStdString();
        EXPECT_EQ(line.options.settingsFile, c.expected.settingsFile);
        EXPECT_EQ(line.options.port, c.expected.port);
        EXPECT_EQ(line.options.baud, c.expected.baud);
        EXPECT_EQ(line.options.host, c.expected.host);
        EXPECT_EQ(line.options.tcpPort, c.expected.tcpPort);
        EXPECT_EQ(line.options.connect, c.expected.connect);
        EXPECT_EQ(line.options.logFile, c.expected.logFile);
        // The usage text is checked in every case, Help and Version included, so it is filled in
        // whatever the action.
        EXPECT_TRUE(line.usage.contains("--tcp-port <N>"));
    }
}

// Each case must end in Action::Error with this exact message. Comparing the whole text keeps the
// stated ranges in step with the parser: 300 to 4000000 baud, 1 to 65535 for TCP, 0 to 8000 ms.
TEST_F(CommandLineTest, EachBadOptionIsRefusedWithWhatIsWrong) {
    struct Case {
        QStringList arguments;
        std::string error;
    };
    // The --settings cases rest on the file system. The test's folder is a folder, "none/x.ini"
    // has no parent folder, and /dev/zero is a character device, so each is refused for a
    // different reason.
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

// The program as a user starts it, with no display of any kind.
TEST(CommandLineProcess, AnswersWithoutADisplay) {
    // stdoutHas and stderrHas are substrings. An empty one matches any output, since
    // QString::contains of an empty string is true.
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
    // DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are removed, so a run that needed a window
    // platform would fail. A clean exit therefore shows that help, version and usage errors need
    // none.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        process.setProcessEnvironment(env);
        // The log case names a folder that does not exist, so the program refuses it at start with
        // the bad-usage status instead of failing later.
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

// The libraries a run of the program loads, as the dynamic loader tells them (LD_DEBUG), with
// its exit status and standard error.
struct LoadedRun {
    int exitCode = -1;
    QString err;
    QStringList libraries;
};

// Runs the program with LD_DEBUG=files, under which the glibc loader writes a line to standard
// error for each library it maps. Those lines are split off from the program's own output.
LoadedRun RunAndListLibraries(const QString& program, const QStringList& arguments) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert("LD_DEBUG", "files");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, arguments);
    LoadedRun run;
    EXPECT_TRUE(process.waitForFinished(30000));
    run.exitCode = process.exitCode();
    // Matches loader lines of the form "file=PATH [0];  needed by" and captures the path.
    // "dynamically loaded by" also catches libraries opened at run time, so a module loaded late
    // would be listed too.
    static const QRegularExpression loaded(
        QStringLiteral(R"(file=(\S+) \[0\];\s+(needed|dynamically loaded) by)"));
    for (const QString& line : QString::fromLocal8Bit(process.readAllStandardError()).split('\n')) {
        const QRegularExpressionMatch match = loaded.match(line);
        // The other loader lines begin with the process id and a colon and are dropped. Whatever
        // remains is the program's own standard error.
        if (match.hasMatch())
            run.libraries << match.captured(1);
        else if (!line.contains(QRegularExpression(QStringLiteral(R"(^\s*\d+:)"))))
            run.err += line + '\n';
    }
    return run;
}

// Matches by substring, so a version suffix or a folder in front of the library name still counts.
bool HasLibrary(const QStringList& libraries, const char* name) {
    for (const QString& library : libraries)
        if (library.contains(QLatin1String(name)))
            return true;
    return false;
}

// Whatever needs no window loads no window: the command is Qt Core and Network only, and the
// window's libraries come with its module.
TEST(CommandLineProcess, RunsWithoutAWindowLoadNeitherQtGuiNorWidgets) {
    // Each of these runs ends without a window: two answer and exit, one is refused on a bad
    // value.
    const std::vector<QStringList> runs = {{"--version"}, {"--help"}, {"--baud", "fast"}};
    for (const QStringList& arguments : runs) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const LoadedRun run = RunAndListLibraries(RELAYPANEL_PATH, arguments);
        // The loader's list is there: Qt Core is in it.
        EXPECT_TRUE(HasLibrary(run.libraries, "libQt6Core"))
            << run.libraries.join(' ').toStdString();
        EXPECT_FALSE(HasLibrary(run.libraries, "libQt6Gui"))
            << run.libraries.join(' ').toStdString();
        EXPECT_FALSE(HasLibrary(run.libraries, "libQt6Widgets"))
            << run.libraries.join(' ').toStdString();
    }
}

// The module is taken from beside the program when a file of that name is there, and otherwise
// from WINDOW_MODULE_FROM_BIN relative to the program's folder.
TEST(WindowModule, IsFoundBesideTheProgramOrBelowTheInstallPrefix) {
    TempDir dir;
    const QString root = QString::fromStdString(dir.Path());
    const QString installed = QDir::cleanPath(root + "/bin/" WINDOW_MODULE_FROM_BIN "/" +
                                              QLatin1String(kWindowModuleName));
    ASSERT_TRUE(QDir().mkpath(root + "/bin"));
    ASSERT_TRUE(QDir().mkpath(root + "/build"));
    // An empty file is enough, as only its presence beside the program in build is looked at; bin
    // gets no such file, so the installed case falls back to the prefix path.
    QFile(root + "/build/" + QLatin1String(kWindowModuleName)).open(QIODevice::WriteOnly);
    struct Case {
        const char* name;
        QString exe;
        QString module;
    };
    const std::vector<Case> cases = {
        {"build tree, beside", root + "/build/relaypanel",
         root + "/build/" + QLatin1String(kWindowModuleName)},
        {"installed", root + "/bin/relaypanel", installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through cleanPath, so a ".." in WINDOW_MODULE_FROM_BIN compares equal to
        // its resolved form.
        EXPECT_EQ(QDir::cleanPath(WindowModulePath(c.exe)), c.module);
    }
}

// A copy of the program without its window module starts no window, and says what is missing.
TEST(WindowModule, AMissingModuleIsToldByItsPath) {
    // A copy of the program in a folder of its own has no module beside it and none at the
    // install-relative path.
    TempDir dir;
    const QString program = QString::fromStdString(dir.File("relaypanel"));
    ASSERT_TRUE(QFile::copy(RELAYPANEL_PATH, program));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the program get as far as loading the window, so the failure
    // seen is the missing module and not a missing display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {"--settings", QString::fromStdString(dir.File("relaypanel.ini"))});
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitCode(), kNoWindowExit);
    // The expected path starts from the folder with its links resolved, matching the path the
    // program reports for the module.
    const QString expected =
        QDir::cleanPath(QFileInfo(QString::fromStdString(dir.Path())).canonicalFilePath() +
                        "/" WINDOW_MODULE_FROM_BIN "/" + QLatin1String(kWindowModuleName));
    // Compared whole, so this message must be the only thing on standard error.
    EXPECT_EQ(QString::fromUtf8(process.readAllStandardError()),
              "relaypanel: the window part is not installed: " + expected + "\n");
}

} // namespace
