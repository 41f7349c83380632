// Program entry: the command line, and the commands that need no window. The window is loaded
// as a module only when one is wanted, so a script or a scan never loads Qt Gui or Widgets.
#include "cli/command_line.h"
#include "cli/scan_command.h"
#include "cli/script_oneshot.h"
#include "cli/window_module.h"
#include "history/history_command.h"

#include <QCoreApplication>

#include <csignal>

namespace {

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
        QCoreApplication::setApplicationName(QStringLiteral("relaypanel"));
        QCoreApplication::setApplicationVersion(QStringLiteral(RELAYPANEL_VERSION));
        // The history is printed from its store, without a window or a line.
        if (IsHistoryCommand(QCoreApplication::arguments()))
            return RunHistoryCommand(QCoreApplication::arguments());
        commandLine = ParseCommandLine(QCoreApplication::arguments());
        // The window starts its own log, where its failures can be told in the window.
        const bool windowless = commandLine.action == CommandLine::Action::Script ||
                                commandLine.action == CommandLine::Action::Scan;
        if (windowless && !commandLine.options.logFile.isEmpty()) {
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
    return RunWindowModule(argc, argv, commandLine);
}
