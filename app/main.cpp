// Program entry: the command line, the application, the one window, the message loop.
#include "app/command_line.h"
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
        if (commandLine.action == CommandLine::Action::Run &&
            !commandLine.options.logFile.isEmpty()) {
            QString error;
            if (!StartTrafficLogFile(commandLine.options.logFile, &error)) {
                commandLine.action = CommandLine::Action::Error;
                commandLine.error = QStringLiteral("--log: cannot write '%1': %2")
                                        .arg(commandLine.options.logFile, error);
            }
        }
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
        result = app.exec();
    });
    return result;
}
