// Application services the window relies on: the exception box that every event
// handler reports through, and the executable's path.
#pragma once

#include <QString>
#include <functional>

class TApplication {
public:
    using ExceptionHandler = std::function<void(const QString& message)>;

    // Shows a message in the application's exception box (modal to its window); the program
    // goes on at once.
    void ShowException(const QString& message);
    // Tests install their own handler to see what the box would show without a modal loop.
    ExceptionHandler SetExceptionHandler(ExceptionHandler handler);

    QString ExeName() const;

private:
    ExceptionHandler handler_;
};

TApplication& Application();

// Runs an event handler; any exception leaving it goes to the exception box, so no
// exception ever crosses Qt's event loop.
void Dispatch(const std::function<void()>& handler);
