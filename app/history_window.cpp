// The History window's controls, its queries of the store, and its export.
#include "app/history_window.h"

#include "app/temperature_chart.h"
#include "panel/panel_data.h"
#include "vcl/textfile.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QSpinBox>
#include <QSplitter>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// One hour in milliseconds; Interval derives the other spans from it, so a day is 24 * 3,600,000 =
// 86,400,000 ms.
constexpr qint64 kHourMs = 3600 * 1000;
// RefreshSoon waits this long before refreshing, so every event in that window shares one store
// query.
constexpr int kRefreshDelayMs = 300;
// These fill kindBox_ after "All kinds". Refresh and SetKindFilter take item i + 1 as EventKind
// value i, so the labels only match while this order follows the enum's.
const char* const kKinds[] = {"relay", "input", "temperature", "link", "failure"};

// Each table cell is made read-only. setItem hands ownership of the item to the table, so the
// table frees it when rows are replaced.
QTableWidgetItem* Cell(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

} // namespace

HistoryWindow::HistoryWindow(HistoryStore& store, Alerts& alerts, SaveRules saveRules, Now now,
                             QWidget* parent)
    : QWidget(parent, Qt::Window), store_(store), alerts_(alerts), saveRules_(std::move(saveRules)),
      now_(std::move(now)) {
    // An empty Now would throw std::bad_function_call the first time Interval calls it, so the
    // wall clock is used instead.
    if (!now_)
        now_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    setObjectName(QStringLiteral("HistoryWindow"));
    setWindowTitle(QStringLiteral("relaypanel - history"));
    resize(900, 560);
    // A single-shot timer that RefreshSoon starts only when it is idle, so many events arriving
    // within kRefreshDelayMs lead to one Refresh.
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setSingleShot(true);
    connect(refreshTimer_, &QTimer::timeout, this, &HistoryWindow::Refresh);

    auto* layout = new QVBoxLayout(this);
    // This must come before the loop below, which adds rangeBox_ and the other filter pointers to
    // the layout and would otherwise add null widgets.
    BuildFilters();
    auto* filters = new QHBoxLayout;
    for (QWidget* w : std::initializer_list<QWidget*>{rangeBox_, sinceEdit_, untilEdit_, boardBox_,
                                                      channelBox_, kindBox_})
        filters->addWidget(w);
    auto* exportButton = new QPushButton(QStringLiteral("Export CSV..."), this);
    exportButton->setObjectName(QStringLiteral("HistoryExport"));
    exportButton->setToolTip(QStringLiteral("Save the events shown as a CSV file"));
    connect(exportButton, &QPushButton::clicked, this, &HistoryWindow::ChooseExportFile);
    filters->addStretch();
    filters->addWidget(exportButton);
    layout->addLayout(filters);

    auto* tabs = new QTabWidget(this);
    tabs->setObjectName(QStringLiteral("HistoryTabs"));
    auto* events = new QSplitter(tabs);
    // Refresh fills these six columns in this order, at indexes 0 to 5.
    timeline_ = new QTableWidget(0, 6, events);
    timeline_->setObjectName(QStringLiteral("HistoryTimeline"));
    timeline_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Kind"),
                                          QStringLiteral("Cause"), QStringLiteral("Board"),
                                          QStringLiteral("Channel"), QStringLiteral("What")});
    timeline_->horizontalHeader()->setStretchLastSection(true);
    timeline_->verticalHeader()->setVisible(false);
    timeline_->setSelectionBehavior(QAbstractItemView::SelectRows);
    onTimes_ = new QTableWidget(0, 2, events);
    onTimes_->setObjectName(QStringLiteral("HistoryOnTimes"));
    onTimes_->setHorizontalHeaderLabels({QStringLiteral("Relay"), QStringLiteral("On for")});
    onTimes_->horizontalHeader()->setStretchLastSection(true);
    onTimes_->verticalHeader()->setVisible(false);
    events->addWidget(timeline_);
    events->addWidget(onTimes_);
    // With a 3:1 stretch, the time line takes three quarters of any extra width and the on-times
    // table one quarter.
    events->setStretchFactor(0, 3);
    events->setStretchFactor(1, 1);
    tabs->addTab(events, QStringLiteral("Events"));
    chart_ = new TemperatureChart(tabs);
    chart_->setObjectName(QStringLiteral("HistoryChart"));
    chart_->setToolTip(QStringLiteral("Turn the wheel to zoom in or out around the pointer"));
    // A wheel zoom on the chart arrives as an explicit range, which switches the window to
    // Range::Chosen and refreshes.
    connect(chart_, &TemperatureChart::RangeAsked, this, &HistoryWindow::SetChosenRange);
    tabs->addTab(chart_, QStringLiteral("Temperature"));
    auto* alertsTab = new QWidget(tabs);
    BuildAlertsTab(alertsTab);
    tabs->addTab(alertsTab, QStringLiteral("Alerts"));
    layout->addWidget(tabs);
    note_ = new QLabel(this);
    note_->setObjectName(QStringLiteral("HistoryNote"));
    layout->addWidget(note_);
    // ShowRules fills the rules table from alerts_. Refresh comes last because it reads every
    // filter box, both tables and the chart, and all of them exist only from here on.
    ShowRules();
    Refresh();
}

