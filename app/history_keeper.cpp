// The history's parts put together for the window.
#include "app/history_keeper.h"

#include "app/history_window.h"
#include "panel/panel_controller.h"
#include "vcl/inifile.h"

namespace {

// The section that holds Days and MaxMegabytes.
const QString kSection = QStringLiteral("History");

} // namespace

// store_ is declared before recorder_, so the store exists when the recorder receives its address.
// Each recorded event goes to the alerts and, if the window is open, asks it to refresh.
HistoryKeeper::HistoryKeeper(PanelController& panel, const QString& storePath, QWidget* owner)
    : store_(storePath), recorder_(panel, &store_), owner_(owner) {
    connect(&recorder_, &HistoryRecorder::Recorded, &alerts_, &Alerts::Take);
    connect(&recorder_, &HistoryRecorder::Recorded, this, [this] {
        if (window_)
            window_->RefreshSoon();
    });
    connect(&store_, &HistoryStore::Paused, this, [this](const QString& why) {
        emit Failure(QStringLiteral("history paused: %1").arg(why));
    });
    connect(&store_, &HistoryStore::Resumed, this,
            [this] { emit Note(QStringLiteral("history resumed")); });
    connect(&store_, &HistoryStore::Notice, this, &HistoryKeeper::Note);
    connect(&alerts_, &Alerts::CommandFailed, this, &HistoryKeeper::Failure);
    // Fired alerts become notes only while the store runs.
    connect(&alerts_, &Alerts::Fired, this,
            [this](const AlertRule&, const HistoryEvent&, const QString& text) {
                // A paused history stays what the status line says: the alert has the desktop.
                if (store_.PausedWhy().isEmpty())
                    emit Note(QStringLiteral("alert: %1").arg(text));
            });
}

HistoryKeeper::~HistoryKeeper() {
    // window_ becomes null once the window is deleted elsewhere, and deleting null does nothing.
    delete window_.data();
}

void HistoryKeeper::LoadSettings(const TIniFile& ini) {
    bool ok = false;
    // A missing, non-numeric or negative value falls back to kDefaultHistoryDays.
    int days = ini.ReadString(kSection, QStringLiteral("Days"), {}).toInt(&ok);
    if (!ok || days < 0)
        days = kDefaultHistoryDays;
    qint64 megabytes = ini.ReadString(kSection, QStringLiteral("MaxMegabytes"), {}).toLongLong(&ok);
    // 50 gives 52428800 bytes; a missing, non-numeric or negative value gives
    // kDefaultHistoryMaxBytes.
    const qint64 maxBytes =
        ok && megabytes >= 0 ? megabytes * 1024 * 1024 : kDefaultHistoryMaxBytes;
    store_.SetRetention(days, maxBytes);
    alerts_.SetRules(LoadAlertRules(ini));
    // The store could not start: the status line says so from the first moment.
    if (!store_.PausedWhy().isEmpty())
        emit Failure(QStringLiteral("history paused: %1").arg(store_.PausedWhy()));
    // A damaged store file that was moved aside is named once, when the settings load.
    if (!store_.SetAside().isEmpty())
        emit Note(
            QStringLiteral("history: the damaged file was kept as %1").arg(store_.SetAside()));
}

void HistoryKeeper::ShowWindow() {
    // The window is made once and reused. Its save callback looks up saveRules_ at call time, so a
    // later SetSaveRules still takes effect.
    if (!window_)
        window_ = new HistoryWindow(
            store_, alerts_,
            [this](const std::vector<AlertRule>& rules) {
                if (saveRules_)
                    saveRules_(rules);
            },
            {}, owner_);
    else
        window_->Refresh();
    // Shown, raised and activated, so a window hidden behind others comes to the front.
    window_->show();
    window_->raise();
    window_->activateWindow();
}
