/*
 * Gives every platform error one message, readable as what() and Message().
 */
#include "vcl/exceptions.h"

// what() gets the UTF-8 bytes; Message() returns the QString unchanged.
Exception::Exception(const QString& message)
    : std::runtime_error(message.toStdString()), message_(message) {}
