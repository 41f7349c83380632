// One exchange at a time, driven by the link's readiness and the reply window's timer.
#include "panel/exchange_queue.h"

#include "modbus/reply_wait.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>

ExchangeQueue::ExchangeQueue(QObject* parent) : QObject(parent) {
    replyWindow_.setSingleShot(true);
    // The window is the line's time, not a coarse guess: a reply that is late by a few
    // milliseconds must not be cut off early.
    replyWindow_.setTimerType(Qt::PreciseTimer);
    connect(&replyWindow_, &QTimer::timeout, this, [this] {
        if (!running_ || !link_)
            return;
        // The last bytes may have come with the timer: take what is there.
        if (running_->collector.Take(*link_)) {
            Finish(Reason::Ok);
            return;
        }
        if (running_->windowEnd && running_->collector.Count() > 0) {
            ExtendOnceBegun();
            return;
        }
        Finish(Reason::Ok);
    });
}

ExchangeQueue::~ExchangeQueue() {
    Clear();
}

void ExchangeQueue::SetLink(LineLink* link) {
    if (link == link_)
        return;
    disconnect(readable_);
    link_ = link;
    // Another line, or the same one connected again: what came back on the old one says
    // nothing of it.
    echo_ = localEcho_ ? LineEcho::Echoes : LineEcho::Unknown;
    if (link_)
        readable_ = connect(link_, &LineLink::Readable, this, &ExchangeQueue::OnReadable);
    // The exchange on the old link has lost its line.
    if (running_)
        Finish(Reason::LinkLost);
}

void ExchangeQueue::SetLocalEcho(bool echoes) {
    localEcho_ = echoes;
    if (echoes)
        echo_ = LineEcho::Echoes;
    else if (echo_ == LineEcho::Echoes)
        echo_ = LineEcho::Unknown;
}

void ExchangeQueue::AddObserver(ExchangeObserver* observer) {
    observers_.push_back(observer);
}

void ExchangeQueue::RemoveObserver(ExchangeObserver* observer) {
    std::erase(observers_, observer);
}

void ExchangeQueue::Enqueue(const Command& command, Priority priority, Done done) {
    Enqueue([command]() -> std::optional<Command> { return command; }, priority, std::move(done));
}

void ExchangeQueue::Enqueue(Make make, Priority priority, Done done) {
    (priority == Priority::Operator ? operator_ : background_)
        .push_back({std::move(make), std::move(done)});
    // Started from the event loop, never inside the caller: a command's outcome always comes
    // after the call that gave it, even when it ends at once (nothing connected).
    if (!startScheduled_ && !running_) {
        startScheduled_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                startScheduled_ = false;
                StartNext();
            },
            Qt::QueuedConnection);
    }
}

void ExchangeQueue::Clear() {
    startScheduled_ = false;
    operator_.clear();
    background_.clear();
    replyWindow_.stop();
    const bool wasBusy = running_.has_value();
    running_.reset();
    if (wasBusy)
        emit BusyChanged(false);
}

void ExchangeQueue::StartNext() {
    // A job's completion may queue the next one; that one starts when this loop comes round.
    if (running_ || starting_)
        return;
    starting_ = true;
    while (!running_ && (!operator_.empty() || !background_.empty())) {
        std::deque<Job>& from = !operator_.empty() ? operator_ : background_;
        Job job = std::move(from.front());
        from.pop_front();
        std::optional<Command> command = job.make ? job.make() : std::nullopt;
        if (!command)
            continue;
        if (echo_ == LineEcho::Unknown && !EchoTellsItself(command->request) && !job.echoProbed &&
            link_ && link_->IsUp() && link_->MayEcho()) {
            // On a line that echoes, this write's echo would read as its confirmation: a read
            // of the same device settles first whether the line echoes. The write goes next,
            // as it was made.
            from.push_front(Job{[made = *command] { return std::optional<Command>(made); },
                                std::move(job.done), true});
            command = ReadCoilsCommand(command->request.Address());
            job.done = {};
        }
        running_.emplace(Running{*command, std::move(job.done),
                                 ReplyCollector(command->request, echo_), std::nullopt});
        emit BusyChanged(true);
        // A copy: the exchange may be ended (and the running one gone) while the link is called.
        const Frame request = running_->command.request;
        if (!link_ || !link_->IsUp()) {
            Finish(Reason::NoLink);
            continue;
        }
        // A late reply to an earlier request must not be taken for this one's.
        DropWaiting(*link_, observers_);
        if (LinkGoneDuringCall())
            continue;
        for (ExchangeObserver* observer : observers_)
            observer->RequestSent(request);
        const int written = link_->WriteBytes(request.Data(), request.length);
        if (LinkGoneDuringCall())
            continue;
        if (written != request.length) {
            Finish(link_->IsUp() ? Reason::WriteFailed : Reason::LinkLost);
            continue;
        }
        AwaitReply();
    }
    starting_ = false;
}

