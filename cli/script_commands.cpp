// Script commands: taken from the command line, resolved against the panel's channels and
// boards, carried as JSON to a window, and run through the panel's queue.
#include "cli/script_commands.h"

#include "modbus/replies.h"
#include "panel/bus_address.h"
#include "vcl/exceptions.h"
#include "vcl/sysutils.h"

#include <QJsonArray>
#include <QPointer>
#include <QRegularExpression>

#include <cmath>

namespace {

// Converts pulse seconds to the milliseconds the panel's pulse takes.
constexpr qint64 kMillisecondsPerSecond = 1000;
// Sensor ids go out as one byte (cast to uint8_t when read), so 255 is the top.
constexpr int kMaxSensorId = 255;
// A channel without a pulse time of its own is pulsed this long.
constexpr double kDefaultPulseSeconds = 1;

// The option names without "--"; the same strings are the "command" values in the JSON, which is
// how ScriptCommandFromJson rebuilds an option from "--" plus the name.
const QString kSwitch = QStringLiteral("switch");
const QString kAllOn = QStringLiteral("all-on");
const QString kAllOff = QStringLiteral("all-off");
const QString kRead = QStringLiteral("read");
const QString kJson = QStringLiteral("json");

// The program's options that take a value as the next argument: that value is never a script
// command, whatever it reads.
const QStringList kValueOptions = {"--settings", "--port", "--baud",    "--host",
                                   "--tcp-port", "--log",  "--protocol"};

// Its order matches ScriptCommand::Action: ParseSwitch casts an index into an Action and
// ActionName indexes back by it.
const QStringList kActionNames = {"on", "off", "toggle", "pulse"};
// Its index picks the case in ExtractScriptCommands: 0 relays, 1 inputs, 2 temperature, anything
// else address.
const QStringList kReadNames = {"relays", "inputs", "temperature", "address"};

QString ActionName(ScriptCommand::Action action) {
    return kActionNames.at(static_cast<int>(action));
}

// Only "1" or "2", stored zero-based: "2" gives board 1; "02" or " 1" are refused.
bool ParseBoard(const QString& text, int& board) {
    static const QRegularExpression oneOrTwo(QStringLiteral("^[12]$"));
    if (!oneOrTwo.match(text).hasMatch())
        return false;
    board = text.toInt() - 1;
    return true;
}

QString BadBoard(const QString& option, const QString& text) {
    return QStringLiteral("%1: '%2' is not a board; give 1 or 2 (the first or second board "
                          "panel).")
        .arg(option, text);
}

// One to three digits, at most 255; "007" gives 7, "256" and "-1" are refused.
bool ParseSensorId(const QString& text, int& id) {
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,3}$"));
    if (!digits.match(text).hasMatch() || text.toInt() > kMaxSensorId)
        return false;
    id = text.toInt();
    return true;
}

bool ParseSeconds(const QString& text, double& seconds) {
    // Up to six digits and up to three decimals, no sign and no exponent; "0.000" passes the
    // pattern but fails the > 0 test below.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,6}(\\.[0-9]{1,3})?$"));
    if (!number.match(text).hasMatch())
        return false;
    seconds = text.toDouble();
    return seconds > 0 && seconds <= kMaxPulseSeconds;
}

// "CHANNEL=on|off|toggle|pulse[:SECONDS]"; the channel is checked when it is resolved, as a
// name needs the settings.
bool ParseSwitch(const QString& argument, ScriptCommand& command, QString& error) {
    // Sets the error naming the whole argument and returns false, so callers can return it
    // directly.
    const auto fail = [&error, &argument](const QString& why) {
        error = QStringLiteral("--switch '%1': %2").arg(argument, why);
        return false;
    };
    // The last '=', so a channel name that itself holds '=' still splits: "a=b=on" gives channel
    // "a=b" and action "on". A result of -1 (no '=') or 0 ('=' first) is refused.
    const qsizetype equals = argument.lastIndexOf(QLatin1Char('='));
    if (equals <= 0)
        return fail(QStringLiteral("give CHANNEL=on, off, toggle or pulse[:SECONDS]."));
    // Set before the checks; on failure the caller drops the command.
    command.kind = ScriptCommand::Kind::Switch;
    command.channel = argument.left(equals).trimmed();
    // Reached by text such as "  =on", whose part before '=' is only spaces.
    if (command.channel.isEmpty())
        return fail(QStringLiteral("no channel before '='."));
    // Lower-cased, so "ON" and "Pulse:2" are taken.
    QString action = argument.mid(equals + 1).trimmed().toLower();
    QString seconds;
    // A bare "pulse" leaves the seconds as the command had them; ResolveScriptCommands fills in a
    // time when they are not above 0.
    if (action.startsWith(QLatin1String("pulse:"))) {
        // 6 is the length of "pulse:"; "pulse:2.5" leaves "2.5".
        seconds = action.mid(6);
        action = QStringLiteral("pulse");
        if (!ParseSeconds(seconds, command.seconds))
            return fail(QStringLiteral("'%1' is not a time; give seconds, more than 0 and at "
                                       "most %2.")
                            .arg(seconds)
                            .arg(kMaxPulseSeconds));
    }
    const qsizetype index = kActionNames.indexOf(action);
    if (index < 0)
        return fail(QStringLiteral("'%1' is no action; give on, off, toggle or pulse[:SECONDS].")
                        .arg(argument.mid(equals + 1)));
    command.action = static_cast<ScriptCommand::Action>(index);
    return true;
}

