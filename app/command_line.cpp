// Command line parsing with Qt's parser, the checks of each value, and the log file sink.
#include "app/command_line.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

// Any speed the kernel can set is accepted; past this no UART goes.
constexpr long kMaxBaud = 4000000;
// The highest TCP port number; --tcp-port accepts 1 up to this, so port 0 is refused along with
// anything larger.
constexpr int kMaxTcpPort = 65535;

// A check's verdict: ok with an empty error unless built by Fault, so a check that returns {}
// means the value passed.
struct Checked {
    bool ok = true;
    QString error;
};

Checked Fault(const QString& error) {
    return {false, error};
}

// True only for one to nine ASCII digits whose value lies in [low, high]. The pattern refuses
// signs, spaces and empty text before toLong runs, and nine digits stay below the 32-bit long
// limit. Leading zeros pass: "007" is 7, while "4000001" against kMaxBaud fails the range.
bool IsNumberIn(const QString& text, long low, long high) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(text).hasMatch())
        return false;
    const long value = text.toLong();
    return value >= low && value <= high;
}

bool IsIpv4(const QString& text) {
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    for (const QString& part : parts)
        if (part.size() > 3 || !IsNumberIn(part, 0, 255))
            return false;
    return true;
}

// A settings file may not exist yet (it is written at close), but its folder must, and it
// must not be a folder itself.
Checked CheckSettingsFile(const QString& path) {
    const QFileInfo info(path);
    if (path.isEmpty())
        return Fault(QStringLiteral("--settings needs a file name"));
    if (info.isDir())
        return Fault(QStringLiteral("--settings: '%1' is a folder, not a file").arg(path));
    // A relative path is resolved against the current directory, so a bare "plant.ini" checks the
    // working folder.
    if (!info.absoluteDir().exists())
        return Fault(QStringLiteral("--settings: the folder of '%1' does not exist").arg(path));
    return {};
}

// The open --log file, written by the message handler for the link category.
struct LogFile {
    // Opened for appending in text mode; every link line is flushed at once, so the file holds all
    // lines written so far.
    QFile file;
    // The handler that was installed before WriteLogLine; messages not kept to the file alone are
    // passed on to it.
    QtMessageHandler previous = nullptr;
    // Whether link debug output was already on before --log switched it on. Only then do link
    // lines also reach the previous handler.
    bool categoryWasOn = false;
};
// Null until StartTrafficLogFile opens a file.
std::unique_ptr<LogFile> logFile;

// Link-category messages get a timestamp and are appended to the file. Other messages go to the
// previous handler when there is one. Link messages also go there only if the category was already
// on.
void WriteLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Categories are compared by name with qstrcmp, since context.category is a C string; a
    // message with no category is never a link message.
    const bool link = context.category && qstrcmp(context.category, lcLink().categoryName()) == 0;
    if (link && logFile) {
        // Each line is the local date, the time to milliseconds, a space, the message and a
        // newline.
        const QString line =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) +
            message + QLatin1Char('\n');
        logFile->file.write(line.toUtf8());
        logFile->file.flush();
        // Switched on for the file only: stderr stays as quiet as it was.
        if (!logFile->categoryWasOn)
            return;
    }
    if (logFile && logFile->previous)
        logFile->previous(type, context, message);
}

} // namespace

