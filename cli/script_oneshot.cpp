// Script commands without a window: the settings and the link, a running window asked first,
// then the line itself, and the results printed in words or as JSON.
#include "cli/script_oneshot.h"

#include "cli/ending_signals.h"
#include "cli/script_socket.h"
#include "cli/traffic.h"
#include "link/com_map.h"
#include "panel/environment.h"
#include "vcl/exceptions.h"
#include "vcl/inifile.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <optional>

namespace {

class Printer {
public:
    explicit Printer(bool json) : json_(json) {}

    void Print(const ScriptResult& result) const {
        const QByteArray line = json_ ? QJsonDocument(result.json).toJson(QJsonDocument::Compact)
                                      : result.text.toUtf8();
        std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
        std::fputc('\n', stdout);
        // A line at a time, for a program reading the output as the commands run.
        std::fflush(stdout);
    }

    // A failure that is no command's: the link that would not connect, or the window gone.
    void Failure(const QString& command, const QString& words, const QString& why) const {
        QJsonObject json;
        json.insert(QStringLiteral("command"), command);
        json.insert(QStringLiteral("ok"), false);
        json.insert(QStringLiteral("error"), why);
        Print({false, words + why, json});
    }

private:
    bool json_;
};

void PrintError(const QString& error) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(error));
}

// Qt's own warnings (a socket read after its close, a platform's complaint) are no part of a
// script's output, which programs read; the program's categories (the traffic trace a user
// switched on, the log file) go on as before.
QtMessageHandler qtHandler = nullptr;

void KeepQtWarningsOut(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    const bool ours = context.category && std::strncmp(context.category, "relaypanel", 10) == 0;
    if (!ours && type != QtFatalMsg)
        return;
    if (qtHandler)
        qtHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

class QtWarningsKeptOut {
public:
    QtWarningsKeptOut() { qtHandler = qInstallMessageHandler(KeepQtWarningsOut); }
    ~QtWarningsKeptOut() { qInstallMessageHandler(qtHandler); }
    QtWarningsKeptOut(const QtWarningsKeptOut&) = delete;
    QtWarningsKeptOut& operator=(const QtWarningsKeptOut&) = delete;
};

// Which settings a script uses is said when it may not be what the user thinks: no settings
// file where the program looks (the defaults are used), or no HOME to find the user's own.
void TellSettingsUsed(const CommandLineOptions& options) {
    const FormEnvironment environment = FormEnvironment::ForExecutable(options.settingsFile);
    const bool noHome = qEnvironmentVariableIsEmpty("HOME");
    const QString home = noHome ? QStringLiteral("HOME is not set; ") : QString();
    if (QFileInfo::exists(environment.settingsPath)) {
        if (noHome)
            PrintError(
                home +
                QStringLiteral("the settings are read from %1").arg(environment.settingsPath));
        return;
    }
    const QString defaults =
        environment.defaultSettingsPath.startsWith(QLatin1Char(':'))
            ? QStringLiteral("the built-in default settings")
            : QStringLiteral("the default settings %1").arg(environment.defaultSettingsPath);
    PrintError(home + QStringLiteral("no settings file at %1; %2 are used")
                          .arg(environment.settingsPath, defaults));
}

// What the settings file is read from: the file itself, or before the window's first close
// the default settings.

} // namespace