void ExchangeQueue::AwaitReply() {
    const Command& command = running_->command;
    ReplyTiming timing = timing_;
    if (command.replyTimeoutMs > 0)
        timing.replyTimeoutMs = command.replyTimeoutMs;
    const int windowMs = ReplyWindowMs(command.request, *link_, timing);
    if (command.firstByteMs > 0) {
        running_->windowEnd =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(windowMs);
        replyWindow_.start(FirstByteWindowMs(command.request, *link_, command.firstByteMs, timing));
    } else {
        replyWindow_.start(windowMs);
    }
    // A reply may be there already (a quick device on a pty).
    if (running_->collector.Take(*link_))
        Finish(Reason::Ok);
    else
        ExtendOnceBegun();
}

void ExchangeQueue::LearnEcho(const Frame& request, const ReplyCollector& collector,
                              const ReplyBuffer& reply, Reason linkReason) {
    if (echo_ != LineEcho::Unknown || linkReason != Reason::Ok || !EchoTellsItself(request))
        return;
    // An echoing line brings back every request, a silent device's too: a request that went
    // out whole and came back as nothing, or as anything but itself, shows a line that does not.
    // Only the start of itself leaves the question open.
    if (collector.Echo() == LineEcho::Unknown && reply.count > 0)
        return;
    echo_ = collector.Echo() == LineEcho::Echoes ? LineEcho::Echoes : LineEcho::Quiet;
    if (echo_ == LineEcho::Echoes)
        emit EchoFound();
}

bool ExchangeQueue::LinkGoneDuringCall() {
    if (!running_)
        return true;
    if (link_)
        return false;
    Finish(Reason::LinkLost);
    return true;
}

void ExchangeQueue::OnReadable() {
    if (!link_)
        return;
    if (!running_) {
        DropUnasked();
        return;
    }
    if (running_->collector.Take(*link_)) {
        Finish(Reason::Ok);
        return;
    }
    ExtendOnceBegun();
    // A hung-up line stays readable with nothing to read: end rather than spin.
    if (!link_->IsUp())
        Finish(Reason::LinkLost);
}

void ExchangeQueue::ExtendOnceBegun() {
    if (!running_ || !running_->windowEnd || running_->collector.Count() == 0)
        return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *running_->windowEnd - std::chrono::steady_clock::now());
    running_->windowEnd.reset();
    replyWindow_.start(std::max<int>(0, static_cast<int>(left.count()) + 1));
}

void ExchangeQueue::DropUnasked() {
    if (link_ && link_->IsUp())
        DropWaiting(*link_, observers_);
}

void ExchangeQueue::Finish(Reason linkReason) {
    replyWindow_.stop();
    Running done = std::move(*running_);
    running_.reset();
    Exchange exchange;
    exchange.reason = linkReason;
    exchange.reply = done.collector.Finish();
    LearnEcho(done.command.request, done.collector, exchange.reply, linkReason);
    if (link_) {
        const auto replyTime = ReplyTime(exchange.reply, done.command.request.length, link_->Baud(),
                                         link_->CharacterBits());
        if (replyTime)
            exchange.reply.replyTimeUs = replyTime->count();
    }
    if (exchange.reason == Reason::Ok && !exchange.reply.complete && link_ && !link_->IsUp())
        exchange.reason = Reason::LinkLost;
    CommandResult result = JudgeExchange(done.command, exchange);
    result.replyTimeUs = exchange.reply.replyTimeUs;
    for (ExchangeObserver* observer : observers_)
        observer->ExchangeEnded(done.command.request, exchange.reply, result);
    emit Judged(result);
    if (done.done)
        done.done(result);
    if (!running_ && operator_.empty() && background_.empty())
        emit BusyChanged(false);
    StartNext();
}
