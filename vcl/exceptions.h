// The error kinds the window's platform raises, each carrying the message the
// application's exception box shows.
#pragma once

#include <QString>
#include <stdexcept>

class Exception : public std::runtime_error {
public:
    explicit Exception(const QString& message);
    const QString& Message() const { return message_; }

private:
    QString message_;
};

// A text that is not a number.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A file that cannot be opened.
class EFOpenError : public Exception {
public:
    using Exception::Exception;
};

// A file that is not a picture we can read.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

// A TCP client that cannot be set up or whose connection failed.
class ESocketError : public Exception {
public:
    using Exception::Exception;
};
