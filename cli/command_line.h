// The program's command line: what it may say and what is wrong with it. Parsed before any
// window exists, so --help, --version, mistakes and the windowless commands need no display.
#pragma once

#include "cli/script_commands.h"
#include "panel/panel_data.h"

#include <QString>
#include <QStringList>

#include <functional>

// The exit status of a command line that cannot be run.
inline constexpr int kBadUsageExit = 2;

struct CommandLineOptions {
    QString settingsFile{}; // absolute; empty for the usual settings file
    QString port{};         // "COM<n>", a device path or by-id link, or "LAN"; empty: as saved
    QString baud{};
    QString parity{};   // "N", "E" or "O"; empty: as saved
    QString stopBits{}; // "1" or "2"; empty: as saved
    bool rs485 = false;
    bool localEcho = false;
    int timeoutMs = -1; // the reply timeout; -1: as saved
    QString host{};
    QString tcpPort{};
    QString protocol{}; // a LanProtocol key; empty: as saved
    bool connect = false;
    QString logFile{};
    // --scan: the speeds and the address range to try.
    QList<int> speeds{};
    QStringList formats{}; // "8N1" ...; empty: the line's own
    int firstAddress = 1;
    int lastAddress = 247;
};

struct CommandLine {
    // Script: the commands of `script` are run without a window (or handed to a running one).
    enum class Action { Run, Help, Version, Error, Script, Scan };
    Action action = Action::Run;
    CommandLineOptions options;
    ScriptRequest script;
    QString error; // with Action::Error: what is wrong, for a person
    QString usage; // the help text
};

// arguments[0] is the program. Checks every value; the first fault found is the error.
CommandLine ParseCommandLine(const QStringList& arguments);

// Prints what Help, Version and Error print (usage on stdout for help, error and usage on
// stderr) and returns the exit status; Run and Script print nothing and return -1.
int ReportCommandLine(const CommandLine& commandLine);

// The link settings with what the options say on top: a port named by its device path is kept
// by its by-id name when it has one, so the adapter keeps its identity when numbers move.
LinkSettings WithLinkOptions(LinkSettings link, const CommandLineOptions& options);

// For a command run without a window: the COM map takes the ports folder of the settings
// file the options name, and the panel that file's settings (or the defaults at a first
// start). False when a settings file is there but could not be read.
bool LoadPanelForCommand(const CommandLineOptions& options, PanelController& panel,
                         QString* unreadable = nullptr);

// Appends every traffic record to `path` as well, one line each, with date and time. False
// with the reason when the file cannot be opened.
bool StartTrafficLogFile(const QString& path, QString* error);

// Where a log that stops taking its lines is told, once (the window's status line); without
// one, or given nothing, on standard error. The program goes on either way.
void SetLogFailureReport(std::function<void(const QString& text)> report);
