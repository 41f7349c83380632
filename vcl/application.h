// Application services the window relies on: the exception box that every event
// handler reports through, one pass over pending messages, the executable's path.
#pragma once

#include <QString>
#include <functional>

class TApplication {
public:
    using ExceptionHandler = std::function<void(const QString& message)>;

    // Shows a message in the application's exception box (modal); the program goes on.
    void ShowException(const QString& message);
    // Tests install their own handler to see what the box would show without a modal loop.
    ExceptionHandler SetExceptionHandler(ExceptionHandler handler);

    // One pass over the repaints waiting now. Input, timers and socket events wait, so
    // no second exchange can start inside a running one.
    void ProcessPaintMessages();

    QString ExeName() const;

private:
    ExceptionHandler handler_;
};

TApplication& Application();

// Runs an event handler; any exception leaving it goes to the exception box, so no
// exception ever crosses Qt's event loop.
void Dispatch(const std::function<void()>& handler);
