// Program entry: the command line, the application, the one window, the message loop.
#include "app/command_line.h"
#include "app/ending_signals.h"
#include "app/scan_command.h"
#include "app/script_oneshot.h"
#include "app/script_socket.h"
#include "app/unit1.h"
#include "app/window_fit.h"
#include "history/history_command.h"
#include "vcl/application.h"

#include <QApplication>

#include <csignal>

namespace {

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("relaypanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAYPANEL_VERSION));
}

// A reader of --log /dev/stdout or of standard error that went away makes a write fail with
// EPIPE, which the log reports; it must not end the program unsaved.
void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

int main(int argc, char** argv) {
    IgnoreBrokenPipes();
    CommandLine commandLine;
    {
        // Read before any window exists: --help, --version and a mistake need no display.
        QCoreApplication core(argc, argv);
        NameTheApplication();
        // The history is printed from its store, without a window or a line.
        if (IsHistoryCommand(QCoreApplication::arguments()))
            return RunHistoryCommand(QCoreApplication::arguments());
        commandLine = ParseCommandLine(QCoreApplication::arguments());
        const bool runs = commandLine.action == CommandLine::Action::Run ||
                          commandLine.action == CommandLine::Action::Script ||
                          commandLine.action == CommandLine::Action::Scan;
        if (runs && !commandLine.options.logFile.isEmpty()) {
            QString error;
            if (!StartTrafficLogFile(commandLine.options.logFile, &error)) {
                commandLine.action = CommandLine::Action::Error;
                commandLine.error = QStringLiteral("--log: cannot write '%1': %2")
                                        .arg(commandLine.options.logFile, error);
            }
        }
        // Script commands need no window and no display.
        if (commandLine.action == CommandLine::Action::Script)
            return RunScript(commandLine.options, commandLine.script);
        if (commandLine.action == CommandLine::Action::Scan)
            return RunScan(commandLine.options);
    }
    if (commandLine.action != CommandLine::Action::Run)
        return ReportCommandLine(commandLine);

    // Before the window is built: a signal that comes meanwhile ends it as soon as it is up.
    CatchEndingSignals();
    QApplication app(argc, argv);
    NameTheApplication();
    // The desktop entry the window belongs to, so a desktop shows its name and icon for it.
    QGuiApplication::setDesktopFileName(QStringLiteral("io.github.relaypanel.relaypanel"));
    int result = 1;
    // An error while the window is built ends the program after it has been shown.
    Dispatch([&] {
        const CommandLineOptions& options = commandLine.options;
        TForm1 form(FormEnvironment::ForExecutable(options.settingsFile));
        ApplyCommandLine(form, options);
        FormWindow window(form);
        window.Window().show();
        // A signal closes the window as the operator would, but without asking anyone.
        OnEndingSignal(&form, [&form](int signal) {
            form.CloseUnattended(QStringLiteral("ended by %1").arg(EndingSignalName(signal)));
        });
        // The program goes once the panel has let its relays go and closed the line, not when
        // the window disappears. A box the operator's close showed (what could not be saved)
        // stays until it is read; after a quit that came without a close, nothing waits.
        bool quitCame = false;
        QApplication::setQuitOnLastWindowClosed(false);
        QObject::connect(&form, &TForm1::Ended, &app, [&] {
            if (quitCame || form.ClosedUnattended() || !QApplication::activeModalWidget())
                QCoreApplication::quit();
            else
                QApplication::setQuitOnLastWindowClosed(true);
        });
        // A log that cannot be written is told in the window from now on.
        SetLogFailureReport([&form](const QString& text) {
            QMetaObject::invokeMethod(
                &form, [&form, text] { form.ShowFailure(text); }, Qt::QueuedConnection);
        });
        // The session is ending (a logout): what the operator did is kept now, as the session
        // manager may end the program without a close.
        QObject::connect(&app, &QGuiApplication::commitDataRequest, &form,
                         [&form] { form.SaveEdits(); });
        // Scripts of this user hand their commands to this window while it holds the line.
        const std::unique_ptr<ScriptServer> scripts = StartScriptServer(form.Controller());
        result = app.exec();
        // Quit without a close (a session manager's end): the panel still lets its relays go,
        // from a loop of its own now the first has ended.
        quitCame = true;
        if (!form.Controller().HasEnded()) {
            form.EndPanel();
            app.exec();
        }
        if (result == 0)
            result = form.ExitStatus();
        SetLogFailureReport(nullptr);
    });
    return result;
}
