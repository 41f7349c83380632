// Command line parsing with Qt's parser, the checks of each value, and the log file sink.
#include "cli/command_line.h"

#include "cli/traffic.h"
#include "link/com_map.h"
#include "link/port_names.h"
#include "modbus/reply_wait.h"
#include "panel/bus_address.h"
#include "panel/settings_load.h"
#include "vcl/textfile.h"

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

// Highest value a 16-bit TCP port field holds; --tcp-port is checked against 1 to this.
constexpr int kMaxTcpPort = 65535;

// True only for one to nine decimal digits whose value lies in [low, high]; signs, spaces, a
// decimal point and empty text all fail the pattern. Nine digits keep the value below 10^9, so
// toLong cannot overflow even where long is 32 bits. Example: "0096" passes as 96 for 1..255,
// while "-1" and " 96" fail before any number is read.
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

// The open --log file, written by the message handler for the link category.
struct LogFile {
    // Opened by StartTrafficLogFile for appending, as text and unbuffered.
    QFile file;
    // The handler that was in place before WriteLogLine; messages WriteLogLine does not keep to
    // itself are passed on to it.
    QtMessageHandler previous = nullptr;
    // Whether link debug output was already on before --log switched it on; only then do link
    // lines also go on to the previous handler as well as to the file.
    bool categoryWasOn = false;
    // A failure is told once; the lines after it are still tried, as a disk may get room.
    bool failureTold = false;
};
// The single active sink, null until StartTrafficLogFile succeeds; a later call replaces it rather
// than adding a second one.
std::unique_ptr<LogFile> logFile;
// Set by SetLogFailureReport; while it is empty, TellLogFailure writes to stderr instead.
std::function<void(const QString&)> logFailureReport;

// Tells of a write failure at most once per sink: failureTold lives in the LogFile, so a sink
// opened later starts out able to tell again. It reads logFile, so it must only be called while a
// sink exists, as WriteLogLine does.
void TellLogFailure() {
    if (logFile->failureTold)
        return;
    logFile->failureTold = true;
    const QString text = QStringLiteral("The log %1 cannot be written: %2; the program goes on "
                                        "without it.")
                             .arg(logFile->file.fileName(), logFile->file.errorString());
    if (logFailureReport)
        logFailureReport(text);
    else
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     qPrintable(text));
}

void WriteLogLine(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool link = context.category && qstrcmp(context.category, lcLink().categoryName()) == 0;
    if (link && logFile) {
        const QString line =
            QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) +
            message + QLatin1Char('\n');
        const QByteArray bytes = line.toUtf8();
        if (logFile->file.write(bytes) != bytes.size())
            TellLogFailure();
        // Switched on for the file only: stderr stays as quiet as it was.
        if (!logFile->categoryWasOn)
            return;
    }
    if (logFile && logFile->previous)
        logFile->previous(type, context, message);
}

} // namespace

