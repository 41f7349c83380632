// `relaypanel --scan`: finding the devices on a line without a window.
#pragma once

#include "cli/command_line.h"

// Scans the link the options (or the settings file) name and prints what answered, one line a
// device; a progress line on standard error when it is a terminal. Exit status 0 when something
// answered, 1 when nothing did or the line could not be opened.
int RunScan(const CommandLineOptions& options);
