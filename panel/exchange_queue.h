// The line's exchanges, one at a time, from a queue: the operator's commands in the order given,
// background work (polls, pulse ends, reads at connect) after them. An exchange is written, then
// finished by the event loop: when the link says bytes came, or when its reply window's timer
// fires. Nothing here waits.
#pragma once

#include "modbus/commands.h"
#include "panel/line_link.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

class ExchangeQueue : public QObject {
    Q_OBJECT
public:
    enum class Priority { Operator, Background };
    using Done = std::function<void(const CommandResult&)>;
    // Gives the command when the job's turn comes, or nothing when it is no longer wanted (a
    // pulse end whose pulse was restarted meanwhile).
    using Make = std::function<std::optional<Command>()>;

    explicit ExchangeQueue(QObject* parent = nullptr);
    ~ExchangeQueue() override;

    // The link requests go out on; null while nothing is connected (requests then end at once
    // as not connected).
    void SetLink(LineLink* link);
    LineLink* Link() const { return link_; }
    // How long a device is given beyond the wire time, as the operator set it.
    void SetReplyTiming(const ReplyTiming& timing) { timing_ = timing; }
    // Watchers are told of every exchange in the order they were added; each outlives its
    // registration.
    void AddObserver(ExchangeObserver* observer);
    void RemoveObserver(ExchangeObserver* observer);
    const std::vector<ExchangeObserver*>& Observers() const { return observers_; }

    void Enqueue(const Command& command, Priority priority, Done done = {});
    void Enqueue(Make make, Priority priority, Done done = {});

    // An exchange is on the line.
    bool Busy() const { return running_.has_value(); }
    // Jobs waiting, the running one not counted.
    int Waiting() const { return static_cast<int>(operator_.size() + background_.size()); }
    int OperatorWaiting() const { return static_cast<int>(operator_.size()); }
    // Drops every waiting job and the running exchange without telling anyone: the owner is
    // going away.
    void Clear();
    // Drops the waiting background work (polls, reads, pulse ends) without telling anyone;
    // the operator's commands and the running exchange stay.
    void DropBackground() { background_.clear(); }

signals:
    // The line went from free to busy, or back.
    void BusyChanged(bool busy);
    // An exchange was judged; after the watchers have seen it, before its command hears.
    void Judged(const Outcome& outcome);

private:
    struct Job {
        Make make;
        Done done;
    };
    struct Running {
        Command command;
        Done done;
        ReplyCollector collector;
    };

    void StartNext();
    void OnReadable();
    void Finish(Reason linkReason);
    // Between exchanges: bytes nobody asked for are shown to the watchers and dropped.
    void DropUnasked();

    QPointer<LineLink> link_;
    QMetaObject::Connection readable_;
    std::vector<ExchangeObserver*> observers_;
    std::deque<Job> operator_;
    std::deque<Job> background_;
    std::optional<Running> running_;
    QTimer replyWindow_;
    ReplyTiming timing_;
    bool starting_ = false;
    bool startScheduled_ = false;
};