// Pulls script commands out of the arguments, parses the rest, then checks each value in a fixed
// order and returns at the first one that fails, with action Error and a message. Help and version
// end the checks early; --scan returns before the scan-only options are rejected. Otherwise the
// action stays as initialised, unless script commands were found, which makes it Script.
CommandLine ParseCommandLine(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Switches and reads the relays of Modbus RTU boards on a serial line or "
                       "through a LAN gateway (RTU over TCP or UDP, Modbus TCP or UDP)."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption settings(
        QStringLiteral("settings"),
        QStringLiteral("Use another settings file (another line or plant)."),
        QStringLiteral("FILE"));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("The link: a serial port COM1, COM2, ..., a device such as /dev/ttyUSB0 "
                       "or /dev/serial/by-id/..., or LAN."),
        QStringLiteral("PORT"));
    const QCommandLineOption baud(QStringLiteral("baud"),
                                  QStringLiteral("Speed of the serial line in baud, %1 to %2.")
                                      .arg(kSlowestSupportedBaud)
                                      .arg(kFastestSupportedBaud),
                                  QStringLiteral("N"));
    const QCommandLineOption parity(QStringLiteral("parity"),
                                    QStringLiteral("Parity of the serial line: none, even or odd "
                                                   "(default none)."),
                                    QStringLiteral("none|even|odd"));
    const QCommandLineOption stopBits(QStringLiteral("stop-bits"),
                                      QStringLiteral("Stop bits of the serial line (default 1)."),
                                      QStringLiteral("1|2"));
    const QCommandLineOption rs485(
        QStringLiteral("rs485"),
        QStringLiteral("Ask the kernel's RS-485 mode of the port (RTS high while sending)."));
    const QCommandLineOption localEcho(
        QStringLiteral("local-echo"),
        QStringLiteral("The line brings back what is sent (an RS-485 adapter with echo): drop "
                       "each request's echo before its reply."));
    const QCommandLineOption timeout(
        QStringLiteral("timeout"),
        QStringLiteral("Milliseconds a device is given to answer beyond the wire time, 1 to %1; "
                       "0: automatic (default).")
            .arg(kMaxReplyTimeoutMs),
        QStringLiteral("MS"));
    const QCommandLineOption scan(
        QStringLiteral("scan"),
        QStringLiteral("Find the devices on the line (--port, or --host and --tcp-port) and "
                       "print what answers, without a window."));
    const QCommandLineOption speeds(
        QStringLiteral("speeds"),
        QStringLiteral("With --scan: the speeds to try, comma separated (default all listed)."),
        QStringLiteral("LIST"));
    const QCommandLineOption formats(
        QStringLiteral("formats"),
        QStringLiteral("With --scan: the line formats to try at each speed, comma separated, "
                       "of %1 (default the line's own).")
            .arg(kScanFormats.join(QLatin1Char(','))),
        QStringLiteral("LIST"));
    const QCommandLineOption addresses(
        QStringLiteral("addresses"),
        QStringLiteral("With --scan: the bus addresses to try (default 1-247)."),
        QStringLiteral("A-B"));
    const QCommandLineOption host(QStringLiteral("host"),
                                  QStringLiteral("IPv4 address of the LAN gateway."),
                                  QStringLiteral("ADDRESS"));
    const QCommandLineOption tcpPort(QStringLiteral("tcp-port"),
                                     QStringLiteral("TCP port of the LAN gateway."),
                                     QStringLiteral("N"));
    const QCommandLineOption protocol(
        QStringLiteral("protocol"),
        QStringLiteral("What the LAN gateway speaks: rtu-tcp (default), modbus-tcp, rtu-udp or "
                       "modbus-udp."),
        QStringLiteral("NAME"));
    const QCommandLineOption connect(QStringLiteral("connect"),
                                     QStringLiteral("Connect once the window is up."));
    const QCommandLineOption log(
        QStringLiteral("log"),
        QStringLiteral("Also write every frame, its meaning and verdict to FILE, one line each."),
        QStringLiteral("FILE"));
    // Every option must be registered before parse, or the parser refuses it as unknown.
    for (const QCommandLineOption& option :
         {settings, port, baud, parity, stopBits, rs485, localEcho, timeout, host, tcpPort,
          protocol, connect, log, scan, speeds, formats, addresses})
        parser.addOption(option);
    // Listed for the help only: they are taken out of the arguments before the parser sees
    // them, since it cannot tie the optional word after --read to it.
    for (const ScriptOptionHelp& script : ScriptOptionsHelp())
        parser.addOption(QCommandLineOption(script.name, script.description, script.valueName));
    // Listed for the help only as well: the history is printed before this parser runs.
    parser.addOption(QCommandLineOption(
        QStringLiteral("history"),
        QStringLiteral("Print what happened from the history store, without a window; with "
                       "--since, --until, --board, --channel, --kind, --csv or --json.")));

    CommandLine result;
    // Taken before parsing, so an Error result can still print the usage alongside its message.
    result.usage = parser.helpText();
    // Sets the action and message on the shared result and returns a copy of it, so fields filled
    // in before the failing check travel along with the error.
    const auto fail = [&result](const QString& error) {
        result.action = CommandLine::Action::Error;
        result.error = error;
        return result;
    };
    QStringList rest = arguments;
    QString scriptError;
    // Works on a copy, so the parser sees only what is left once the script commands have been
    // removed.
    if (!ExtractScriptCommands(rest, result.script, scriptError))
        return fail(scriptError);
    if (!parser.parse(rest))
        return fail(parser.errorText());
    // When both are given, help wins over version; no other value is checked in either case.
    if (parser.isSet(help) || parser.isSet(version)) {
        result.action =
            parser.isSet(help) ? CommandLine::Action::Help : CommandLine::Action::Version;
        return result;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument '%1'.")
                        .arg(parser.positionalArguments().constFirst()));

    CommandLineOptions& o = result.options;
    if (parser.isSet(settings)) {
        const QString path = parser.value(settings);
        // A FIFO, a device or an unreadable file is refused now, not found out at close.
        const FileArgumentCheck checked = CheckFileArgument(path, QStringLiteral("--settings"));
        if (!checked.ok)
            return fail(checked.error);
        // Stored as an absolute path, so it names the same file whatever the working directory is
        // later.
        o.settingsFile = QFileInfo(path).absoluteFilePath();
    }
    if (parser.isSet(port)) {
        // COM followed by one to six digits that do not start with 0, or LAN, in any case: "com3"
        // is stored as "COM3", while "COM0" and "COM01" fail. A value starting with '/' skips this
        // check and is kept as typed.
        static const QRegularExpression name(QStringLiteral("^(COM[1-9][0-9]{0,5}|LAN)$"),
                                             QRegularExpression::CaseInsensitiveOption);
        const QString value = parser.value(port);
        if (value.startsWith(QLatin1Char('/'))) {
            o.port = value;
        } else {
            if (!name.match(value).hasMatch())
                return fail(QStringLiteral("--port: '%1' is not a port; give COM and a number "
                                           "(COM1), a device such as /dev/ttyUSB0, or LAN.")
                                .arg(value));
            o.port = value.toUpper();
        }
    }
    if (parser.isSet(baud)) {
        o.baud = parser.value(baud);
        // The reply window is worked out from the speed: at 1 baud a silent read would hold
        // the line for minutes.
        if (!IsNumberIn(o.baud, kSlowestSupportedBaud, kFastestSupportedBaud))
            return fail(QStringLiteral("--baud: '%1' is not a speed this program supports; give "
                                       "a whole number of baud from %2 to %3.")
                            .arg(o.baud)
                            .arg(kSlowestSupportedBaud)
                            .arg(kFastestSupportedBaud));
    }
    if (parser.isSet(parity)) {
        // Full names and single letters are both accepted, and only the first letter is kept,
        // uppercased: "even" and "e" both become "E", the letter WithLinkOptions puts into the
        // format.
        const QString value = parser.value(parity).toLower();
        static const QStringList names = {"none", "even", "odd", "n", "e", "o"};
        if (!names.contains(value))
            return fail(QStringLiteral("--parity: '%1' is not a parity; give none, even or odd.")
                            .arg(parser.value(parity)));
        o.parity = value.left(1).toUpper();
    }
    if (parser.isSet(stopBits)) {
        // Kept as the text "1" or "2", which WithLinkOptions appends to the format.
        o.stopBits = parser.value(stopBits);
        if (o.stopBits != QLatin1String("1") && o.stopBits != QLatin1String("2"))
            return fail(QStringLiteral("--stop-bits: '%1' is not 1 or 2.").arg(o.stopBits));
    }
    o.rs485 = parser.isSet(rs485);
    o.localEcho = parser.isSet(localEcho);
    if (parser.isSet(timeout)) {
        const QString value = parser.value(timeout);
        // 0 passes and means automatic; WithLinkOptions only applies a value of 0 or more, so an
        // unset timeoutMs must stay negative.
        if (!IsNumberIn(value, 0, kMaxReplyTimeoutMs))
            return fail(QStringLiteral("--timeout: '%1' is not a time; give milliseconds from 0 "
                                       "(automatic) to %2.")
                            .arg(value)
                            .arg(kMaxReplyTimeoutMs));
        o.timeoutMs = value.toInt();
    }
    if (parser.isSet(speeds)) {
        // Each item is trimmed and checked on its own: "9600, 19200" passes, while a trailing
        // comma leaves an empty item that fails. Duplicates are kept.
        for (const QString& item : parser.value(speeds).split(QLatin1Char(','))) {
            if (!IsNumberIn(item.trimmed(), kSlowestSupportedBaud, kFastestSupportedBaud))
                return fail(QStringLiteral("--speeds: '%1' is not a speed; give speeds from %2 "
                                           "to %3, comma separated.")
                                .arg(item)
                                .arg(kSlowestSupportedBaud)
                                .arg(kFastestSupportedBaud));
            o.speeds << item.trimmed().toInt();
        }
    }
    if (parser.isSet(formats)) {
        for (const QString& item : parser.value(formats).split(QLatin1Char(','))) {
            // Uppercased before lookup and deduplicated, keeping the order of first appearance:
            // "8n1,8N1,8E1" gives 8N1 and 8E1.
            const QString format = item.trimmed().toUpper();
            if (!kScanFormats.contains(format))
                return fail(QStringLiteral("--formats: '%1' is not a line format; give some of "
                                           "%2, comma separated.")
                                .arg(item, kScanFormats.join(QLatin1Char(','))));
            if (!o.formats.contains(format))
                o.formats << format;
        }
    }
    if (parser.isSet(addresses)) {
        const QStringList range = parser.value(addresses).split(QLatin1Char('-'));
        const BusAddress first = ParseBusAddress(range.value(0), AddressZero::Refused);
        const BusAddress last = ParseBusAddress(range.value(1), AddressZero::Refused);
        // The part count is checked only after both parts have been parsed, so "5" and "1-2-3"
        // fail here too. first must not be above last; "10-10" tries a single address.
        if (range.size() != 2 || !first.Ok() || !last.Ok() || first.value > last.value)
            return fail(QStringLiteral("--addresses: '%1' is not a range; give A-B with "
                                       "1 <= A <= B <= 247.")
                            .arg(parser.value(addresses)));
        o.firstAddress = first.value;
        o.lastAddress = last.value;
    }
    if (parser.isSet(host)) {
        o.host = parser.value(host);
        if (!IsIpv4(o.host))
            return fail(QStringLiteral("--host: '%1' is not an IPv4 address such as 127.0.0.1.")
                            .arg(o.host));
    }
    if (parser.isSet(protocol)) {
        // Stored trimmed and lowercased, so the same key is found again when WithLinkOptions looks
        // it up.
        o.protocol = parser.value(protocol).trimmed().toLower();
        if (!LanProtocolFromKey(o.protocol.toStdString()))
            return fail(QStringLiteral("--protocol: '%1' is not one of rtu-tcp, modbus-tcp, "
                                       "rtu-udp, modbus-udp.")
                            .arg(o.protocol));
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
        // An option given with an empty value, such as --log=, is set but names no file.
        if (o.logFile.isEmpty())
            return fail(QStringLiteral("--log needs a file name."));
        // A FIFO nobody reads would block the start; a device is no log.
        const FileArgumentCheck checked = CheckFileArgument(o.logFile, QStringLiteral("--log"));
        if (!checked.ok)
            return fail(checked.error);
    }
    // Reached only after every value has been checked, so a bad --speeds is reported before the
    // scan is refused for having commands.
    if (parser.isSet(scan)) {
        if (!result.script.commands.isEmpty())
            return fail(QStringLiteral("--scan goes alone, without commands."));
        result.action = CommandLine::Action::Scan;
        return result;
    }
    // Without --scan, the scan-only options are refused instead of being silently ignored.
    if (parser.isSet(speeds) || parser.isSet(formats) || parser.isSet(addresses))
        return fail(QStringLiteral("--speeds, --formats and --addresses go with --scan."));
    if (!result.script.commands.isEmpty())
        result.action = CommandLine::Action::Script;
    return result;
}

