// The ending signals through a pipe into the event loop.
#include "cli/ending_signals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// The three signals caught; each number fits in one byte, which is how the handler passes it
// through the pipe and the reader hands it back.
constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Read end at [0], write end at [1]; both stay -1 until CatchEndingSignals makes the pipe, which
// is how it and OnEndingSignal tell whether catching is on.
int signalPipe[2] = {-1, -1};

void NoteEndingSignal(int signal) {
    // Kept and restored because a failing write sets errno under the interrupted code, which may
    // be about to read its own.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a signal that ends the program.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

} // namespace

bool CatchEndingSignals() {
    // A second call keeps the first pipe and handlers.
    if (signalPipe[0] >= 0)
        return true;
    // Non-blocking, so the handler's write fails at once on a full pipe instead of hanging inside
    // the signal, and the reader's loop ends once the pipe is empty.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    struct sigaction action {};
    action.sa_handler = NoteEndingSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets calls the signal interrupts resume rather than fail with EINTR.
    action.sa_flags = SA_RESTART;
    for (int signal : kEndingSignals)
        ::sigaction(signal, &action, nullptr);
    return true;
}

void OnEndingSignal(QObject* owner, std::function<void(int signal)> handler) {
    if (signalPipe[0] < 0)
        return;
    // Parented to `owner`, so it is deleted with it and the handler is no longer called.
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [handler = std::move(handler)] {
        unsigned char bytes[16];
        ssize_t got = 0;
        // Drains every byte waiting, up to 16 per read, calling the handler once per signal; a
        // read of 0 or one failing with anything but EINTR (EAGAIN once empty) ends the loop.
        do {
            got = ::read(signalPipe[0], bytes, sizeof bytes);
            for (ssize_t i = 0; i < got; ++i)
                handler(bytes[i]);
        } while (got > 0 || (got < 0 && errno == EINTR));
    });
}

QString EndingSignalName(int signal) {
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}