// "--name=value" or "--name" followed by its value.
struct OptionValue {
    // False when the option came last with nothing after it.
    bool present = false;
    QString value;
};

// Called only when IsOption matched: "--name=value" gives the text after '=', possibly empty; the
// bare "--name" takes the next argument whatever it reads, even an option, and moves `i` past it.
OptionValue TakeValue(const QStringList& arguments, qsizetype& i, const QString& name) {
    const QString& argument = arguments.at(i);
    const QString prefix = QStringLiteral("--") + name;
    if (argument.startsWith(prefix + QLatin1Char('=')))
        return {true, argument.mid(prefix.size() + 1)};
    if (i + 1 < arguments.size()) {
        ++i;
        return {true, arguments.at(i)};
    }
    return {};
}

// The optional argument after "--read WHAT": the next one, unless it is an option.
OptionValue TakeOptional(const QStringList& arguments, qsizetype& i) {
    // Only an argument not starting with '-' is taken, so "--read relays --json" leaves --json to
    // be seen as an option.
    if (i + 1 < arguments.size() && !arguments.at(i + 1).startsWith(QLatin1Char('-'))) {
        ++i;
        return {true, arguments.at(i)};
    }
    return {};
}

// Matches "--name" exactly or "--name=..."; a longer option such as "--switches" does not.
bool IsOption(const QString& argument, const QString& name) {
    const QString option = QStringLiteral("--") + name;
    return argument == option || argument.startsWith(option + QLatin1Char('='));
}

// The board is shown one-based, the coil as stored, and the trimmed name in parentheses only when
// it is set.
QString ChannelWords(const PanelController& panel, int n) {
    const ChannelPlace place = PlaceOfChannel(n);
    QString words = QStringLiteral("board %1 coil %2").arg(place.board + 1).arg(place.coil);
    const QString name = panel.ChannelAt(n).name.trimmed();
    if (!name.isEmpty())
        words += QStringLiteral(" (%1)").arg(name);
    return words;
}

// "number name" pairs for error messages; an unnamed channel shows its number with nothing after
// it.
QString Candidates(const PanelController& panel, const QList<int>& channels) {
    QStringList names;
    for (int n : channels)
        names << QStringLiteral("%1 %2").arg(n).arg(panel.ChannelAt(n).name.trimmed());
    return names.join(QStringLiteral(", "));
}

const QRegularExpression& NumberForm() {
    // Up to three digits, so "16" or "999" are taken as numbers and then range-checked instead of
    // being looked up as names.
    static const QRegularExpression number(QStringLiteral("^[0-9]{1,3}$"));
    return number;
}

const QRegularExpression& BoardCoilForm() {
    // Each side one to three digits, range-checked after matching.
    static const QRegularExpression boardCoil(QStringLiteral("^([0-9]{1,3}):([0-9]{1,3})$"));
    return boardCoil;
}

// The channels whose name is `wanted`, case-blind.
QList<int> ChannelsNamed(const PanelController& panel, const QString& wanted) {
    QList<int> named;
    for (int n = 0; n < kChannels; ++n)
        if (panel.ChannelAt(n).name.trimmed().compare(wanted.trimmed(), Qt::CaseInsensitive) == 0)
            named << n;
    return named;
}

// A number or BOARD:COIL that is also another channel's name could mean either: the operator's
// label says one, the number another, and a script must not guess.
bool NumberIsAName(const PanelController& panel, const QString& given, int byNumber,
                   QString& error) {
    QList<int> candidates;
    if (byNumber >= 0)
        candidates << byNumber;
    for (int n : ChannelsNamed(panel, given))
        if (n != byNumber)
            candidates << n;
    // No name besides the number's own channel: nothing to choose between.
    if (candidates.size() == (byNumber >= 0 ? 1 : 0))
        return false;
    error = QStringLiteral("the channel '%1' is ambiguous: it reads as a channel number and is a "
                           "channel's name; channels %2 could be meant. Rename the channel, or "
                           "give the one you mean by a number or BOARD:COIL that is no "
                           "channel's name.")
                .arg(given, Candidates(panel, candidates));
    return true;
}

