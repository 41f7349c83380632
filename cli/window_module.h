// The window as a module the command loads only when a window is wanted: a run without one
// never maps Qt's Gui and Widgets libraries, and starts as fast as a plain Qt Core program.
#pragma once

#include "cli/command_line.h"

#include <QString>

// The module's file name, and the one function it gives: it builds the window from the parsed
// command line and runs it until the program ends; returns the exit status.
inline constexpr char kWindowModuleName[] = "relaypanel-window.so";
inline constexpr char kWindowEntryName[] = "RelayPanelWindowMain";
using WindowEntry = int (*)(int& argc, char** argv, CommandLine& commandLine);

// Exit status when the window cannot be loaded.
inline constexpr int kNoWindowExit = 1;

// Where the module of the program at exePath is: beside it (a build tree, a copy with the
// module beside it), or below the install prefix's library folder. The installed place when it
// is in neither, for the error that names it.
QString WindowModulePath(const QString& exePath);

// Loads the window module of the running program and runs the window; tells on standard error,
// and returns kNoWindowExit, when the module is missing or cannot be loaded.
int RunWindowModule(int& argc, char** argv, CommandLine& commandLine);
