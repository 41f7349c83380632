// The controller's signals, as events of the history.
#include "history/history_recorder.h"

#include "history/history_store.h"
#include "panel/panel_controller.h"

#include <QDateTime>

HistoryRecorder::HistoryRecorder(PanelController& panel, HistoryStore* store, Now now,
                                 QObject* parent)
    : QObject(parent), panel_(panel), store_(store), now_(std::move(now)) {
    // -1 means unknown, so after start the first report of each relay and each input is recorded,
    // whatever its state.
    relays_.fill(-1);
    inputs_.fill(-1);
    if (!now_)
        now_ = [] { return QDateTime::currentMSecsSinceEpoch(); };
    connect(&panel_, &PanelController::RelayConfirmed, this, [this](int n, bool on, Cause cause) {
        // int{on} is 0 or 1, so a confirmation that repeats the state last recorded is dropped.
        // The range check keeps n inside relays_.
        if (n < 0 || n >= kChannels || relays_[n] == int{on})
            return;
        relays_[n] = on;
        HistoryEvent event;
        event.kind = EventKind::Relay;
        event.cause = cause;
        event.board = PlaceOfChannel(n).board;
        event.channel = n;
        event.value = on ? 1 : 0;
        event.text = panel_.ChannelAt(n).name;
        Add(std::move(event));
    });
    connect(&panel_, &PanelController::InputsSeen, this,
            [this](int b, BoardBits bits, Cause cause) {
                // Inputs arrive a whole board at a time. Each bit is compared with its last
                // recorded state, and only the changed ones become events, each carrying the name
                // the input has now.
                for (int k = 0; k < kChannelsPerBoard; ++k) {
                    const int n = ChannelOf(b, k);
                    const bool closed = bits[k];
                    if (inputs_[n] == int{closed})
                        continue;
                    inputs_[n] = closed;
                    HistoryEvent event;
                    event.kind = EventKind::Input;
                    event.cause = cause;
                    event.board = b;
                    event.channel = n;
                    event.value = closed ? 1 : 0;
                    event.text = panel_.ChannelAt(n).inputName;
                    Add(std::move(event));
                }
            });
    connect(&panel_, &PanelController::TemperaturesRead, this,
            [this](int first, int second, Cause cause) {
                HistoryEvent event;
                event.kind = EventKind::Temperature;
                event.cause = cause;
                // The readings arrive in hundredths of a degree, so 1250 becomes 12.50. Board and
                // channel stay -1, which HistoryStore::Temperatures selects on (channel = -1).
                event.value = first / 100.0;
                event.value2 = second / 100.0;
                Add(std::move(event));
            });
    connect(&panel_, &PanelController::LinkStateChanged, this, [this](LinkState state) {
        // Connecting counts as neither up nor down. While the state is still unknown, a "down" is
        // not recorded, so start-up logs no link loss, but the first "up" is logged.
        if (state == LinkState::Connecting)
            return;
        const int up = state == LinkState::Up;
        if (link_ == up || (link_ == -1 && !up))
            return;
        link_ = up;
        HistoryEvent event;
        event.kind = EventKind::Link;
        event.value = up;
        event.text = panel_.LinkStateText();
        Add(std::move(event));
    });
    connect(&panel_, &PanelController::Failure, this, [this](const QString& text) {
        HistoryEvent event;
        event.kind = EventKind::Failure;
        event.text = text;
        Add(std::move(event));
    });
}

void HistoryRecorder::Add(HistoryEvent event) {
    // The time is stamped once here, before both the store and the signal, so both see the same
    // time.
    event.timeMs = now_();
    if (store_)
        store_->Record(event);
    emit Recorded(event);
}