// Tries the forms in order (number, BOARD:COIL, name) and sets command.n; a number or BOARD:COIL
// is never looked up as a plain name afterwards.
bool ResolveChannel(const PanelController& panel, ScriptCommand& command, QString& error) {
    const QRegularExpression& number = NumberForm();
    const QRegularExpression& boardCoil = BoardCoilForm();
    const QString& given = command.channel;
    if (number.match(given).hasMatch()) {
        command.n = given.toInt();
        // A number out of range is passed as -1, so only channel names make it ambiguous.
        if (NumberIsAName(panel, given, command.n < kChannels ? command.n : -1, error))
            return false;
        // Checked after the ambiguity, so "20" named by a channel reports the ambiguity, not a
        // missing channel.
        if (command.n >= kChannels) {
            error = QStringLiteral("channel %1 does not exist; give 0 to %2, BOARD:COIL or a "
                                   "channel's name.")
                        .arg(given)
                        .arg(kChannels - 1);
            return false;
        }
        return true;
    }
    if (const QRegularExpressionMatch m = boardCoil.match(given); m.hasMatch()) {
        int board = 0;
        const int coil = m.captured(2).toInt();
        // The board must be "1" or "2" (so "01:3" fails) and the coil below kChannelsPerBoard.
        const bool exists = ParseBoard(m.captured(1), board) && coil < kChannelsPerBoard;
        if (NumberIsAName(panel, given, exists ? ChannelOf(board, coil) : -1, error))
            return false;
        if (!exists) {
            error = QStringLiteral("channel %1 does not exist; give BOARD 1 or 2 and COIL 0 to "
                                   "%2.")
                        .arg(given)
                        .arg(kChannelsPerBoard - 1);
            return false;
        }
        command.n = ChannelOf(board, coil);
        return true;
    }
    QList<int> named;
    QList<int> similar;
    QList<int> all;
    const QString wanted = given.trimmed();
    // An exact case-blind match goes to `named`; a name that only contains the wanted text goes to
    // `similar`, for the suggestion.
    for (int n = 0; n < kChannels; ++n) {
        const QString name = panel.ChannelAt(n).name.trimmed();
        all << n;
        if (name.compare(wanted, Qt::CaseInsensitive) == 0)
            named << n;
        else if (name.contains(wanted, Qt::CaseInsensitive))
            similar << n;
    }
    // One exact match wins even when other names contain the same text.
    if (named.size() == 1) {
        command.n = named.constFirst();
        return true;
    }
    if (named.size() > 1) {
        error = QStringLiteral("the channel name '%1' is ambiguous: channels %2 have it; give "
                               "the channel's number or BOARD:COIL.")
                    .arg(given, Candidates(panel, named));
        return false;
    }
    // Without an exact match, names containing the text are offered; when there are none, every
    // channel is listed.
    error = similar.isEmpty() ? QStringLiteral("no channel is named '%1'; the channels are: %2.")
                                    .arg(given, Candidates(panel, all))
                              : QStringLiteral("no channel is named '%1'; did you mean: %2?")
                                    .arg(given, Candidates(panel, similar));
    return false;
}

// True only for an address that parses and is not 0. The reason added tells 0 apart from a number
// with an error of its own; text that is no number gets none.
bool CheckBoardAddress(const PanelController& panel, int board, QString& error) {
    // Address 0 reaches every device on the line: a board's command never goes there, whatever
    // the settings say (a file without the board's address gives it 0).
    const QString& text = panel.BoardAt(board).addressText;
    const BusAddress address = ParseBusAddress(text, AddressZero::Refused);
    if (address.Ok())
        return true;
    QString why;
    if (ParseBusAddress(text, AddressZero::Allowed).Ok())
        why = QStringLiteral(" (0 reaches every device on the line)");
    else if (!address.notANumber)
        why = QStringLiteral(" (%1)").arg(address.error);
    // %1 is the board one-based for people and %2 zero-based for the settings key: board index 1
    // reads "board 2 ... set ID1".
    error = QStringLiteral("board %1 has no bus address%3; choose one in the window or set ID%2 "
                           "in [Settings] of the settings file.")
                .arg(board + 1)
                .arg(board)
                .arg(why);
    return false;
}

// One 0 or 1 per coil, coil 0 first.
QJsonArray BitsArray(const BoardBits& bits) {
    QJsonArray array;
    for (int k = 0; k < kCoilsPerBoard; ++k)
        array.append(bits[k] ? 1 : 0);
    return array;
}

// The same bits as words, e.g. "1 0 0 1 0 0 0 0" for coils 0 and 3 on.
QString BitsWords(const BoardBits& bits) {
    QStringList words;
    for (int k = 0; k < kCoilsPerBoard; ++k)
        words << (bits[k] ? QStringLiteral("1") : QStringLiteral("0"));
    return words.join(QLatin1Char(' '));
}

QString Why(const Outcome& outcome) {
    return QString::fromStdString(outcome.Text());
}

// The json of a result, with "ok" and, when not ok, "error".
ScriptResult Judged(QJsonObject json, const QString& text, bool ok, const QString& why) {
    json.insert(QStringLiteral("ok"), ok);
    if (!ok)
        json.insert(QStringLiteral("error"), why);
    return {ok, text, json};
}

QJsonValue Degrees(std::int16_t raw, bool shown) {
    // The raw value is in hundredths of a degree: 2150 gives 21.5; null when it is not to be
    // shown.
    return shown ? QJsonValue(raw / 100.0) : QJsonValue(QJsonValue::Null);
}

QString SecondsText(double seconds) {
    // Up to nine significant digits without trailing zeros: 1.5 gives "1.5", 2.0 gives "2".
    return QString::number(seconds, 'g', 9);
}

