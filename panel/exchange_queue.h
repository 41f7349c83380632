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

#include <chrono>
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
    // The operator says the line echoes what is sent (an RS-485 adapter that does): each
    // request's echo is dropped from the first exchange on. Otherwise each link is watched for
    // it: a read's own bytes coming back show it, and before the first single write (whose
    // reply an echo would copy) one read of its device is sent to find out.
    void SetLocalEcho(bool echoes);
    // What is known of the current link's echo.
    LineEcho Echo() const { return echo_; }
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
    // The current link was found to bring back what is sent.
    void EchoFound();

private:
    struct Job {
        Make make;
        Done done;
        // Its device was read once already to learn the line's echo.
        bool echoProbed = false;
    };
    struct Running {
        Command command;
        Done done;
        ReplyCollector collector;
        // The whole reply window's end, while the timer runs only until the first byte is due.
        std::optional<std::chrono::steady_clock::time_point> windowEnd;
    };

    void StartNext();
    // The running exchange's request is out: its reply window starts (ReplyWindowMs with the
    // link's speed and format) and whatever has come already is taken; the rest comes from the
    // event loop (OnReadable, the window's timer). The exchange ends the moment exactly the
    // expected count is in; a count past it does not end it, the window then runs out. A link
    // that goes down ends it early. The first bytes stay in arrival order whatever follows.
    void AwaitReply();
    void OnReadable();
    // Once a reply has begun, it is given the rest of its whole window.
    void ExtendOnceBegun();
    void Finish(Reason linkReason);
    // After a call into the link: true when the running exchange did not survive it (the link
    // was taken away meanwhile, which ends the exchange as lost).
    bool LinkGoneDuringCall();
    // What an exchange that went out whole showed of the line's echo.
    void LearnEcho(const Frame& request, const ReplyCollector& collector, const ReplyBuffer& reply,
                   Reason linkReason);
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
    bool localEcho_ = false;
    LineEcho echo_ = LineEcho::Unknown;
    bool starting_ = false;
    bool startScheduled_ = false;
};
