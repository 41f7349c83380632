// The form's part of the history: the History button and Ctrl+H, the sensor's poll box, and
// the store kept beside the settings file.
#include "app/unit1.h"

#include "app/history_keeper.h"
#include "app/history_window.h"
#include "vcl/inifile.h"

#include <QLocale>
#include <QShortcut>

// Adds the sensor's poll box and the History button to GroupBox3, and Ctrl+H as a second way to
// press the button.
void TForm1::CreateHistoryControls() {
    // Below the sensor's id, where the temperature panel has room.
    TempPollCheck = new TCheckBox(GroupBox3);
    TempPollCheck->SetBounds(232, 96, 60, 17);
    TempPollCheck->setText(QStringLiteral("poll"));
    TempPollCheck->setObjectName(QStringLiteral("TempPollCheck"));
    TempPollCheck->setToolTip(QStringLiteral(
        "Read the sensor continuously at the boards' poll period (right-click a board's poll "
        "box to change it), so its history has values"));
    TempPollCheck->OnClick = [this](TControl*) {
        // The form's link fields are taken first, so polling starts on the link the form shows.
        TakeLinkSettings();
        panel_->SetTemperaturePolling(TempPollCheck->Checked());
    };
    HistoryButton = new TButton(GroupBox3);
    HistoryButton->SetBounds(192, 124, 113, 25);
    HistoryButton->setText(QStringLiteral("History"));
    HistoryButton->setObjectName(QStringLiteral("HistoryButton"));
    HistoryButton->setToolTip(
        QStringLiteral("What happened: events, the temperature chart and alerts (Ctrl+H)"));
    HistoryButton->OnClick = std::bind_front(&TForm1::HistoryButtonClick, this);
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_H), this);
    // The shortcut passes the button as the sender, so it takes the same path as a click.
    connect(shortcut, &QShortcut::activated, this, [this] { HistoryButtonClick(HistoryButton); });
    // A polled reading is shown as a read one is.
    connect(panel_.get(), &PanelController::TemperaturesRead, this,
            [this](int first, int second, Cause cause) {
                // Only readings caused by the poll update these labels.
                if (cause != Cause::Poll)
                    return;
                // Uses the locale's decimal mark in the text. The raw values are read as signed
                // 16-bit numbers, so 65535 becomes -1.
                const std::string separator = QLocale().decimalPoint().toStdString();
                Label7->SetCaption(QString::fromStdString(
                    FirstTemperatureText(static_cast<std::int16_t>(first), separator)));
                Label8->SetCaption(QString::fromStdString(
                    SecondTemperatureText(static_cast<std::int16_t>(second), separator)));
                Label10->SetCaption(QStringLiteral("OK"));
            });
}

// Without a settings file the alert rules are neither loaded nor saved, and the store keeps its
// default retention.
void TForm1::SetUpHistory() {
    history_ = std::make_unique<HistoryKeeper>(*panel_, environment_.eventStorePath, this);
    connect(history_.get(), &HistoryKeeper::Failure, this, &TForm1::ReportFailure);
    connect(history_.get(), &HistoryKeeper::Note, this, &TForm1::ReportNote);
    history_->SetSaveRules([this](const std::vector<AlertRule>& rules) {
        if (!settingsFile_)
            return;
        SaveAlertRules(*settingsFile_, rules);
        SaveEdits();
    });
    if (settingsFile_)
        history_->LoadSettings(*settingsFile_);
}

// Until SetUpHistory has run, history_ is null and the button does nothing.
void TForm1::HistoryButtonClick(TControl*) {
    if (history_)
        history_->ShowWindow();
}