// What every switch's result holds: which channel, and what was asked of it.
QJsonObject SwitchJson(const PanelController& panel, const ScriptCommand& command) {
    const ChannelPlace place = PlaceOfChannel(command.n);
    QJsonObject json;
    json.insert(QStringLiteral("command"), kSwitch);
    json.insert(QStringLiteral("channel"), command.n);
    json.insert(QStringLiteral("board"), place.board + 1);
    json.insert(QStringLiteral("coil"), place.coil);
    json.insert(QStringLiteral("name"), panel.ChannelAt(command.n).name);
    json.insert(QStringLiteral("action"), ActionName(command.action));
    if (command.action == ScriptCommand::Action::Pulse)
        json.insert(QStringLiteral("seconds"), command.seconds);
    return json;
}

// A pulse is confirmed when its switch-on and its switch-off both are, at their times.
ScriptResult PulseResult(const PanelController& panel, const ScriptCommand& command,
                         const Outcome& on, const Outcome& off, bool cutShort) {
    QString text = ChannelWords(panel, command.n) +
                   QStringLiteral(": pulse of %1 s, ").arg(SecondsText(command.seconds));
    QJsonObject json = SwitchJson(panel, command);
    if (cutShort) {
        // The program was asked to end: the off went out before its time.
        const QString why = QStringLiteral("cut short: the program was asked to end");
        json.insert(QStringLiteral("cutShort"), true);
        if (off.Ok())
            json.insert(QStringLiteral("state"), QStringLiteral("off"));
        text += why + QStringLiteral("; ") +
                (on.Ok() ? QStringLiteral("on") : QStringLiteral("switch-on not confirmed")) +
                (off.Ok() ? QStringLiteral(", switched off early, confirmed")
                          : QStringLiteral(", switch-off not confirmed: ") + Why(off));
        return Judged(json, text, false, why);
    }
    const bool ok = on.Ok() && off.Ok();
    if (ok) {
        json.insert(QStringLiteral("state"), QStringLiteral("off"));
        text += QStringLiteral("on and off, confirmed");
    } else if (!on.Ok()) {
        text += QStringLiteral("switch-on not confirmed: ") + Why(on) +
                (off.Ok() ? QStringLiteral("; switched off, confirmed")
                          : QStringLiteral("; switch-off not confirmed: ") + Why(off));
    } else {
        text += QStringLiteral("on, switch-off not confirmed: ") + Why(off);
    }
    // The error given is the switch-on's reason when that failed, else the switch-off's; for an ok
    // result it is not inserted.
    return Judged(json, text, ok, on.Ok() ? Why(off) : Why(on));
}

} // namespace

// Moves every script option into `request`, in the order given, and leaves the rest (program name
// first) for the program's own parser; `arguments` is replaced only on success.
bool ExtractScriptCommands(QStringList& arguments, ScriptRequest& request, QString& error) {
    QStringList rest;
    if (!arguments.isEmpty())
        rest << arguments.constFirst();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        if (argument == QLatin1String("--")) {
            // Everything after it is positional, for the program's parser to refuse.
            rest << arguments.mid(i);
            break;
        }
        // Only the spaced form: the next argument is passed on untouched, so "--log --read" keeps
        // "--read" as the log's file name. "--port=x" goes to `rest` as an unknown argument.
        if (kValueOptions.contains(argument)) {
            rest << argument;
            if (i + 1 < arguments.size())
                rest << arguments.at(++i);
            continue;
        }
        // Only bare "--json"; "--json=..." is left for the program's parser.
        if (argument == QLatin1String("--json")) {
            request.json = true;
            continue;
        }
        // A fresh command per option; a board or sensor id left below 0 here is decided when
        // resolving.
        ScriptCommand command;
        if (IsOption(argument, kSwitch)) {
            const OptionValue value = TakeValue(arguments, i, kSwitch);
            if (!value.present) {
                error = QStringLiteral("--switch needs CHANNEL=on, off, toggle or "
                                       "pulse[:SECONDS].");
                return false;
            }
            if (!ParseSwitch(value.value, command, error))
                return false;
        } else if (IsOption(argument, kAllOn) || IsOption(argument, kAllOff)) {
            const bool on = IsOption(argument, kAllOn);
            const QString option = QStringLiteral("--") + (on ? kAllOn : kAllOff);
            const OptionValue board = TakeValue(arguments, i, on ? kAllOn : kAllOff);
            if (!board.present) {
                error = QStringLiteral("%1 needs a board, 1 or 2.").arg(option);
                return false;
            }
            command.kind = on ? ScriptCommand::Kind::AllOn : ScriptCommand::Kind::AllOff;
            if (!ParseBoard(board.value, command.board)) {
                error = BadBoard(option, board.value);
                return false;
            }
        } else if (IsOption(argument, kRead)) {
            const OptionValue what = TakeValue(arguments, i, kRead);
            // WHAT is case-blind; a missing WHAT gives index -1 and the second message.
            const qsizetype index = what.present ? kReadNames.indexOf(what.value.toLower()) : -1;
            if (index < 0) {
                error = what.present ? QStringLiteral("--read: '%1' cannot be read; give "
                                                      "relays, inputs, temperature or address.")
                                           .arg(what.value)
                                     : QStringLiteral("--read needs relays, inputs, "
                                                      "temperature or address.");
                return false;
            }
            const QString option = QStringLiteral("--read ") + kReadNames.at(index);
            switch (index) {
            case 0:
            case 1: {
                command.kind =
                    index == 0 ? ScriptCommand::Kind::ReadRelays : ScriptCommand::Kind::ReadInputs;
                // An optional BOARD; "--read relays 3" fails, and "--read=relays 2" also takes the
                // "2".
                const OptionValue board = TakeOptional(arguments, i);
                if (board.present && !ParseBoard(board.value, command.board)) {
                    error = BadBoard(option, board.value);
                    return false;
                }
                break;
            }
            case 2: {
                command.kind = ScriptCommand::Kind::ReadTemperature;
                const OptionValue id = TakeOptional(arguments, i);
                if (id.present && !ParseSensorId(id.value, command.sensorId)) {
                    error = QStringLiteral("%1: '%2' is not a sensor id; give a number from 0 "
                                           "to %3.")
                                .arg(option, id.value)
                                .arg(kMaxSensorId);
                    return false;
                }
                break;
            }
            // The address read takes no further argument; a word after it stays in `rest`.
            default:
                command.kind = ScriptCommand::Kind::ReadAddress;
                break;
            }
        } else {
            // Anything not a script option goes on to the program's parser as it stands.
            rest << argument;
            continue;
        }
        request.commands << command;
    }
    // --json alone, without a command, is refused.
    if (request.json && request.commands.isEmpty()) {
        error = QStringLiteral("--json goes with --switch, --all-on, --all-off or --read.");
        return false;
    }
    arguments = rest;
    return true;
}

