// Program entry: the command line, the application, the one window, the message loop.
#include "app/command_line.h"
#include "app/scan_command.h"
#include "app/script_oneshot.h"
#include "app/script_socket.h"
#include "app/unit1.h"
#include "app/window_fit.h"
#include "vcl/application.h"

#include <QApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace {

void NameTheApplication() {
    QCoreApplication::setApplicationName(QStringLiteral("relaypanel"));
    QCoreApplication::setApplicationVersion(QStringLiteral(RELAYPANEL_VERSION));
}

// The signals that end the program as a close of its window does: a kill, Ctrl+C in its
// terminal, a terminal that went away. A handler may do next to nothing, so it writes a byte
// to a pipe that the event loop watches.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
int signalPipe[2] = {-1, -1};

void NoteEndingSignal(int) {
    const int saved = errno;
    const char byte = 1;
    // A full pipe already holds a byte that ends the program.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// A reader of --log /dev/stdout or of standard error that went away makes a write fail with
// EPIPE, which the log reports; it must not end the program unsaved.
void IgnoreBrokenPipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

// Installed before the window is built, so that a signal that comes meanwhile is kept in the
// pipe and ends the program as soon as the event loop runs. Only a window needs this: without
// one, the signals end the program as they always do.
void CatchEndingSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : kEndingSignals)
        ::sigaction(signal, &action, nullptr);
}

// Closes `window` when an ending signal has come: the settings are saved and the port closed
// as at any close, and the event loop ends with the last window.
void CloseOnEndingSignal(QWidget& window, QObject* owner) {
    if (signalPipe[0] < 0)
        return;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [&window] {
        char bytes[16];
        ssize_t got = 0;
        do
            got = ::read(signalPipe[0], bytes, sizeof bytes);
        while (got > 0 || (got < 0 && errno == EINTR));
        window.close();
    });
}

} // namespace

int main(int argc, char** argv) {
    IgnoreBrokenPipes();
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
        CloseOnEndingSignal(window.Window(), &form);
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
        SetLogFailureReport(nullptr);
    });
    return result;
}