HistoryWindow::~HistoryWindow() = default;

void HistoryWindow::BuildFilters() {
    rangeBox_ = new QComboBox(this);
    rangeBox_->setObjectName(QStringLiteral("HistoryRange"));
    rangeBox_->addItems({QStringLiteral("Last hour"), QStringLiteral("Last day"),
                         QStringLiteral("Last week"), QStringLiteral("Chosen range")});
    // range_ starts as LastDay, so index 1 is selected. The items are in the same order as the
    // Range enum, which the casts both ways depend on.
    rangeBox_->setCurrentIndex(static_cast<int>(range_));
    // Refresh sets this index itself while filling_ is true. Without the guard, that change would
    // call SetRange, which calls Refresh again.
    connect(rangeBox_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!filling_)
            SetRange(static_cast<Range>(index));
    });
    const auto makeEdit = [this](const char* name) {
        auto* edit = new QDateTimeEdit(this);
        edit->setObjectName(QLatin1String(name));
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        edit->setCalendarPopup(true);
        // Refresh writes both edits one after the other. The guard skips those writes, and
        // SetChosenRange ignores any moment where since is not before until.
        connect(edit, &QDateTimeEdit::dateTimeChanged, this, [this] {
            if (filling_)
                return;
            SetChosenRange(sinceEdit_->dateTime().toMSecsSinceEpoch(),
                           untilEdit_->dateTime().toMSecsSinceEpoch());
        });
        return edit;
    };
    sinceEdit_ = makeEdit("HistorySince");
    untilEdit_ = makeEdit("HistoryUntil");
    boardBox_ = new QComboBox(this);
    boardBox_->setObjectName(QStringLiteral("HistoryBoard"));
    boardBox_->addItem(QStringLiteral("All boards"));
    // Index 0 means all boards and index b + 1 means board b, so Refresh subtracts one and gets -1
    // for "all". Boards are labelled from 1, while channels below are labelled from 0.
    for (int b = 0; b < kBoards; ++b)
        boardBox_->addItem(QStringLiteral("Board %1").arg(b + 1));
    channelBox_ = new QComboBox(this);
    channelBox_->setObjectName(QStringLiteral("HistoryChannel"));
    channelBox_->addItem(QStringLiteral("All channels"));
    for (int n = 0; n < kChannels; ++n)
        channelBox_->addItem(QStringLiteral("Channel %1").arg(n));
    kindBox_ = new QComboBox(this);
    kindBox_->setObjectName(QStringLiteral("HistoryKind"));
    kindBox_->addItem(QStringLiteral("All kinds"));
    for (const char* kind : kKinds)
        kindBox_->addItem(QLatin1String(kind));
    // A change in any of the three boxes re-queries the store for the same time interval. Changes
    // made programmatically while filling_ is set do not trigger this.
    for (QComboBox* box : {boardBox_, channelBox_, kindBox_})
        connect(box, &QComboBox::currentIndexChanged, this, [this] {
            if (!filling_)
                Refresh();
        });
}