// One row per script option: the name without "--", the value's placeholder (none for --json) and
// its help text.
QList<ScriptOptionHelp> ScriptOptionsHelp() {
    return {
        {kSwitch, QStringLiteral("CHANNEL=ACTION"),
         QStringLiteral("Switch a relay and exit (no window). CHANNEL: its number 0..15, "
                        "BOARD:COIL (board 1 or 2, coil 0..7) or its name (case-blind). ACTION: "
                        "on, off, toggle, pulse[:SECONDS] (default: the channel's time, else "
                        "1). May be repeated; run in order.")},
        {kAllOn, QStringLiteral("BOARD"), QStringLiteral("Switch every relay of board 1 or 2 on.")},
        {kAllOff, QStringLiteral("BOARD"),
         QStringLiteral("Switch every relay of board 1 or 2 off.")},
        {kRead, QStringLiteral("WHAT"),
         QStringLiteral("Read and print: relays [BOARD], inputs [BOARD] (default both boards), "
                        "temperature [ID] (default the settings' TempID), or address.")},
        {kJson, QString(),
         QStringLiteral("Print one JSON object a line for the commands above. Exit status: 0 "
                        "all confirmed, 1 a device did not confirm, 2 a bad option or "
                        "channel.")},
    };
}

// Turns each command into what can be sent: channel text to a number, a missing pulse time or
// sensor id from the settings, a read without a board into one read per board, and each board's
// address checked. The first failure returns false and leaves `commands` as it was.
bool ResolveScriptCommands(const PanelController& panel, QList<ScriptCommand>& commands,
                           QString& error) {
    QList<ScriptCommand> resolved;
    // Taken by value, so the caller's list changes only by the final assignment.
    for (ScriptCommand command : commands) {
        switch (command.kind) {
        case ScriptCommand::Kind::Switch:
            if (!ResolveChannel(panel, command, error))
                return false;
            // The board is set from the channel, so the address check below also covers switches.
            command.board = PlaceOfChannel(command.n).board;
            // Seconds not above 0 mean none given: the channel's own whole seconds, capped at
            // kMaxPulseSeconds, else 1; a channel with 5 gives 5 s, one with 0 gives 1 s.
            if (command.action == ScriptCommand::Action::Pulse && command.seconds <= 0) {
                const std::int32_t own = panel.ChannelAt(command.n).pulseSeconds;
                command.seconds =
                    own > 0 ? std::min<double>(own, kMaxPulseSeconds) : kDefaultPulseSeconds;
            }
            break;
        case ScriptCommand::Kind::ReadTemperature:
            if (command.sensorId < 0) {
                // TempID from the settings, trimmed, must be 0 to 255 like an id on the command
                // line.
                const QString id = panel.Link().tempId;
                if (!ParseSensorId(id.trimmed(), command.sensorId)) {
                    error = QStringLiteral("the temperature sensor id '%1' (TempID in "
                                           "[Connection] of the settings file) is not a number "
                                           "from 0 to %2; give one after --read temperature.")
                                .arg(id)
                                .arg(kMaxSensorId);
                    return false;
                }
            }
            break;
        case ScriptCommand::Kind::ReadAddress:
            break;
        case ScriptCommand::Kind::ReadRelays:
        case ScriptCommand::Kind::ReadInputs:
            if (command.board < 0) {
                // Each board's address is checked while expanding, so one board without an address
                // fails the whole command even when the other has one.
                for (int b = 0; b < kBoards; ++b) {
                    if (!CheckBoardAddress(panel, b, error))
                        return false;
                    ScriptCommand one = command;
                    one.board = b;
                    resolved << one;
                }
                // Skips the check below, already done for each board.
                continue;
            }
            break;
        case ScriptCommand::Kind::AllOn:
        case ScriptCommand::Kind::AllOff:
            break;
        }
        if (command.board >= kBoards) {
            error = QStringLiteral("board %1 does not exist; give 1 or 2.").arg(command.board + 1);
            return false;
        }
        // A command whose board is below 0 goes out without a board address check.
        if (command.board >= 0 && !CheckBoardAddress(panel, command.board, error))
            return false;
        resolved << command;
    }
    commands = resolved;
    return true;
}