// Returns -1 for the actions the caller must carry out itself, and an exit code for those handled
// here: help and version go to stdout with 0, an error goes to stderr followed by the usage, with
// kBadUsageExit. The return after the switch covers values outside the enum.
int ReportCommandLine(const CommandLine& commandLine) {
    switch (commandLine.action) {
    case CommandLine::Action::Run:
    case CommandLine::Action::Script:
    case CommandLine::Action::Scan:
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

// Overrides only what was given on the command line; link is taken by value and returned with
// those changes.
LinkSettings WithLinkOptions(LinkSettings link, const CommandLineOptions& options) {
    if (!options.port.isEmpty()) {
        link.port = options.port;
        if (link.port.startsWith(QLatin1Char('/'))) {
            // A device path is resolved to its device and replaced by that device's stable name
            // when there is one; otherwise it stays as typed.
            const PortTarget target = ResolvePortPath(link.port.toStdString());
            const std::string stable = StableDeviceName(target.device);
            if (!stable.empty())
                link.port = QString::fromStdString(stable);
        }
    }
    if (!options.baud.isEmpty())
        link.baud = options.baud;
    // The format keeps parity as its second character and stop bits as its third: with parity E,
    // "8N1" becomes "8E1", and then stop bits 2 make it "8E2". Parity goes first, since the
    // stop-bits step rebuilds the format from its first two characters.
    if (!options.parity.isEmpty())
        link.format = link.format.left(1) + options.parity + link.format.mid(2);
    if (!options.stopBits.isEmpty())
        link.format = link.format.left(2) + options.stopBits;
    if (options.rs485)
        link.rs485 = true;
    if (options.localEcho)
        link.localEcho = true;
    if (options.timeoutMs >= 0)
        link.replyTimeoutMs = options.timeoutMs;
    if (!options.host.isEmpty())
        link.host = options.host;
    if (!options.tcpPort.isEmpty())
        link.tcpPort = options.tcpPort;
    // Any protocol key that was given has already been checked by ParseCommandLine, so only an
    // unset option can fail to name a protocol here.
    if (const auto protocol = LanProtocolFromKey(options.protocol.toStdString()))
        link.protocol = *protocol;
    return link;
}

bool LoadPanelForCommand(const CommandLineOptions& options, PanelController& panel,
                         QString* unreadable) {
    // Reads the settings into the panel; the result is false only when the file could not be read,
    // and the file's source is handed back through unreadable when that pointer is given.
    const SettingsLoad load =
        LoadPanelSettings(FormEnvironment::ForExecutable(options.settingsFile), panel);
    if (load.readFailed && unreadable)
        *unreadable = load.source;
    return !load.readFailed;
}

bool StartTrafficLogFile(const QString& path, QString* error) {
    auto sink = std::make_unique<LogFile>();
    sink->file.setFileName(path);
    // Unbuffered: each line is written as it comes, and a write that fails says so at once
    // instead of piling up in a buffer.
    if (!sink->file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text |
                         QIODevice::Unbuffered)) {
        if (error)
            *error = sink->file.errorString();
        return false;
    }
    // A second log replaces the first, after the same handler as before: installing this one
    // again would make it its own successor.
    if (logFile) {
        sink->categoryWasOn = logFile->categoryWasOn;
        sink->previous = logFile->previous;
        logFile = std::move(sink);
    } else {
        // Read before the filter rule below switches the category on; read afterwards it would
        // always be true and stderr would get every link line.
        sink->categoryWasOn = lcLink().isDebugEnabled();
        logFile = std::move(sink);
        // logFile is set before the handler is installed, so the first message the handler sees
        // already finds the sink.
        logFile->previous = qInstallMessageHandler(WriteLogLine);
    }
    // Turns link debug output on, so its messages reach WriteLogLine at all; a second log sets the
    // same rule again.
    QLoggingCategory::setFilterRules(QString::fromLatin1(lcLink().categoryName()) +
                                     QStringLiteral(".debug=true"));
    return true;
}

void SetLogFailureReport(std::function<void(const QString& text)> report) {
    // Replaces any earlier report; only failures told after this call go through it.
    logFailureReport = std::move(report);
}
