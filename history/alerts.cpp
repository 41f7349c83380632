// Alert rules: how the settings file keeps them, when they fire, and what firing does.
#include "history/alerts.h"

#include "vcl/inifile.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QLocale>
#include <QProcess>
#include <QVariantMap>

namespace {

const QString kSection = QStringLiteral("Alerts");
constexpr int kMaxRules = 64;

// WhenName and ParseAlertCondition both use this table, so the words written to the file are the
// ones read back.
const std::pair<AlertRule::When, const char*> kWhenNames[] = {
    {AlertRule::When::Opened, "opened"}, {AlertRule::When::Closed, "closed"},
    {AlertRule::When::Either, "either"}, {AlertRule::When::Above, "above"},
    {AlertRule::When::Below, "below"},
};

// An unlisted value gives an empty string.
QString WhenName(AlertRule::When when) {
    for (const auto& [w, name] : kWhenNames)
        if (w == when)
            return QString::fromLatin1(name);
    return QString();
}

} // namespace

// A temperature rule on channel 1, Above, limit 30.5 gives "temperature 1 above 30.5". Any kind
// other than Temperature is written as an input rule.
QString AlertConditionText(const AlertRule& rule) {
    if (rule.kind == EventKind::Temperature)
        return QStringLiteral("temperature %1 %2 %3")
            .arg(rule.channel)
            .arg(WhenName(rule.when))
            .arg(rule.limit);
    return QStringLiteral("input %1 %2").arg(rule.channel).arg(WhenName(rule.when));
}

// simplified collapses runs of whitespace first, so "  input  3   opened " parses. An empty text
// yields a single empty word and is rejected. After the channel and the word are checked, the kind
// decides the rest. An input rule needs exactly three words, a non-threshold word and a channel
// from 0 to 15. A temperature rule needs exactly four words, above or below, channel 1 or 2, and a
// numeric limit. Anything else is nullopt.
std::optional<AlertRule> ParseAlertCondition(const QString& text) {
    const QStringList words = text.simplified().split(QLatin1Char(' '));
    if (words.size() < 3)
        return std::nullopt;
    AlertRule rule;
    bool ok = false;
    rule.channel = words[1].toInt(&ok);
    if (!ok)
        return std::nullopt;
    bool known = false;
    // The loop does not stop at a match. The names are distinct, so at most one of them matches.
    for (const auto& [when, name] : kWhenNames)
        if (words[2] == QLatin1String(name)) {
            rule.when = when;
            known = true;
        }
    if (!known)
        return std::nullopt;
    const bool threshold =
        rule.when == AlertRule::When::Above || rule.when == AlertRule::When::Below;
    if (words[0] == QLatin1String("input") && words.size() == 3 && !threshold &&
        rule.channel >= 0 && rule.channel < 16) {
        rule.kind = EventKind::Input;
        return rule;
    }
    if (words[0] == QLatin1String("temperature") && words.size() == 4 && threshold &&
        (rule.channel == 1 || rule.channel == 2)) {
        rule.kind = EventKind::Temperature;
        rule.limit = words[3].toDouble(&ok);
        return ok ? std::optional<AlertRule>(rule) : std::nullopt;
    }
    return std::nullopt;
}

// Keys Rule1 to Rule64 are all scanned, and a gap does not end the scan. If Rule1 and Rule3 are
// readable and Rule2 is not, two rules result. The shell flag is on only when its value is exactly
// "1".
std::vector<AlertRule> LoadAlertRules(const TIniFile& ini) {
    std::vector<AlertRule> rules;
    // One rule a key: a rule the program cannot read is skipped, the others stand.
    for (int i = 1; i <= kMaxRules; ++i) {
        const QString key = QStringLiteral("Rule%1").arg(i);
        std::optional<AlertRule> rule = ParseAlertCondition(ini.ReadString(kSection, key, {}));
        if (!rule)
            continue;
        rule->command = ini.ReadString(kSection, key + QStringLiteral("Command"), {});
        rule->shell = ini.ReadString(kSection, key + QStringLiteral("Shell"), {}) == "1";
        rules.push_back(*rule);
    }
    return rules;
}

// Rule i is written to key Rule i, and only the first kMaxRules rules are written. A key past the
// rule count that already exists in the file is overwritten with an empty condition, which
// LoadAlertRules skips. Keys never written stay absent.
void SaveAlertRules(TIniFile& ini, const std::vector<AlertRule>& rules) {
    for (int i = 1; i <= kMaxRules; ++i) {
        const QString key = QStringLiteral("Rule%1").arg(i);
        const bool used = i <= static_cast<int>(rules.size());
        if (!used && !ini.ValueExists(kSection, key))
            continue;
        const AlertRule* rule = used ? &rules[static_cast<std::size_t>(i - 1)] : nullptr;
        ini.WriteString(kSection, key, rule ? AlertConditionText(*rule) : QString());
        ini.WriteString(kSection, key + QStringLiteral("Command"),
                        rule ? rule->command : QString());
        ini.WriteString(kSection, key + QStringLiteral("Shell"),
                        rule && rule->shell ? QStringLiteral("1") : QStringLiteral("0"));
    }
}