// The unresolved form: the channel as given, boards one-based, seconds only when given above 0, so
// the receiving window resolves it against its own settings.
QJsonObject ScriptCommandToJson(const ScriptCommand& command) {
    QJsonObject object;
    switch (command.kind) {
    case ScriptCommand::Kind::Switch:
        object.insert(QStringLiteral("command"), kSwitch);
        object.insert(QStringLiteral("channel"), command.channel);
        object.insert(QStringLiteral("action"), ActionName(command.action));
        if (command.action == ScriptCommand::Action::Pulse && command.seconds > 0)
            object.insert(QStringLiteral("seconds"), command.seconds);
        break;
    case ScriptCommand::Kind::AllOn:
    case ScriptCommand::Kind::AllOff:
        object.insert(QStringLiteral("command"),
                      command.kind == ScriptCommand::Kind::AllOn ? kAllOn : kAllOff);
        object.insert(QStringLiteral("board"), command.board + 1);
        break;
    case ScriptCommand::Kind::ReadRelays:
    case ScriptCommand::Kind::ReadInputs:
        object.insert(QStringLiteral("command"), kRead);
        object.insert(QStringLiteral("what"), command.kind == ScriptCommand::Kind::ReadRelays
                                                  ? QStringLiteral("relays")
                                                  : QStringLiteral("inputs"));
        if (command.board >= 0)
            object.insert(QStringLiteral("board"), command.board + 1);
        break;
    case ScriptCommand::Kind::ReadTemperature:
        object.insert(QStringLiteral("command"), kRead);
        object.insert(QStringLiteral("what"), QStringLiteral("temperature"));
        if (command.sensorId >= 0)
            object.insert(QStringLiteral("id"), command.sensorId);
        break;
    case ScriptCommand::Kind::ReadAddress:
        object.insert(QStringLiteral("command"), kRead);
        object.insert(QStringLiteral("what"), QStringLiteral("address"));
        break;
    }
    return object;
}

// Example: {"command":"switch","channel":"Pump","action":"pulse","seconds":2.5} becomes
// "--switch=Pump=pulse:2.5".
bool ScriptCommandFromJson(const QJsonObject& object, ScriptCommand& command, QString& error) {
    // Rebuilt as arguments, so the window checks a command exactly as the command line does.
    const QString name = object.value(QStringLiteral("command")).toString();
    QStringList arguments = {QStringLiteral("relaypanel")};
    const auto number = [&object](const char* key) {
        const QJsonValue value = object.value(QLatin1String(key));
        // A missing or non-number value becomes empty text, which the option's own parser then
        // refuses; "--all-on=" fails as no board.
        return value.isDouble() ? QString::number(value.toDouble(), 'g', 9) : QString();
    };
    if (name == kSwitch) {
        QString action = object.value(QStringLiteral("action")).toString();
        if (object.contains(QStringLiteral("seconds")))
            action += QLatin1Char(':') + number("seconds");
        arguments << QStringLiteral("--switch=%1=%2")
                         .arg(object.value(QStringLiteral("channel")).toString(), action);
    } else if (name == kAllOn || name == kAllOff) {
        arguments << QStringLiteral("--%1=%2").arg(name, number("board"));
    } else if (name == kRead) {
        arguments
            << QStringLiteral("--read=%1").arg(object.value(QStringLiteral("what")).toString());
        // Added as the following argument, which TakeOptional picks up after "--read=relays" or
        // "--read=temperature".
        for (const char* key : {"board", "id"})
            if (object.contains(QLatin1String(key)))
                arguments << number(key);
    } else {
        error = QStringLiteral("unknown command '%1'").arg(name);
        return false;
    }
    ScriptRequest request;
    if (!ExtractScriptCommands(arguments, request, error))
        return false;
    // Exactly one command and nothing left but the program name; e.g. an id after "--read=address"
    // stays in `arguments` and is refused here.
    if (request.commands.size() != 1 || arguments.size() != 1) {
        error = QStringLiteral("malformed command %1").arg(arguments.join(QLatin1Char(' ')));
        return false;
    }
    command = request.commands.constFirst();
    return true;
}