void HistoryWindow::BuildAlertsTab(QWidget* tab) {
    auto* layout = new QVBoxLayout(tab);
    rules_ = new QTableWidget(0, 3, tab);
    rules_->setObjectName(QStringLiteral("AlertRules"));
    rules_->setHorizontalHeaderLabels(
        {QStringLiteral("When"), QStringLiteral("Command"), QStringLiteral("Shell")});
    rules_->horizontalHeader()->setStretchLastSection(false);
    rules_->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    rules_->verticalHeader()->setVisible(false);
    rules_->setSelectionBehavior(QAbstractItemView::SelectRows);
    layout->addWidget(rules_);
    auto* row = new QHBoxLayout;
    ruleKind_ = new QComboBox(tab);
    ruleKind_->setObjectName(QStringLiteral("AlertKind"));
    ruleKind_->addItems({QStringLiteral("input"), QStringLiteral("temperature")});
    ruleNumber_ = new QSpinBox(tab);
    ruleNumber_->setObjectName(QStringLiteral("AlertNumber"));
    ruleNumber_->setRange(0, kChannels - 1);
    ruleWhen_ = new QComboBox(tab);
    ruleWhen_->setObjectName(QStringLiteral("AlertWhen"));
    ruleLimit_ = new QDoubleSpinBox(tab);
    ruleLimit_->setObjectName(QStringLiteral("AlertLimit"));
    ruleLimit_->setRange(-300, 300);
    ruleLimit_->setDecimals(2);
    ruleCommand_ = new QLineEdit(tab);
    ruleCommand_->setObjectName(QStringLiteral("AlertCommand"));
    ruleCommand_->setPlaceholderText(QStringLiteral("command to run (optional)"));
    ruleShell_ = new QCheckBox(QStringLiteral("through a shell"), tab);
    ruleShell_->setObjectName(QStringLiteral("AlertShell"));
    // For an input rule the conditions are opened, closed or either, the number ranges over every
    // channel, and the limit is disabled. For a temperature rule the conditions are above or below
    // and the number is 1 or 2.
    const auto kindChanged = [this] {
        const bool input = ruleKind_->currentIndex() == 0;
        ruleWhen_->clear();
        ruleWhen_->addItems(input ? QStringList{"opened", "closed", "either"}
                                  : QStringList{"above", "below"});
        ruleNumber_->setRange(input ? 0 : 1, input ? kChannels - 1 : 2);
        ruleLimit_->setEnabled(!input);
    };
    // This runs once now so that ruleWhen_ has items and ruleNumber_ has its range before the
    // first Add.
    kindChanged();
    connect(ruleKind_, &QComboBox::currentIndexChanged, this, kindChanged);
    auto* add = new QPushButton(QStringLiteral("Add"), tab);
    add->setObjectName(QStringLiteral("AlertAdd"));
    connect(add, &QPushButton::clicked, this, [this] {
        // The rule is written out as condition text and then parsed. For example, sensor 1,
        // "above" and 30.5 give "temperature 1 above 30.5". If parsing fails, no rule is added.
        const QString text = ruleKind_->currentIndex() == 0 ? QStringLiteral("input %1 %2")
                                                                  .arg(ruleNumber_->value())
                                                                  .arg(ruleWhen_->currentText())
                                                            : QStringLiteral("temperature %1 %2 %3")
                                                                  .arg(ruleNumber_->value())
                                                                  .arg(ruleWhen_->currentText())
                                                                  .arg(ruleLimit_->value());
        std::optional<AlertRule> rule = ParseAlertCondition(text);
        if (!rule)
            return;
        // The command is optional, so an empty text after trimming is kept as is.
        rule->command = ruleCommand_->text().trimmed();
        rule->shell = ruleShell_->isChecked();
        AddRule(*rule);
    });
    auto* remove = new QPushButton(QStringLiteral("Remove"), tab);
    remove->setObjectName(QStringLiteral("AlertRemove"));
    // currentRow is -1 when no row is selected; RemoveRule ignores that value.
    connect(remove, &QPushButton::clicked, this, [this] { RemoveRule(rules_->currentRow()); });
    for (QWidget* w : std::initializer_list<QWidget*>{ruleKind_, ruleNumber_, ruleWhen_, ruleLimit_,
                                                      ruleCommand_, ruleShell_, add, remove})
        row->addWidget(w);
    layout->addLayout(row);
}

void HistoryWindow::ShowRules() {
    const std::vector<AlertRule>& rules = alerts_.Rules();
    // The table is rebuilt from alerts_ every time, so its row i always matches rule i, which is
    // the index RemoveRule expects.
    rules_->setRowCount(static_cast<int>(rules.size()));
    for (int i = 0; i < static_cast<int>(rules.size()); ++i) {
        const AlertRule& rule = rules[static_cast<std::size_t>(i)];
        rules_->setItem(i, 0, Cell(AlertConditionText(rule)));
        rules_->setItem(i, 1, Cell(rule.command));
        rules_->setItem(i, 2, Cell(rule.shell ? QStringLiteral("yes") : QString()));
    }
}

void HistoryWindow::AddRule(const AlertRule& rule) {
    // The steps are: copy the rules, append the new one, hand the whole list to Alerts, store it
    // through saveRules_ if one was given, then redraw the table from Alerts.
    std::vector<AlertRule> rules = alerts_.Rules();
    rules.push_back(rule);
    alerts_.SetRules(rules);
    if (saveRules_)
        saveRules_(rules);
    ShowRules();
}

