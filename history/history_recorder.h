// Turns what the controller reports into the history's events: a relay or an input only when
// its state changed, every temperature reading, the link's ups and downs, every failure shown.
#pragma once

#include "history/history_event.h"
#include "panel/panel_data.h"

#include <QObject>

#include <array>
#include <functional>

class HistoryStore;
class PanelController;

class HistoryRecorder : public QObject {
    Q_OBJECT
public:
    using Now = std::function<qint64()>;
    // `now` gives the wall-clock time of each event (tests give their own); without it, the
    // system's. The store may be null: events are then only announced.
    HistoryRecorder(PanelController& panel, HistoryStore* store, Now now = {},
                    QObject* parent = nullptr);

signals:
    // Each event as it is recorded: alerts listen here.
    void Recorded(const HistoryEvent& event);

private:
    void Add(HistoryEvent event);

    PanelController& panel_;
    HistoryStore* store_;
    Now now_;
    // Last state recorded: -1 unknown, 0 off or open, 1 on or closed.
    std::array<int, kChannels> relays_;
    std::array<int, kChannels> inputs_;
    int link_ = -1;
};
