// What the status line's details window tells of a failure: the whole text and, for a port the
// user may not open, the command that gives this user the device's group.
#pragma once

#include <QString>

// The account this program runs as, as the system names it; empty when it cannot be told.
QString CurrentUserName();

// The command that lets `user` open a device of `group`: "sudo usermod -aG dialout <user>".
QString GroupAccessCommand(const QString& group, const QString& user);

// A failure text as the operator may act on it: the port's "$USER" given as `user`, and, when
// the text says a device's group is missing, the exact command on a line of its own and what
// to do after it.
QString FailureDetails(const QString& text, const QString& user);
