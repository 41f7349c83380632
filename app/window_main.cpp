// The window's entry, in the module the command loads when a window is wanted: the
// application, the one window, the message loop.
#include "app/command_options.h"
#include "app/unit1.h"
#include "app/window_fit.h"
#include "cli/command_line.h"
#include "cli/ending_signals.h"
#include "cli/script_socket.h"
#include "cli/window_module.h"
#include "vcl/application.h"

#include <QApplication>

namespace {

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("relaypanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAYPANEL_VERSION));
}

} // namespace

// The module's one entry, which the command calls once it knows a window is wanted.
extern "C" __attribute__((visibility("default"))) int
RelayPanelWindowMain(int& argc, char** argv, CommandLine& commandLine) {
    // Checked before the window is built, and told as a mistake on the command line is.
    if (!commandLine.options.logFile.isEmpty()) {
        QString error;
        if (!StartTrafficLogFile(commandLine.options.logFile, &error)) {
            commandLine.action = CommandLine::Action::Error;
            commandLine.error = QStringLiteral("--log: cannot write '%1': %2")
                                    .arg(commandLine.options.logFile, error);
            return ReportCommandLine(commandLine);
        }
    }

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
