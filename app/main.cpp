// Program entry: the command line, the application, the one window, the message loop.
#include "app/command_line.h"
#include "app/scan_command.h"
#include "app/script_oneshot.h"
#include "app/script_socket.h"
#include "app/unit1.h"
#include "app/window_fit.h"
#include "vcl/application.h"

#include <QApplication>

#include <cstdio>

namespace {

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("relaypanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAYPANEL_VERSION));
}

} // namespace

int main(int argc, char** argv) {
    CommandLine commandLine;
    {
        // Read before any window exists: --help, --version and a mistake need no display.
        QCoreApplication core(argc, argv);
        NameTheApplication();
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

    QApplication app(argc, argv);
    NameTheApplication();
    QApplication::setApplicationDisplayName("relaypanel");
    int result = 1;
    // An error while the window is built ends the program after it has been shown.
    Dispatch([&] {
        const CommandLineOptions& options = commandLine.options;
        TForm1 form(FormEnvironment::ForExecutable(options.settingsFile));
        ApplyCommandLine(form, options);
        FormWindow window(form);
        window.Window().show();
        // Scripts of this user hand their commands to this window while it holds the line.
        const std::unique_ptr<ScriptServer> scripts = StartScriptServer(form.Controller());
        result = app.exec();
    });
    return result;
}