// True for a name like "12" or "1:3", which a script would read as a channel number or BOARD:COIL.
bool NameReadsAsChannelNumber(const QString& name) {
    const QString trimmed = name.trimmed();
    return NumberForm().match(trimmed).hasMatch() || BoardCoilForm().match(trimmed).hasMatch();
}

QString ScriptLinkName(const LinkSettings& link) {
    // A serial port is named as is; LAN reads "LAN host:port", with the protocol only when it is
    // not the default one.
    if (link.port != kLan)
        return link.port;
    QString name = QStringLiteral("LAN %1:%2").arg(link.host, link.tcpPort);
    if (link.protocol != kDefaultLanProtocol)
        name += QLatin1Char(' ') + QLatin1String(LanProtocolText(link.protocol));
    return name;
}

// ---- Running.

ScriptRunner::ScriptRunner(PanelController& panel, QList<ScriptCommand> commands, QObject* parent)
    : QObject(parent), panel_(panel), commands_(std::move(commands)) {}

ScriptRunner::~ScriptRunner() = default;

// Runs the first command; each later one is queued from Report once the one before has reported.
void ScriptRunner::Start() {
    Next();
}

// One failure makes the whole run not ok; the result is emitted before the check for ending, so
// the last command's result is still heard.
void ScriptRunner::Report(ScriptResult result) {
    if (!result.ok)
        allOk_ = false;
    emit Result(result);
    // The panel is ending: it carries out nothing more, and the script stops here.
    if (panel_.Ending()) {
        allOk_ = false;
        // Moves past the remaining commands, so none of them runs.
        next_ = static_cast<int>(commands_.size());
        emit Finished(false);
        return;
    }
    // The next command is queued from here, within the finished exchange's report, so no
    // background work of the panel slips in between two commands of one script.
    Next();
}

// Each command reports either at once (an address check or an exception) or from its callback;
// both paths go through Report, which calls Next again, so commands run strictly one after
// another. With no commands left, Finished carries whether all were ok.
void ScriptRunner::Next() {
    if (next_ >= commands_.size()) {
        emit Finished(allOk_);
        return;
    }
    const ScriptCommand command = commands_.at(next_++);
    // The callbacks check it, so a runner deleted before the panel answers is not touched.
    const QPointer<ScriptRunner> self(this);
    const int b = command.board;
    const QString board = QStringLiteral("board %1").arg(b + 1);
    QJsonObject json;
    // The operator may have cleared the board's address since the command was resolved.
    if (QString why; b >= 0 && !CheckBoardAddress(panel_, b, why)) {
        if (command.kind == ScriptCommand::Kind::Switch)
            json = SwitchJson(panel_, command);
        Report(Judged(json, why, false, why));
        return;
    }
    // What a script switches is recorded as the script's doing, not the operator's.
    const PanelController::CauseScope scriptCause(panel_, Cause::Script);
    try {
        switch (command.kind) {
        case ScriptCommand::Kind::Switch:
            RunSwitch(command);
            return;
        case ScriptCommand::Kind::AllOn:
        case ScriptCommand::Kind::AllOff: {
            const bool on = command.kind == ScriptCommand::Kind::AllOn;
            json.insert(QStringLiteral("command"), on ? kAllOn : kAllOff);
            json.insert(QStringLiteral("board"), b + 1);
            // Captures copies of the json and words, as it runs after Next has returned.
            auto done = [self, json, board, on](const CommandResult& result) {
                if (!self)
                    return;
                const QString words = QStringLiteral("%1: all %2, ").arg(board, on ? "on" : "off");
                self->Report(Judged(json,
                                    words + (result.Ok() ? QStringLiteral("confirmed")
                                                         : "not confirmed: " + Why(result)),
                                    result.Ok(), Why(result)));
            };
            on ? panel_.AllOn(b, done) : panel_.AllOff(b, done);
            return;
        }
        case ScriptCommand::Kind::ReadRelays:
        case ScriptCommand::Kind::ReadInputs: {
            const bool relays = command.kind == ScriptCommand::Kind::ReadRelays;
            json.insert(QStringLiteral("command"), kRead);
            json.insert(QStringLiteral("what"), relays ? "relays" : "inputs");
            json.insert(QStringLiteral("board"), b + 1);
            const QString what =
                board + (relays ? QStringLiteral(" relays: ") : QStringLiteral(" inputs: "));
            // Mutable, so the captured json can take the bits before being reported.
            auto done = [self, json, what](const CommandResult& result) mutable {
                if (!self)
                    return;
                if (result.Ok())
                    json.insert(QStringLiteral("bits"), BitsArray(result.bits));
                self->Report(Judged(json,
                                    what + (result.Ok() ? BitsWords(result.bits) : Why(result)),
                                    result.Ok(), Why(result)));
            };
            relays ? panel_.ReadRelays(b, done) : panel_.ReadInputs(b, done);
            return;
        }
        case ScriptCommand::Kind::ReadTemperature: {
            json.insert(QStringLiteral("command"), kRead);
            json.insert(QStringLiteral("what"), QStringLiteral("temperature"));
            json.insert(QStringLiteral("id"), command.sensorId);
            const QString what = QStringLiteral("temperature sensor %1: ").arg(command.sensorId);
            // The sensor the script names, which need not be the one the panel's settings
            // name; through the panel's own queue all the same.
            panel_.ReadTemperatures(
                static_cast<std::uint8_t>(command.sensorId),
                [self, json, what](const CommandResult& result) mutable {
                    if (!self)
                        return;
                    if (!result.Ok()) {
                        self->Report(Judged(json, what + Why(result), false, Why(result)));
                        return;
                    }
                    const Temperatures& t = result.temperatures;
                    // Each value is null when the panel's rule says it is not shown, so a --json
                    // reader can tell a missing sensor from a reading.
                    json.insert(QStringLiteral("tint"),
                                Degrees(t.first, FirstTemperatureShown(ScaleHundredths(t.first))));
                    json.insert(
                        QStringLiteral("text"),
                        Degrees(t.second, SecondTemperatureShown(ScaleHundredths(t.second))));
                    const QString words =
                        QString::fromStdString(FirstTemperatureText(t.first, ".") + " " +
                                               SecondTemperatureText(t.second, "."));
                    self->Report(Judged(json, what + words, true, QString()));
                });
            return;
        }
        case ScriptCommand::Kind::ReadAddress:
            json.insert(QStringLiteral("command"), kRead);
            json.insert(QStringLiteral("what"), QStringLiteral("address"));
            panel_.ReadAddress([self, json](const CommandResult& result) mutable {
                if (!self)
                    return;
                if (result.Ok())
                    json.insert(QStringLiteral("address"), result.value);
                self->Report(Judged(json,
                                    QStringLiteral("device address: ") +
                                        (result.Ok() ? QString::number(result.value) : Why(result)),
                                    result.Ok(), Why(result)));
            });
            return;
        }
    } catch (const Exception& e) {
        // A board address the operator cleared since the command was resolved.
        if (command.kind == ScriptCommand::Kind::Switch)
            json = SwitchJson(panel_, command);
        Report(Judged(json, e.Message(), false, e.Message()));
    }
}