void HistoryWindow::RemoveRule(int row) {
    std::vector<AlertRule> rules = alerts_.Rules();
    // Both -1 (no selection) and rows beyond the list leave the rules unchanged and skip saving.
    if (row < 0 || row >= static_cast<int>(rules.size()))
        return;
    rules.erase(rules.begin() + row);
    alerts_.SetRules(rules);
    if (saveRules_)
        saveRules_(rules);
    ShowRules();
}

// This runs when an entry is picked in rangeBox_. The Refresh at the end re-reads the store and
// writes the new interval back into the date edits.
void HistoryWindow::SetRange(Range range) {
    range_ = range;
    if (range == Range::Chosen && chosenUntil_ <= chosenSince_) {
        const auto [since, until] = Interval();
        chosenSince_ = since;
        chosenUntil_ = until;
    }
    Refresh();
}

// Empty or reversed intervals are ignored: since 1000 with until 1000 changes nothing and does not
// refresh.
void HistoryWindow::SetChosenRange(qint64 sinceMs, qint64 untilMs) {
    if (untilMs <= sinceMs)
        return;
    chosenSince_ = sinceMs;
    chosenUntil_ = untilMs;
    range_ = Range::Chosen;
    Refresh();
}

void HistoryWindow::SetBoardFilter(int b) {
    // b = -1 selects index 0, "All boards". The index change triggers Refresh through the box's
    // signal; if the index does not change, no refresh happens.
    boardBox_->setCurrentIndex(b + 1);
}

void HistoryWindow::SetChannelFilter(int n) {
    channelBox_->setCurrentIndex(n + 1);
}

void HistoryWindow::SetKindFilter(std::optional<EventKind> kind) {
    // nullopt selects "All kinds" at index 0; any other kind is one place after its enum value.
    kindBox_->setCurrentIndex(kind ? static_cast<int>(*kind) + 1 : 0);
}

// The fixed ranges always end at the current time. For example, with now = 10,000,000, LastHour
// gives {6,400,000, 10,000,000}. Chosen returns the stored bounds unchanged.
std::pair<qint64, qint64> HistoryWindow::Interval() const {
    const qint64 now = now_();
    switch (range_) {
    case Range::LastHour:
        return {now - kHourMs, now};
    case Range::LastDay:
        return {now - 24 * kHourMs, now};
    case Range::LastWeek:
        return {now - 7 * 24 * kHourMs, now};
    case Range::Chosen:
        break;
    }
    return {chosenSince_, chosenUntil_};
}

void HistoryWindow::RefreshSoon() {
    // A chosen range in the past does not move with new events.
    if (range_ == Range::Chosen || !isVisible() || refreshTimer_->isActive())
        return;
    refreshTimer_->start(kRefreshDelayMs);
}

