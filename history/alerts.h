// Alerts: a rule per input (opened, closed, either) or per sensor value (above, below a limit),
// kept in the settings file's [Alerts] section. A rule fires once per change, never per poll:
// a desktop notification, and the rule's command with the event in its environment.
#pragma once

#include "history/history_event.h"

#include <QObject>
#include <QString>

#include <map>
#include <vector>

class TIniFile;

struct AlertRule {
    enum class When { Opened, Closed, Either, Above, Below };
    // Input rules watch input `channel` (0 to 15); temperature rules the sensor's value
    // `channel` (1 or 2).
    EventKind kind = EventKind::Input;
    int channel = 0;
    When when = When::Either;
    double limit = 0;
    // Run as a program and its arguments (quoted as a shell would read them, but no shell is
    // involved), or through /bin/sh -c when `shell` is set.
    QString command;
    bool shell = false;

    bool operator==(const AlertRule&) const = default;
};

// "input 3 opened", "temperature 1 above 30.5": the rule's condition as the file keeps it.
QString AlertConditionText(const AlertRule& rule);
std::optional<AlertRule> ParseAlertCondition(const QString& text);

std::vector<AlertRule> LoadAlertRules(const TIniFile& ini);
void SaveAlertRules(TIniFile& ini, const std::vector<AlertRule>& rules);

class Alerts : public QObject {
    Q_OBJECT
public:
    explicit Alerts(QObject* parent = nullptr);

    void SetRules(std::vector<AlertRule> rules);
    const std::vector<AlertRule>& Rules() const { return rules_; }
    // Whether fired alerts reach the desktop's notifications (off in tests).
    void SetNotify(bool notify) { notify_ = notify; }

    // An event as it is recorded: fires the rules whose condition it newly meets.
    void Take(const HistoryEvent& event);

signals:
    // A rule fired: what it said, and whether its command could be started.
    void Fired(const AlertRule& rule, const HistoryEvent& event, const QString& text);
    void CommandFailed(const QString& text);

private:
    void Fire(const AlertRule& rule, const HistoryEvent& event, const QString& value);

    std::vector<AlertRule> rules_;
    // Each input's last state (an input first seen fires nothing: that is no change).
    std::map<int, bool> inputs_;
    // Whether each temperature rule's condition held at the last reading.
    std::vector<bool> met_;
    bool notify_ = true;
};