int RunScript(const CommandLineOptions& options, const ScriptRequest& request) {
    const QtWarningsKeptOut quiet;
    // Caught before the line is opened: a signal ends the run as the end of its commands does.
    CatchEndingSignals();
    PanelController panel;
    // Only what the commands need goes on the line.
    panel.SetReadBoardsAtConnect(false);
    TellSettingsUsed(options);
    QString unreadable;
    if (!LoadPanelForCommand(options, panel, &unreadable)) {
        PrintError(QStringLiteral("cannot read the settings file '%1'").arg(unreadable));
        return kBadUsageExit;
    }
    panel.SetLinkSettings(WithLinkOptions(panel.Link(), options));

    TrafficRecorder trace([&panel] { return panel.TrafficLinkName().toStdString(); });
    trace.SetWireLink([&panel] { return panel.ActiveLink(); });
    panel.AddObserver(&trace);
    const Printer printer(request.json);
    QEventLoop loop;
    int status = kNotConfirmedExit;
    bool ended = false;
    // Every end goes through the panel's: what a relay is owed goes out before the line closes.
    QObject::connect(&panel, &PanelController::Ended, &loop, &QEventLoop::quit);
    const auto finish = [&](int code) {
        if (ended)
            return;
        ended = true;
        status = code;
        // What is on the line has its reply (or its window's end), and what a relay is owed goes
        // out, before the program goes: no reply is left for the next program on the line.
        panel.End();
    };
    bool toWindow = false;
    OnEndingSignal(&loop, [&](int signal) {
        if (ended)
            return;
        const QString why = QStringLiteral("ended by %1").arg(EndingSignalName(signal));
        PrintError(why + QStringLiteral("; the commands are cut short"));
        // What the window was given, it carries out; what runs here reports as it ends.
        if (toWindow)
            printer.Failure(QStringLiteral("window"), QStringLiteral("cut short: "),
                            why + QStringLiteral("; the window finishes the commands it took"));
        finish(kNotConfirmedExit);
    });

    std::optional<ScriptRunner> runner;
    const auto ownLine = [&] {
        QList<ScriptCommand> commands = request.commands;
        QString error;
        if (!ResolveScriptCommands(panel, commands, error)) {
            PrintError(error);
            finish(kBadUsageExit);
            return;
        }
        runner.emplace(panel, commands);
        QObject::connect(&*runner, &ScriptRunner::Result, &loop,
                         [&printer](const ScriptResult& result) { printer.Print(result); });
        QObject::connect(&*runner, &ScriptRunner::Finished, &loop,
                         [&](bool allOk) { finish(allOk ? 0 : kNotConfirmedExit); });
        bool started = false;
        QObject::connect(&panel, &PanelController::LinkStateChanged, &loop,
                         [&, started](LinkState state) mutable {
                             // Commands go out once the line is up, never before.
                             if (state != LinkState::Up || started)
                                 return;
                             started = true;
                             runner->Start();
                         });
        QObject::connect(&panel, &PanelController::ConnectFailed, &loop, [&](const QString& text) {
            printer.Failure(QStringLiteral("connect"), QStringLiteral("cannot connect: "), text);
            finish(kNotConfirmedExit);
        });
        try {
            panel.Connect();
        } catch (const Exception& e) {
            printer.Failure(QStringLiteral("connect"), QStringLiteral("cannot connect: "),
                            e.Message());
            finish(kNotConfirmedExit);
        }
    };

    ScriptClient client;
    QObject::connect(&client, &ScriptClient::NoWindow, &loop, [&](const QString&) {
        toWindow = false;
        ownLine();
    });
    QObject::connect(&client, &ScriptClient::Rejected, &loop, [&](const QString& error) {
        PrintError(error);
        finish(kBadUsageExit);
    });
    QObject::connect(&client, &ScriptClient::Result, &loop,
                     [&printer](const ScriptResult& result) { printer.Print(result); });
    QObject::connect(&client, &ScriptClient::Finished, &loop,
                     [&](bool allOk) { finish(allOk ? 0 : kNotConfirmedExit); });
    QObject::connect(&client, &ScriptClient::Failed, &loop, [&](const QString& why) {
        printer.Failure(QStringLiteral("window"), QString(), why);
        finish(kNotConfirmedExit);
    });
    QObject::connect(&client, &ScriptClient::Broken, &loop, [&](const QString& why) {
        printer.Failure(QStringLiteral("window"), QStringLiteral("the window did not finish: "),
                        why);
        finish(kNotConfirmedExit);
    });

    // Started from the loop, so whatever ends at once still finds it running.
    QTimer::singleShot(0, &loop, [&] {
        const QString folder = ScriptSocketFolder();
        const QStringList windows = folder.isEmpty() ? QStringList() : ScriptSocketPaths(folder);
        if (windows.isEmpty())
            ownLine();
        else {
            toWindow = true;
            client.Start(windows, panel.Link(), request.commands);
        }
    });
    loop.exec();
    // The line is let go at once; queued background reads are not wanted any more.
    panel.Shutdown();
    panel.RemoveObserver(&trace);
    return status;
}
