// The command line's link options carried into the window.
#pragma once

#include "cli/command_line.h"

class TForm1;

// Puts the link options into the connection panel as if typed there; with connect, ticks
// "connect" once the event loop runs, that is, once the window is up.
void ApplyCommandLine(TForm1& form, const CommandLineOptions& options);
