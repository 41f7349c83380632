// The program run for script commands alone: no window, one line of output per result.
#pragma once

#include "cli/command_line.h"

// Exit status when a device did not confirm, or the link could not be connected.
inline constexpr int kNotConfirmedExit = 1;

// Runs the commands through the window that holds the line, when one of this user's does, or
// on the line itself, and prints each result. Needs a QCoreApplication; returns the exit
// status: 0 every command confirmed, 1 not, 2 a command that cannot be run (nothing sent).
int RunScript(const CommandLineOptions& options, const ScriptRequest& request);