void ScriptRunner::RunSwitch(const ScriptCommand& command) {
    switch (command.action) {
    case ScriptCommand::Action::On:
        SwitchTo(command, true, QStringLiteral("on"));
        return;
    case ScriptCommand::Action::Off:
        SwitchTo(command, false, QStringLiteral("off"));
        return;
    case ScriptCommand::Action::Toggle: {
        // The board's own state decides, not what a picture last showed.
        const QPointer<ScriptRunner> self(this);
        const ChannelPlace place = PlaceOfChannel(command.n);
        // Reads the board's relays first and switches to the opposite of the coil's bit: a set bit
        // gives "toggled off".
        panel_.ReadRelays(place.board, [self, command, place](const CommandResult& read) {
            if (!self)
                return;
            if (!read.Ok()) {
                self->Report(Judged(SwitchJson(self->panel_, command),
                                    ChannelWords(self->panel_, command.n) +
                                        QStringLiteral(": toggle, its state could not be "
                                                       "read: ") +
                                        Why(read),
                                    false, Why(read)));
                return;
            }
            const bool on = !read.bits[place.coil];
            // Caught here as well, since this runs in the read's callback, outside the try in
            // Next.
            try {
                self->SwitchTo(command, on,
                               on ? QStringLiteral("toggled on") : QStringLiteral("toggled off"));
            } catch (const Exception& e) {
                self->Report(
                    Judged(SwitchJson(self->panel_, command), e.Message(), false, e.Message()));
            }
        });
        return;
    }
    case ScriptCommand::Action::Pulse:
        RunPulse(command);
        return;
    }
}

void ScriptRunner::SwitchTo(const ScriptCommand& command, bool on, const QString& what) {
    const QPointer<ScriptRunner> self(this);
    const int n = command.n;
    QJsonObject json = SwitchJson(panel_, command);
    // "state" is set only for a confirmed switch; the line says confirmed or gives the reason.
    panel_.SwitchChannel(n, on, [self, json, what, n, on](const CommandResult& result) mutable {
        if (!self)
            return;
        if (result.Ok()) {
            json.insert(QStringLiteral("state"), on ? "on" : "off");
        }
        self->Report(Judged(json,
                            ChannelWords(self->panel_, n) + QStringLiteral(": ") + what +
                                (result.Ok() ? QStringLiteral(", confirmed")
                                             : QStringLiteral(", not confirmed: ") + Why(result)),
                            result.Ok(), Why(result)));
    });
}

void ScriptRunner::RunPulse(const ScriptCommand& command) {
    const QPointer<ScriptRunner> self(this);
    // The panel's own pulse, on its clock: whatever ends the program sends its off first.
    panel_.Pulse(command.n, std::llround(command.seconds * kMillisecondsPerSecond),
                 [self, command](const PanelController::PulseOutcome& pulse) {
                     if (!self)
                         return;
                     self->Report(
                         PulseResult(self->panel_, command, pulse.on, pulse.off, pulse.cutShort));
                 });
}
