// The History window: the time line of events filtered by board, channel, kind and time range,
// the temperature chart, how long each relay was on, CSV export of what is shown, and the
// alert rules. It reads the store; it never writes events.
#pragma once

#include "history/alerts.h"
#include "history/history_store.h"

#include <QWidget>

#include <functional>

class QComboBox;
class QDateTimeEdit;
class QTableWidget;
class QTimer;
class QLineEdit;
class QCheckBox;
class QDoubleSpinBox;
class QSpinBox;
class QLabel;
class TemperatureChart;

// Rows the time line shows at most: the newest of a longer range, with a note.
inline constexpr int kMaxTimelineRows = 20000;

class HistoryWindow : public QWidget {
    Q_OBJECT
public:
    using Now = std::function<qint64()>;
    using SaveRules = std::function<void(const std::vector<AlertRule>&)>;
    HistoryWindow(HistoryStore& store, Alerts& alerts, SaveRules saveRules, Now now = {},
                  QWidget* parent = nullptr);
    ~HistoryWindow() override;

    enum class Range { LastHour, LastDay, LastWeek, Chosen };
    void SetRange(Range range);
    // A range of its own (the chart's zoom does this too).
    void SetChosenRange(qint64 sinceMs, qint64 untilMs);
    void SetBoardFilter(int b);   // -1 all
    void SetChannelFilter(int n); // -1 all
    void SetKindFilter(std::optional<EventKind> kind);
    // Reads the store again for what the filters say.
    void Refresh();
    // Soon, once: many events in a row cost one refresh.
    void RefreshSoon();

    const std::vector<HistoryEvent>& ShownEvents() const { return shown_; }
    QTableWidget* Timeline() const { return timeline_; }
    QTableWidget* OnTimes() const { return onTimes_; }
    TemperatureChart* Chart() const { return chart_; }
    // Writes what the time line shows as CSV; false with the reason when it cannot.
    bool ExportCsv(const QString& path, QString* error = nullptr) const;
    void AddRule(const AlertRule& rule);
    void RemoveRule(int row);

private:
    void BuildFilters();
    void BuildAlertsTab(QWidget* tab);
    void ShowRules();
    std::pair<qint64, qint64> Interval() const;
    void ChooseExportFile();

    HistoryStore& store_;
    Alerts& alerts_;
    SaveRules saveRules_;
    Now now_;
    Range range_ = Range::LastDay;
    qint64 chosenSince_ = 0;
    qint64 chosenUntil_ = 0;
    std::vector<HistoryEvent> shown_;

    QComboBox* rangeBox_ = nullptr;
    QDateTimeEdit* sinceEdit_ = nullptr;
    QDateTimeEdit* untilEdit_ = nullptr;
    QComboBox* boardBox_ = nullptr;
    QComboBox* channelBox_ = nullptr;
    QComboBox* kindBox_ = nullptr;
    QLabel* note_ = nullptr;
    QTableWidget* timeline_ = nullptr;
    QTableWidget* onTimes_ = nullptr;
    TemperatureChart* chart_ = nullptr;
    QTableWidget* rules_ = nullptr;
    QComboBox* ruleKind_ = nullptr;
    QSpinBox* ruleNumber_ = nullptr;
    QComboBox* ruleWhen_ = nullptr;
    QDoubleSpinBox* ruleLimit_ = nullptr;
    QLineEdit* ruleCommand_ = nullptr;
    QCheckBox* ruleShell_ = nullptr;
    QTimer* refreshTimer_ = nullptr;
    bool filling_ = false;
};
