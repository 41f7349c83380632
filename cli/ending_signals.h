// The signals that end the program as a close does: a kill, Ctrl+C in its terminal, a terminal
// that went away. A handler may do next to nothing, so it writes the signal's number to a pipe
// that the event loop watches; the program then ends by its own path, relays let go first.
#pragma once

#include <QString>

#include <functional>

class QObject;

// Catches SIGTERM, SIGINT and SIGHUP from now on. Call it before what it protects is built, so
// a signal that comes meanwhile is kept and handled as soon as the event loop runs. False when
// the pipe cannot be made: the signals then end the program as they always do.
bool CatchEndingSignals();

// From the event loop, `handler` hears of each caught signal while `owner` lives.
void OnEndingSignal(QObject* owner, std::function<void(int signal)> handler);

// "SIGTERM", "SIGINT", "SIGHUP".
QString EndingSignalName(int signal);
