// The window's history: the store beside the settings file, the recorder that feeds it from
// the panel, the alerts, and the History window once opened. Tells the status line when the
// store pauses or resumes.
#pragma once

#include "history/alerts.h"
#include "history/history_recorder.h"
#include "history/history_store.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class HistoryWindow;
class PanelController;
class TIniFile;
class QWidget;

class HistoryKeeper : public QObject {
    Q_OBJECT
public:
    using SaveRules = std::function<void(const std::vector<AlertRule>&)>;
    HistoryKeeper(PanelController& panel, const QString& storePath, QWidget* owner);
    ~HistoryKeeper() override;

    // [History] Days and MaxMegabytes, and the [Alerts] rules.
    void LoadSettings(const TIniFile& ini);
    void SetSaveRules(SaveRules save) { saveRules_ = std::move(save); }
    // Opens (or raises) the History window.
    void ShowWindow();

    HistoryStore& Store() { return store_; }
    Alerts& AlertRules() { return alerts_; }
    HistoryRecorder& Recorder() { return recorder_; }
    HistoryWindow* Window() const { return window_; }

signals:
    void Failure(const QString& text);
    void Note(const QString& text);

private:
    HistoryStore store_;
    HistoryRecorder recorder_;
    Alerts alerts_;
    SaveRules saveRules_;
    QWidget* owner_;
    QPointer<HistoryWindow> window_;
};
