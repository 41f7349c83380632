// Commands for scripts: switching a channel, a whole board, reading relays, inputs, the
// temperature or the bus address. Taken from the command line, resolved against the panel's
// names and addresses, and run through a PanelController with the rules of a click, by the
// one-shot program and by a window that a script hands them to.
#pragma once

#include "panel/panel_controller.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

struct ScriptCommand {
    enum class Kind { Switch, AllOn, AllOff, ReadRelays, ReadInputs, ReadTemperature, ReadAddress };
    enum class Action { On, Off, Toggle, Pulse };

    Kind kind = Kind::Switch;
    // Switch: the channel as given (a number 0..15, BOARD:COIL, or a channel's name) and, once
    // resolved, its number.
    QString channel;
    int n = -1;
    Action action = Action::On;
    // Pulse: how long the relay stays on; 0 until resolved: the channel's own time.
    double seconds = 0;
    // AllOn, AllOff, ReadRelays, ReadInputs: the board, 0 or 1; for the reads -1 means both
    // until resolved.
    int board = -1;
    // ReadTemperature: the sensor's bus id; -1 until resolved: the settings' TempID.
    int sensorId = -1;
};

// What the command line asked of the boards.
struct ScriptRequest {
    QList<ScriptCommand> commands;
    bool json = false;
};

// The longest pulse a script may ask for: a day.
inline constexpr double kMaxPulseSeconds = 24 * 3600;

// Takes the script commands (--switch, --all-on, --all-off, --read with its optional argument,
// --json) out of `arguments`, in order, and leaves the rest for the program's other options.
// False with the error for a person when one of them is malformed.
bool ExtractScriptCommands(QStringList& arguments, ScriptRequest& request, QString& error);

// The help lines of the script commands, for the command line's usage.
struct ScriptOptionHelp {
    QString name;
    QString valueName;
    QString description;
};
QList<ScriptOptionHelp> ScriptOptionsHelp();

// Channels by number, BOARD:COIL or name (case-blind), reads of both boards made two, pulse
// times and the sensor id filled in from the panel's settings, and every board checked for an
// address: before anything is sent. False with the error (an unknown or ambiguous name lists
// the candidates).
bool ResolveScriptCommands(const PanelController& panel, QList<ScriptCommand>& commands,
                           QString& error);

// A command as one JSON object for the window's socket, and back; FromJson checks every field
// as the command line does.
QJsonObject ScriptCommandToJson(const ScriptCommand& command);
bool ScriptCommandFromJson(const QJsonObject& object, ScriptCommand& command, QString& error);

// What one command came to: in words ("board 1 coil 3 (Pump): on, confirmed") and as an
// object for programs. Not ok: the words and "error" say why, as the status line does.
struct ScriptResult {
    bool ok = false;
    QString text;
    QJsonObject json;
};

// Runs resolved commands one after the other through the panel's queue and reports each.
// A pulse switches on, waits, switches off and reports once the switch-off is judged.
class ScriptRunner : public QObject {
    Q_OBJECT
public:
    ScriptRunner(PanelController& panel, QList<ScriptCommand> commands, QObject* parent = nullptr);
    ~ScriptRunner() override;

    void Start();
    bool AllOk() const { return allOk_; }

signals:
    void Result(const ScriptResult& result);
    void Finished(bool allOk);

private:
    void Next();
    void Report(ScriptResult result);
    void RunSwitch(const ScriptCommand& command);
    void SwitchTo(const ScriptCommand& command, bool on, const QString& what);
    void RunPulse(const ScriptCommand& command);

    PanelController& panel_;
    QList<ScriptCommand> commands_;
    int next_ = 0;
    bool allOk_ = true;
};

// A name a script would read as a channel's number ("3", "1:2"): scripts refuse it as
// ambiguous, so the editor warns of it.
bool NameReadsAsChannelNumber(const QString& name);

// The link a script names, in words: "COM7", "LAN 127.0.0.1:8090".
QString ScriptLinkName(const LinkSettings& link);