// The first failing check returns at once with action Error and the usage text, so only one fault
// is reported. Values are checked in the order settings, port, baud, host, tcp-port, log. Script
// commands are taken out of the arguments before Qt's parser sees the rest.
CommandLine ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Switches and reads the relays of Modbus RTU boards on a serial line or "
                       "through a Modbus RTU-over-TCP gateway."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Use another settings file (another line or plant)."),
        QStringLiteral("FILE"));
    const QCommandLineOption port(QStringLiteral("port"),
                                  QStringLiteral("The link: a serial port COM1, COM2, ... or LAN."),
                                  QStringLiteral("COMn|LAN"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("Speed of the serial line in baud."),
                                  QStringLiteral("N"));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("IPv4 address of the LAN gateway."),
                                  QStringLiteral("ADDRESS"));
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"),
                                     QStringLiteral("TCP port of the LAN gateway."),
                                     QStringLiteral("N"));
    const QCommandLineOption connect(QStringLiteral("connect"),
                                     QStringLiteral("Connect once the window is up."));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("Also write every frame, its meaning and verdict to FILE, one line each."),
        QStringLiteral("FILE"));
    for (const QCommandLineOption& option : {settings, port, baud, host, tcpPort, connect, log})
        parser.addOption(option);
    // Listed for the help only: they are taken out of the arguments before the parser sees
    // them, since it cannot tie the optional word after --read to it.
    for (const ScriptOptionHelp& script : ScriptOptionsHelp())
        parser.addOption(QCommandLineOption(script.name, script.description, script.valueName));

    CommandLine result;
    // Taken before parsing, so an Error result carries the usage as well.
    result.usage = parser.helpText();
    const auto fail = [&result](const QString& error) {
        result.action = CommandLine::Action::Error;
        result.error = error;
        return result;
    };
    QStringList rest = arguments;
    QString scriptError;
    // Works on a copy, so the parser sees only what remains after the script commands are taken
    // out.
    if (!ExtractScriptCommands(rest, result.script, scriptError))
        return fail(scriptError);
    if (!parser.parse(rest))
        return fail(parser.errorText());
    // Help wins over version when both are given. Both stop before any value is checked, so
    // "--help --baud x" still prints the help.
    if (parser.isSet(help) || parser.isSet(version)) {
        result.action =
            parser.isSet(help) ? CommandLine::Action::Help : CommandLine::Action::Version;
        return result;
    }
    // No positional arguments are allowed; only the first one is named in the error.
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.")
                        .arg(parser.positionalArguments().constFirst()));

    CommandLineOptions& o = result.options;
    if (parser.isSet(settings)) {
        const QString path = parser.value(settings);
        const Checked checked = CheckSettingsFile(path);
        if (!checked.ok)
            return fail(checked.error);
        // Stored absolute, so it names the same file whatever the working directory is later.
        o.settingsFile = QFileInfo(path).absoluteFilePath();
    }
    if (parser.isSet(port)) {
        // COM followed by a digit 1 to 9 and up to five more digits, or LAN, in any case. "com3"
        // is stored as "COM3"; "COM0" and "COM01" are refused.
        static const QRegularExpression name(QStringLiteral("^(COM[1-9][0-9]{0,5}|LAN)$"),
                                             QRegularExpression::CaseInsensitiveOption);
        const QString value = parser.value(port);
        if (!name.match(value).hasMatch())
            return fail(QStringLiteral("--port: '%1' is not a port; give COM and a number "
                                       "(COM1) or LAN.")
                            .arg(value));
        o.port = value.toUpper();
    }
    if (parser.isSet(baud)) {
        // Kept as text, as LinkSettings holds it; only its form and range are checked here.
        o.baud = parser.value(baud);
        if (!IsNumberIn(o.baud, 1, kMaxBaud))
            return fail(QStringLiteral("--baud: '%1' is not a speed; give a whole number of "
                                       "baud from 1 to %2.")
                            .arg(o.baud)
                            .arg(kMaxBaud));
    }
    if (parser.isSet(host)) {
        o.host = parser.value(host);
        if (!IsIpv4(o.host))
            return fail(QStringLiteral("--host: '%1' is not an IPv4 address such as 127.0.0.1.")
                            .arg(o.host));
    }
    if (parser.isSet(tcpPort)) {
        o.tcpPort = parser.value(tcpPort);
        if (!IsNumberIn(o.tcpPort, 1, kMaxTcpPort))
            return fail(QStringLiteral("--tcp-port: '%1' is not a TCP port; give a number "
                                       "from 1 to %2.")
                            .arg(o.tcpPort)
                            .arg(kMaxTcpPort));
    }
    o.connect = parser.isSet(connect);
    if (parser.isSet(log)) {
        o.logFile = parser.value(log);
        // Set but empty, as with --log= and nothing after it.
        if (o.logFile.isEmpty())
            return fail(QStringLiteral("--log needs a file name."));
    }
    // Otherwise the action stays as CommandLine starts it.
    if (!result.script.commands.isEmpty())
        result.action = CommandLine::Action::Script;
    return result;
}

// Returns -1 when the program should go on (Run or Script). Returns 0 after printing help or
// version to stdout, and kBadUsageExit after printing the error and usage to stderr. The last
// return covers a value outside the listed actions.
int ReportCommandLine(const CommandLine& commandLine) {
    switch (commandLine.action) {
    case CommandLine::Action::Run:
    case CommandLine::Action::Script:
        return -1;
    case CommandLine::Action::Help:
        std::fputs(qPrintable(commandLine.usage), stdout);
        return 0;
    case CommandLine::Action::Version:
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                    qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    case CommandLine::Action::Error:
        std::fprintf(stderr, "%s: %s\n\n%s", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(commandLine.error), qPrintable(commandLine.usage));
        return kBadUsageExit;
    }
    return kBadUsageExit;
}

// Starts from the controller's current link, so every field the command line leaves empty keeps
// its value; only port, baud, host and TCP port can be overridden here.
void ApplyCommandLine(TForm1& form, const CommandLineOptions& options) {
    LinkSettings link = form.Controller().Link();
    if (!options.port.isEmpty())
        link.port = options.port;
    if (!options.baud.isEmpty())
        link.baud = options.baud;
    if (!options.host.isEmpty())
        link.host = options.host;
    if (!options.tcpPort.isEmpty())
        link.tcpPort = options.tcpPort;
    form.PresetLink(link, options.connect);
}

// On a failed open, the error text goes to error when given, and no handler or filter rule is
// installed.
bool StartTrafficLogFile(const QString& path, QString* error) {
    auto sink = std::make_unique<LogFile>();
    sink->file.setFileName(path);
    if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        if (error)
            *error = sink->file.errorString();
        return false;
    }
    // Read before setFilterRules below turns the category on; read afterwards, it would always be
    // true.
    sink->categoryWasOn = lcLink().isDebugEnabled();
    logFile = std::move(sink);
    logFile->previous = qInstallMessageHandler(WriteLogLine);
    // Turns on debug output of the link category; setFilterRules replaces any rules set by an
    // earlier call to it.
    QLoggingCategory::setFilterRules(QString::fromLatin1(lcLink().categoryName()) +
                                     QStringLiteral(".debug=true"));
    return true;
}