Alerts::Alerts(QObject* parent) : QObject(parent) {}

// met_ starts false for every rule, so a sensor already past a limit fires on the first reading
// after new rules are set.
void Alerts::SetRules(std::vector<AlertRule> rules) {
    rules_ = std::move(rules);
    met_.assign(rules_.size(), false);
}

// For an input, a nonzero value means closed. The new state is stored even when nothing fires, and
// a change counts only when the input was seen before with the other state. Either matches both
// directions. Closed matches a close, and Opened matches when (Opened == Closed), which is false,
// equals closed, which means an open.
void Alerts::Take(const HistoryEvent& event) {
    if (event.kind == EventKind::Input) {
        const auto last = inputs_.find(event.channel);
        const bool closed = event.value != 0;
        const bool changed = last != inputs_.end() && last->second != closed;
        inputs_[event.channel] = closed;
        if (!changed)
            return;
        for (const AlertRule& rule : rules_)
            if (rule.kind == EventKind::Input && rule.channel == event.channel &&
                (rule.when == AlertRule::When::Either ||
                 (rule.when == AlertRule::When::Closed) == closed))
                Fire(rule, event, closed ? QStringLiteral("closed") : QStringLiteral("opened"));
        return;
    }
    // Events that are neither input nor temperature are ignored.
    if (event.kind != EventKind::Temperature)
        return;
    // Channel 2 reads value2 and the others read value. Above means strictly greater and Below
    // strictly less. With Above 30 and readings 29, 31, 32, 29, 31, the rule fires at the first
    // 31, not at 32, and again at the last 31.
    for (std::size_t i = 0; i < rules_.size(); ++i) {
        const AlertRule& rule = rules_[i];
        if (rule.kind != EventKind::Temperature)
            continue;
        const double value = rule.channel == 2 ? event.value2 : event.value;
        const bool met =
            rule.when == AlertRule::When::Above ? value > rule.limit : value < rule.limit;
        // Once as the value passes the limit; again only after it came back.
        if (met && !met_[i])
            Fire(rule, event, QString::number(value, 'f', 2));
        met_[i] = met;
    }
}

// value is "opened" or "closed" for an input, or the reading with two decimals. eventName becomes,
// for example, "input-closed" or "temperature-above". The event's text is shown in parentheses
// only when it is not blank.
void Alerts::Fire(const AlertRule& rule, const HistoryEvent& event, const QString& value) {
    const QString eventName = rule.kind == EventKind::Input
                                  ? QStringLiteral("input-") + value
                                  : QStringLiteral("temperature-") + WhenName(rule.when);
    const QString name =
        event.text.trimmed().isEmpty() ? QString() : QStringLiteral(" (%1)").arg(event.text);
    const QString text = rule.kind == EventKind::Input
                             ? QStringLiteral("input %1%2 %3").arg(rule.channel).arg(name, value)
                             : QStringLiteral("temperature %1 is %2 \u00B0C, %3 %4")
                                   .arg(rule.channel)
                                   .arg(value, WhenName(rule.when), QString::number(rule.limit));
    if (notify_) {
        // The desktop's notification service, when one runs; without one the call just fails,
        // unheard, and nothing waits for it.
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            QDBusMessage notify = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            notify << QStringLiteral("relaypanel") << 0u << QStringLiteral("relaypanel")
                   << QStringLiteral("relaypanel alert") << text << QStringList() << QVariantMap()
                   << -1;
            // NoBlock sends the call without waiting for a reply.
            bus.call(notify, QDBus::NoBlock);
        }
    }
    // A blank command starts nothing, but the alert still goes out through the notification and
    // Fired.
    if (!rule.command.trimmed().isEmpty()) {
        QProcess process;
        if (rule.shell) {
            process.setProgram(QStringLiteral("/bin/sh"));
            process.setArguments({QStringLiteral("-c"), rule.command});
        } else {
            // splitCommand honours shell-style quoting: the first word is the program and the rest
            // are its arguments.
            QStringList words = QProcess::splitCommand(rule.command);
            process.setProgram(words.takeFirst());
            process.setArguments(words);
        }
        // The command inherits this process's environment, plus the event name, the channel and
        // the value.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RELAYPANEL_EVENT"), eventName);
        environment.insert(QStringLiteral("RELAYPANEL_CHANNEL"), QString::number(rule.channel));
        environment.insert(QStringLiteral("RELAYPANEL_VALUE"), value);
        process.setProcessEnvironment(environment);
        // Detached: a slow or hanging command never holds the window, and leaves no zombie.
        if (!process.startDetached())
            emit CommandFailed(QStringLiteral("alert command '%1' could not be started: %2")
                                   .arg(rule.command, process.errorString()));
    }
    // Fired is emitted whether or not the command started; on a failed start it comes after
    // CommandFailed.
    emit Fired(rule, event, text);
}