void HistoryWindow::Refresh() {
    const auto [since, until] = Interval();
    // filling_ stays true while the range box and edits are set from the code, so their change
    // signals do not call SetRange or SetChosenRange again.
    filling_ = true;
    rangeBox_->setCurrentIndex(static_cast<int>(range_));
    sinceEdit_->setDateTime(QDateTime::fromMSecsSinceEpoch(since));
    untilEdit_->setDateTime(QDateTime::fromMSecsSinceEpoch(until));
    sinceEdit_->setEnabled(range_ == Range::Chosen);
    untilEdit_->setEnabled(range_ == Range::Chosen);
    filling_ = false;

    HistoryFilter filter;
    filter.sinceMs = since;
    filter.untilMs = until;
    // Both board and channel filters use -1 for "all", which is what index 0 minus one gives.
    filter.board = boardBox_->currentIndex() - 1;
    filter.channel = channelBox_->currentIndex() - 1;
    if (kindBox_->currentIndex() > 0)
        filter.kind = static_cast<EventKind>(kindBox_->currentIndex() - 1);
    // The truncation below and the reversed loop treat the query result as oldest first.
    shown_ = store_.Query(filter);
    QString note;
    if (shown_.size() > static_cast<std::size_t>(kMaxTimelineRows)) {
        note = QStringLiteral("%1 events in this range; the newest %2 are shown.")
                   .arg(shown_.size())
                   .arg(kMaxTimelineRows);
        // For example, 25,000 events give a note, and the first 5,000 are erased so the newest
        // 20,000 remain. Export writes shown_, so it writes this truncated set.
        shown_.erase(shown_.begin(), shown_.end() - kMaxTimelineRows);
    }
    // Updates are turned off while up to kMaxTimelineRows rows are filled, so the table repaints
    // once instead of after every item.
    timeline_->setUpdatesEnabled(false);
    timeline_->setRowCount(static_cast<int>(shown_.size()));
    // Newest first: what just happened is at the top.
    for (int row = 0; row < static_cast<int>(shown_.size()); ++row) {
        // Row 0 takes the last element, so the table reads from newest to oldest.
        const HistoryEvent& event = shown_[shown_.size() - 1 - static_cast<std::size_t>(row)];
        timeline_->setItem(row, 0, Cell(EventTimeText(event.timeMs)));
        timeline_->setItem(row, 1, Cell(KindName(event.kind)));
        timeline_->setItem(row, 2, Cell(event.cause ? CauseName(*event.cause) : QString()));
        // Boards are shown counting from 1. A negative board or channel leaves the cell blank.
        timeline_->setItem(row, 3,
                           Cell(event.board >= 0 ? QString::number(event.board + 1) : QString()));
        timeline_->setItem(row, 4,
                           Cell(event.channel >= 0 ? QString::number(event.channel) : QString()));
        timeline_->setItem(row, 5, Cell(EventText(event)));
    }
    timeline_->setUpdatesEnabled(true);

    // How long each relay was on: from every relay event in the range, whatever the kind shown.
    HistoryFilter relays = filter;
    // This filter keeps the same time, board and channel but forces the relay kind, so the
    // on-times do not depend on the kind chosen in kindBox_.
    relays.kind = EventKind::Relay;
    const std::vector<HistoryEvent> relayEvents = store_.Query(relays);
    const std::vector<qint64> onTimes =
        RelayOnTimes(relayEvents, store_.RelayStatesBefore(since, kChannels), since, until);
    // Only channels that pass the board filter (through PlaceOfChannel) and the channel filter get
    // a row.
    std::vector<int> listed;
    for (int n = 0; n < kChannels; ++n)
        if ((filter.board < 0 || PlaceOfChannel(n).board == filter.board) &&
            (filter.channel < 0 || filter.channel == n))
            listed.push_back(n);
    onTimes_->setRowCount(static_cast<int>(listed.size()));
    for (int row = 0; row < static_cast<int>(listed.size()); ++row) {
        const int n = listed[static_cast<std::size_t>(row)];
        QString name;
        // The label comes from the newest relay event for that channel, found by searching from
        // the end. If the channel has no such event, only its number is shown.
        for (auto it = relayEvents.rbegin(); it != relayEvents.rend() && name.isEmpty(); ++it)
            if (it->channel == n)
                name = it->text;
        onTimes_->setItem(row, 0,
                          Cell(name.isEmpty() ? QStringLiteral("%1").arg(n)
                                              : QStringLiteral("%1 %2").arg(n).arg(name)));
        onTimes_->setItem(row, 1, Cell(DurationText(onTimes[static_cast<std::size_t>(n)])));
    }

    chart_->SetData(store_.Temperatures(since, until), since, until);
    // A pause reason from the store is added to any truncation note, with a space between them.
    if (!store_.PausedWhy().isEmpty())
        note += (note.isEmpty() ? QString() : QStringLiteral(" ")) +
                QStringLiteral("History paused: %1").arg(store_.PausedWhy());
    note_->setText(note);
}

bool HistoryWindow::ExportCsv(const QString& path, QString* error) const {
    // QSaveFile writes to a temporary file and replaces the target only on commit, so a failed
    // export leaves an existing file as it was.
    QSaveFile file(path);
    const QByteArray bytes = EventsCsv(shown_).toUtf8();
    // A failed open, a short write or a failed commit all end here, with the file's error string
    // as the reason.
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return true;
    if (error)
        *error = file.errorString();
    return false;
}

void HistoryWindow::ChooseExportFile() {
    // Not modal and no loop of its own: the panel goes on while a name is chosen.
    auto* dialog = new QFileDialog(this, QStringLiteral("Export the events shown"));
    dialog->setObjectName(QStringLiteral("HistoryExportDialog"));
    // WA_DeleteOnClose frees the dialog once it closes, whether it was accepted or cancelled.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setNameFilter(QStringLiteral("CSV files (*.csv)"));
    dialog->setDefaultSuffix(QStringLiteral("csv"));
    dialog->selectFile(QStringLiteral("relaypanel-history.csv"));
    // fileSelected fires only when a name is accepted. The note stays until the next Refresh
    // replaces it.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString& path) {
        QString error;
        note_->setText(ExportCsv(path, &error)
                           ? QStringLiteral("%1 events written to %2").arg(shown_.size()).arg(path)
                           : QStringLiteral("Cannot write %1: %2").arg(path, error));
    });
    // open() returns at once; the chosen path arrives later through fileSelected.
    dialog->open();
}
