// The controller: channel modes and TIME pulses, the board-wide commands, reads, polling and
// its back-off, the device commands, and the link's state as the status line tells it.
#include "panel/panel_controller.h"

#include "link/modbus_line.h"
#include "link/port_names.h"
#include "panel/bus_address.h"
#include "vcl/sysutils.h"

#include <algorithm>
#include <memory>

namespace {

constexpr qint64 kMillisecondsPerSecond = 1000;
// A silent board costs a whole reply window each time: poll it at most this many times less.
constexpr int kMaxBackoff = 8;
constexpr qint64 kMaxPollIntervalMs = 24 * 3600 * 1000;
constexpr qint64 kPulseEndRetryMs = 100;

bool IsChannel(int n) {
    return n >= 0 && n < kChannels;
}

bool IsBoard(int b) {
    return b >= 0 && b < kBoards;
}

} // namespace

PanelController::PanelController(Clock* clock, QObject* parent)
    : QObject(parent), ownClock_(clock ? nullptr : std::make_unique<SystemClock>()),
      clock_(clock ? *clock : *ownClock_), keeper_(clock_),
      sendWatch_(std::make_unique<SendWatch>(*this)) {
    // First of the watchers: the time is taken before any other watcher's work.
    queue_.AddObserver(sendWatch_.get());
    connect(&queue_, &ExchangeQueue::Judged, this, &PanelController::ReportOutcome);
    connect(&queue_, &ExchangeQueue::BusyChanged, this, &PanelController::BusyChanged);
    connect(&keeper_, &LinkKeeper::StateChanged, this, [this](LinkState state) {
        // Requests go out on the link being connected; they find it down until it is up.
        queue_.SetLink(state == LinkState::Down || state == LinkState::Lost ? nullptr
                                                                            : keeper_.Active());
        // What the boards held before the link came up (or came back) is no longer known.
        if (state == LinkState::Up && !Scanning() && !ending_)
            for (int b = 0; b < kBoards; ++b)
                Forget(b);
        emit LinkStateChanged(state);
        // Whenever the link comes up, at a connect or a reconnection, the pictures and lamps
        // are made to show what the boards hold.
        if (state == LinkState::Up && !Scanning() && readBoardsAtConnect_ && !ending_)
            ReadAllBoards();
    });
    connect(&keeper_, &LinkKeeper::ConnectFailed, this, [this](const QString& text) {
        emit Failure(text);
        emit ConnectFailed(text);
    });
    connect(&keeper_, &LinkKeeper::Lost, this, &PanelController::Failure);
    connect(&keeper_, &LinkKeeper::Reconnected, this, &PanelController::Note);
    connect(&keeper_, &LinkKeeper::Notice, this, &PanelController::Note);
    connect(&queue_, &ExchangeQueue::EchoFound, this, [this] {
        emit Note(QStringLiteral("%1: the line echoes what is sent; each request's echo is "
                                 "dropped before its reply")
                      .arg(keeper_.Name()));
    });

    for (int n = 0; n < kChannels; ++n) {
        pulseTimer_[n] = clock_.MakeTimer();
        pulseTimer_[n]->onTimeout = [this, n] {
            queue_.Enqueue(
                // A press that restarted the pulse while the end waited for the line wins.
                [this, n]() -> std::optional<Command> {
                    if (pulseTimer_[n]->IsActive())
                        return std::nullopt;
                    // The line is at the scan's speed: the switch-off waits for the boards'.
                    if (Scanning()) {
                        pulseTimer_[n]->Start(kPulseEndRetryMs);
                        return std::nullopt;
                    }
                    pulseOwed_[n] = false;
                    // To the address the switch-on went to, whatever the board's field says now.
                    return SwitchCoilCommand(pulseAddress_[n], PlaceOfChannel(n).coil, false);
                },
                ExchangeQueue::Priority::Background,
                [this, n](const CommandResult& result) {
                    if (result.Ok())
                        ApplyRelay(n, false, 0, Cause::PulseEnd);
                });
        };
    }
    for (int b = 0; b < kBoards; ++b) {
        pollTimer_[b] = clock_.MakeTimer();
        pollTimer_[b]->onTimeout = [this, b] { Poll(b); };
    }
    temperatureTimer_ = clock_.MakeTimer();
    temperatureTimer_->onTimeout = [this] { PollTemperatures(); };
    endingBound_ = clock_.MakeTimer();
    endingBound_->onTimeout = [this] { CompleteEnding(); };
    // The line at rest while the panel ends: nothing more is owed.
    connect(&queue_, &ExchangeQueue::BusyChanged, this, [this](bool busy) {
        if (!busy && ending_)
            QMetaObject::invokeMethod(this, &PanelController::CheckEnded, Qt::QueuedConnection);
    });
}

PanelController::~PanelController() {
    Shutdown();
}

void PanelController::ReportOutcome(const Outcome& outcome) {
    // A scan asks where most addresses are silent: that is its answer, not a failure.
    if (outcome.Ok() || Scanning())
        return;
    const LinkState state = keeper_.State();
    // While a lost link is being tried again, the link's own line says why nothing goes.
    if (!(outcome.reason == Reason::NoLink && state == LinkState::Lost))
        emit Failure(QString::fromStdString(outcome.Text()));
    const LineLink* link = keeper_.Active();
    if (state == LinkState::Up && (outcome.reason == Reason::LinkLost ||
                                   (outcome.reason == Reason::NoLink && link && !link->IsUp())))
        keeper_.LineLost(QStringLiteral("the line went down during an exchange"));
}

void PanelController::Shutdown() {
    for (auto& timer : pulseTimer_)
        timer->Stop();
    for (auto& timer : pollTimer_)
        timer->Stop();
    temperatureTimer_->Stop();
    endingBound_->Stop();
    scriptPulses_.clear();
    queue_.Clear();
    keeper_.disconnect(this);
    queue_.disconnect(this);
}

// ---- Data.

void PanelController::SetChannelName(int n, const QString& name) {
    const bool edited = channels_.at(n).name != name;
    channels_.at(n).name = name;
    emit ChannelChanged(n);
    if (edited)
        emit Edited();
}

void PanelController::SetInputName(int n, const QString& name) {
    const bool edited = channels_.at(n).inputName != name;
    channels_.at(n).inputName = name;
    emit ChannelChanged(n);
    if (edited)
        emit Edited();
}

void PanelController::SetChannelMode(int n, std::int32_t mode) {
    const bool edited = channels_.at(n).mode != mode;
    channels_.at(n).mode = mode;
    emit ChannelChanged(n);
    if (edited)
        emit Edited();
}

void PanelController::SetChannelTime(int n, std::int32_t seconds) {
    const bool edited = channels_.at(n).pulseSeconds != seconds;
    channels_.at(n).pulseSeconds = seconds;
    emit ChannelChanged(n);
    if (edited)
        emit Edited();
}

void PanelController::SetChannelIcons(int n, const QString& onIcon, const QString& offIcon) {
    Channel& channel = channels_.at(n);
    const bool edited = channel.onIcon != onIcon || channel.offIcon != offIcon;
    channel.onIcon = onIcon;
    channel.offIcon = offIcon;
    // The off icon whatever the relay's state: the next switch or read-back shows the truth.
    channel.shown = Shown::Off;
    emit ChannelChanged(n);
    if (edited)
        emit Edited();
}

void PanelController::SetBoardCaption(int b, const QString& caption) {
    const bool edited = boards_.at(b).caption != caption;
    boards_.at(b).caption = caption;
    emit BoardChanged(b);
    if (edited)
        emit Edited();
}

void PanelController::SetBoardAddressText(int b, const QString& text) {
    const bool edited = boards_.at(b).addressText != text;
    boards_.at(b).addressText = text;
    emit BoardChanged(b);
    if (!edited)
        return;
    // Silence at the old address says nothing of the board at the new one.
    pollBackoff_.at(b) = 1;
    if (!boards_[b].answering) {
        boards_[b].answering = true;
        ApplyPollPeriod(b);
        emit BoardMarked(b, true, Outcome{});
    }
    emit Edited();
}

void PanelController::SetLinkSettings(const LinkSettings& settings) {
    const bool edited = !(link_ == settings);
    link_ = settings;
    ReplyTiming timing;
    timing.replyTimeoutMs = link_.replyTimeoutMs;
    queue_.SetReplyTiming(timing);
    queue_.SetLocalEcho(link_.localEcho);
    if (edited)
        emit Edited();
}

void PanelController::SetPollPeriodMs(int ms) {
    const int period = std::max(kMinPollPeriodMs, ms);
    const bool edited = pollPeriodMs_ != period;
    pollPeriodMs_ = period;
    for (int b = 0; b < kBoards; ++b)
        ApplyPollPeriod(b);
    if (temperaturePolling_)
        temperatureTimer_->Start(pollPeriodMs_);
    if (edited)
        emit Edited();
}

BusAddress PanelController::BoardBusAddress(int b) const {
    // A board's list offers 0: the operator who chooses it names every device on the line.
    return ParseBusAddress(boards_.at(b).addressText, AddressZero::Allowed);
}

std::uint8_t PanelController::BoardAddress(int b) const {
    return BoardBusAddress(b).value;
}

QString PanelController::TrafficLinkName() const {
    // Nothing connected: the link the request was meant for.
    return keeper_.Active() ? keeper_.PortName() : link_.port;
}

// ---- Channels.

void PanelController::Enqueue(const Command& command, Done done, ExchangeQueue::Priority priority) {
    // The panel is ending: only what is owed goes out.
    if (ending_)
        return;
    if (Scanning()) {
        RefuseWhileScanning(command.request.length > 0 ? command.request.Data()[0] : 0,
                            std::move(done));
        return;
    }
    queue_.Enqueue(command, priority, std::move(done));
}

void PanelController::RefuseWhileScanning(std::uint8_t address, Done done) {
    // The line runs at the scan's speed and format: a command now would reach no board as
    // meant, or be taken for a device found.
    Refuse(QStringLiteral("the device finder is scanning the line: commands wait until it is "
                          "done or cancelled"),
           address, std::move(done));
}

std::optional<std::uint8_t> PanelController::AddressOrRefuse(int b, Done& done) {
    if (ending_)
        return std::nullopt;
    const BusAddress address = BoardBusAddress(b);
    if (address.Ok())
        return address.value;
    Refuse(QStringLiteral("%1: %2, nothing was sent").arg(boards_.at(b).caption, address.error), 0,
           std::move(done));
    return std::nullopt;
}

void PanelController::Refuse(const QString& why, std::uint8_t address, Done done) {
    emit Failure(why);
    // As every outcome, after the call that asked for it.
    QMetaObject::invokeMethod(
        this,
        [address, done = std::move(done)] {
            CommandResult result;
            result.reason = Reason::NoLink;
            result.address = address;
            if (done)
                done(result);
        },
        Qt::QueuedConnection);
}

void PanelController::ApplyRelay(int n, bool on, std::uint8_t next, Cause cause) {
    Channel& channel = channels_[n];
    channel.OutState = next;
    channel.shown = on ? Shown::On : Shown::Off;
    channel.known = true;
    emit ChannelChanged(n);
    emit RelayConfirmed(n, on, cause);
}

void PanelController::ApplyRelays(int b, const BoardBits& bits, Cause cause) {
    for (int k = 0; k < kChannelsPerBoard; ++k)
        ApplyRelay(ChannelOf(b, k), bits[k], bits[k] ? 1 : 0, cause);
}

void PanelController::SendWatch::RequestSent(const Frame&) {
    panel_.sentMs_ = panel_.clock_.NowMs();
}

void PanelController::WriteRelay(int n, std::uint8_t address, bool on, std::uint8_t next,
                                 Cause cause, SentDone done) {
    if (ending_)
        return;
    if (Scanning()) {
        RefuseWhileScanning(address, [done = std::move(done), this](const CommandResult& r) {
            if (done)
                done(r, clock_.NowMs());
        });
        return;
    }
    queue_.Enqueue(
        [this, command = SwitchCoilCommand(address, PlaceOfChannel(n).coil, on)] {
            // Set again when the request goes out; a request that never does was sent now.
            sentMs_.reset();
            return std::optional<Command>(command);
        },
        ExchangeQueue::Priority::Operator,
        [this, n, on, next, cause, done = std::move(done)](const CommandResult& result) {
            const qint64 sentMs = sentMs_.value_or(clock_.NowMs());
            if (result.Ok())
                ApplyRelay(n, on, next, cause);
            if (done)
                done(result, sentMs);
        });
}

void PanelController::ShowInputs(int b, const BoardBits& bits, Cause cause) {
    boards_[b].inputs = bits;
    boards_[b].inputsKnown = true;
    emit InputsRead(b, bits);
    emit InputsSeen(b, bits, cause);
}

void PanelController::Forget(int b) {
    for (int k = 0; k < kChannelsPerBoard; ++k) {
        Channel& channel = channels_[ChannelOf(b, k)];
        if (channel.known) {
            channel.known = false;
            emit ChannelChanged(ChannelOf(b, k));
        }
    }
    if (boards_[b].inputsKnown) {
        boards_[b].inputsKnown = false;
        emit InputsRead(b, boards_[b].inputs);
    }
}

void PanelController::SwitchChannel(int n, bool on, Done done) {
    const auto address = AddressOrRefuse(PlaceOfChannel(n).board, done);
    if (!address)
        return;
    WriteRelay(n, *address, on, on ? 1 : 0, commandCause_,
               [done = std::move(done)](const CommandResult& result, qint64) {
                   if (done)
                       done(result);
               });
}

void PanelController::Press(int n) {
    if (!IsChannel(n) || ending_)
        return;
    if (Scanning()) {
        RefuseWhileScanning(0, {});
        return;
    }
    Channel& channel = channels_[n];
    if (!IsKnownMode(channel.mode)) {
        // A number from the file that names no mode: nothing is sent, and the operator is told
        // why rather than left with an output that does nothing.
        const QString name =
            channel.name.trimmed().isEmpty() ? QStringLiteral("OUT%1").arg(n) : channel.name;
        emit Failure(QStringLiteral("%1: unknown mode %2 in the settings file, nothing was sent; "
                                    "choose a mode in the channel settings")
                         .arg(name)
                         .arg(channel.mode));
        return;
    }
    const auto mode = static_cast<ChannelMode>(channel.mode);
    // Held already (by another hand): one press, one release.
    if (mode == ChannelMode::Monostable && held_[n])
        return;
    Done none;
    const auto address = AddressOrRefuse(PlaceOfChannel(n).board, none);
    if (!address)
        return;
    switch (mode) {
    case ChannelMode::Monostable:
        // On while held. A confirmed press leaves the stored state 0, so a read-back or an
        // ALL OFF is not needed to make the release command the relay off; an unconfirmed
        // one leaves 1 until the release. The release goes to the address the press went to.
        held_[n] = true;
        heldAddress_[n] = *address;
        WriteRelay(n, *address, true, 0, Cause::Operator,
                   [this, n](const CommandResult& result, qint64) {
                       if (!result.Ok())
                           channels_[n].OutState = 1;
                   });
        break;
    case ChannelMode::Bistable: {
        // Toggled from the state the board has confirmed when the press's turn on the line
        // comes, so quick presses alternate. The new state is stored only once the board has
        // confirmed it, so a press the board did not hear is repeated by the next press
        // instead of being undone by it.
        const int coil = PlaceOfChannel(n).coil;
        auto on = std::make_shared<bool>(false);
        queue_.Enqueue(
            [this, n, coil, address = *address, on]() -> std::optional<Command> {
                *on = channels_[n].OutState == 0;
                sentMs_.reset();
                return SwitchCoilCommand(address, coil, *on);
            },
            ExchangeQueue::Priority::Operator,
            [this, n, on](const CommandResult& result) {
                if (result.Ok())
                    ApplyRelay(n, *on, *on ? 1 : 0, Cause::Operator);
            });
        break;
    }
    case ChannelMode::Time:
        StartPulse(n, *address);
        break;
    }
}

void PanelController::Release(int n) {
    // Only a held output is let go, whatever its mode is now: a mode changed while it was held
    // must not leave the relay on.
    if (!IsChannel(n) || !held_[n] || ending_)
        return;
    held_[n] = false;
    // The line is at a scan's speed: the off is owed, and goes out as a pulse's end does, once
    // the boards' speed is back. A release is never refused.
    if (Scanning()) {
        channels_[n].OutState = 0;
        pulseAddress_[n] = heldAddress_[n];
        pulseOwed_[n] = true;
        pulseTimer_[n]->Start(kPulseEndRetryMs);
        return;
    }
    // Queued behind its press: a release never overtakes the press it ends. The stored state
    // is 0 after it whatever the board said.
    WriteRelay(n, heldAddress_[n], false, 0, Cause::Operator,
               [this, n](const CommandResult& result, qint64) {
                   if (!result.Ok())
                       channels_[n].OutState = 0;
               });
}

void PanelController::StartPulse(int n, std::uint8_t address) {
    // The stored state is 0 after a TIME press, whatever the board said.
    WriteRelay(n, address, true, 0, Cause::Operator,
               [this, n, address](const CommandResult& result, qint64 sentMs) {
                   Channel& channel = channels_[n];
                   if (!result.Ok())
                       channel.OutState = 0;
                   // No time: the relay stays on, and nothing here tracks it.
                   if (channel.pulseSeconds <= 0)
                       return;
                   // Even an unconfirmed switch-on gets its switch-off: the board may have heard
                   // it.
                   pulseAddress_[n] = address;
                   if (ending_) {
                       SwitchOffOwed(n);
                       return;
                   }
                   // The time counts from when the switch-on went out, so the board holds the relay
                   // for the time asked: the off, of the same length, reaches it that long after
                   // the on did. The reply's wire time and the board's answer are not added. A
                   // press during the pulse starts the time again.
                   pulseOwed_[n] = true;
                   const qint64 pulseMs = qint64{channel.pulseSeconds} * kMillisecondsPerSecond;
                   pulseTimer_[n]->Start(std::max<qint64>(0, pulseMs - (clock_.NowMs() - sentMs)));
               });
}

void PanelController::Pulse(int n, qint64 ms, PulseDone done) {
    if (!IsChannel(n) || ending_)
        return;
    Done refused = [done](const CommandResult& result) {
        if (done)
            done({result, result, false});
    };
    const auto found = AddressOrRefuse(PlaceOfChannel(n).board, refused);
    if (!found)
        return;
    const std::uint8_t address = *found;
    const int id = nextScriptPulse_++;
    ScriptPulse& pulse = scriptPulses_[id];
    pulse.n = n;
    pulse.address = address;
    pulse.done = std::move(done);
    pulse.timer = clock_.MakeTimer();
    pulse.timer->onTimeout = [this, id] {
        const auto found = scriptPulses_.find(id);
        // The line is at the scan's speed: the switch-off waits for the boards'.
        if (found != scriptPulses_.end() && Scanning()) {
            found->second.timer->Start(kPulseEndRetryMs);
            return;
        }
        EndScriptPulse(id);
    };
    WriteRelay(n, address, true, 1, Cause::Script,
               [this, id, ms](const CommandResult& on, qint64 sentMs) {
                   const auto found = scriptPulses_.find(id);
                   if (found == scriptPulses_.end())
                       return;
                   found->second.on = on;
                   found->second.onJudged = true;
                   if (ending_) {
                       found->second.cutShort = true;
                       EndScriptPulse(id);
                       return;
                   }
                   // From the switch-on's going out, as a TIME pulse.
                   found->second.timer->Start(std::max<qint64>(0, ms - (clock_.NowMs() - sentMs)));
               });
}

void PanelController::EndScriptPulse(int id) {
    const auto found = scriptPulses_.find(id);
    if (found == scriptPulses_.end() || found->second.offQueued)
        return;
    ScriptPulse& pulse = found->second;
    pulse.offQueued = true;
    pulse.timer->Stop();
    const int n = pulse.n;
    // To the address the switch-on went to, whatever the board's field says now.
    queue_.Enqueue(SwitchCoilCommand(pulse.address, PlaceOfChannel(n).coil, false),
                   ExchangeQueue::Priority::Operator, [this, id, n](const CommandResult& off) {
                       auto node = scriptPulses_.extract(id);
                       if (node.empty())
                           return;
                       if (off.Ok())
                           ApplyRelay(n, false, 0, Cause::PulseEnd);
                       const ScriptPulse& pulse = node.mapped();
                       if (pulse.done)
                           pulse.done({pulse.on, off, pulse.cutShort});
                   });
}

void PanelController::SwitchOffOwed(int n, std::uint8_t address) {
    queue_.Enqueue(SwitchCoilCommand(address, PlaceOfChannel(n).coil, false),
                   ExchangeQueue::Priority::Operator, [this, n](const CommandResult& result) {
                       if (result.Ok())
                           ApplyRelay(n, false, 0, Cause::PulseEnd);
                   });
}

void PanelController::SwitchOffOwed(int n) {
    SwitchOffOwed(n, held_[n] ? heldAddress_[n] : pulseAddress_[n]);
}

// ---- The end.

void PanelController::End() {
    if (ending_)
        return;
    ending_ = true;
    for (auto& timer : pollTimer_)
        timer->Stop();
    temperatureTimer_->Stop();
    // The boards' own speed again, for the offs.
    CancelScan();
    queue_.DropBackground();
    for (int n = 0; n < kChannels; ++n) {
        if (pulseOwed_[n] || held_[n])
            SwitchOffOwed(n);
        pulseTimer_[n]->Stop();
        pulseOwed_[n] = false;
        held_[n] = false;
    }
    // A pulse whose switch-on is still to be judged ends as that judgement comes.
    for (auto& [id, pulse] : scriptPulses_) {
        pulse.cutShort = true;
        if (pulse.onJudged)
            EndScriptPulse(id);
    }
    endingBound_->Start(kEndingBoundMs);
    QMetaObject::invokeMethod(this, &PanelController::CheckEnded, Qt::QueuedConnection);
}

bool PanelController::Owes() const {
    const auto any = [](const auto& flags) {
        return std::any_of(flags.begin(), flags.end(), [](bool flag) { return flag; });
    };
    return any(pulseOwed_) || any(held_) || !scriptPulses_.empty() || queue_.OperatorWaiting() > 0;
}

void PanelController::CheckEnded() {
    if (ending_ && !ended_ && !queue_.Busy() && queue_.Waiting() == 0)
        CompleteEnding();
}

void PanelController::CompleteEnding() {
    if (ended_)
        return;
    ended_ = true;
    endingBound_->Stop();
    queue_.Clear();
    // The time ran out before these offs were judged: they are not confirmed.
    std::map<int, ScriptPulse> left;
    left.swap(scriptPulses_);
    for (auto& [id, pulse] : left) {
        CommandResult off;
        off.reason = Reason::NoReply;
        off.address = pulse.address;
        if (pulse.done)
            pulse.done({pulse.on, off, true});
    }
    keeper_.Disconnect();
    emit Ended();
}

void PanelController::AllOn(int b, Done done) {
    WriteAll(b, true, std::move(done));
}

void PanelController::AllOff(int b, Done done) {
    WriteAll(b, false, std::move(done));
}

void PanelController::WriteAll(int b, bool on, Done done) {
    const auto address = AddressOrRefuse(b, done);
    if (!address)
        return;
    const Cause cause = commandCause_ == Cause::Operator ? Cause::BoardCommand : commandCause_;
    Enqueue(WriteAllCoilsCommand(*address, on),
            [this, b, on, cause, done = std::move(done)](const CommandResult& result) {
                if (result.Ok())
                    ApplyRelays(b, on ? BoardBits().set() : BoardBits(), cause);
                if (done)
                    done(result);
            });
}

void PanelController::ReadRelays(int b, Done done) {
    const auto address = AddressOrRefuse(b, done);
    if (!address)
        return;
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadCoilsCommand(*address),
            [this, b, cause, done = std::move(done)](const CommandResult& result) {
                // Only a sound reply from this board says anything about its relays.
                if (result.Ok())
                    ApplyRelays(b, result.bits, cause);
                if (done)
                    done(result);
            });
}

void PanelController::ReadInputs(int b, Done done) {
    const auto address = AddressOrRefuse(b, done);
    if (!address)
        return;
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadInputsCommand(*address),
            [this, b, cause, done = std::move(done)](const CommandResult& result) {
                if (result.Ok())
                    ShowInputs(b, result.bits, cause);
                if (done)
                    done(result);
            });
}

// ---- Reads of whole boards, and polling.

void PanelController::ReadAllBoards() {
    for (int b = 0; b < kBoards; ++b)
        ReadBoard(b);
}

void PanelController::ReadBoard(int b, ExchangeQueue::Priority priority) {
    ReadBoardFor(b, priority, Cause::Read);
}

void PanelController::ReadBoardFor(int b, ExchangeQueue::Priority priority, Cause cause) {
    // A board without an address has nothing to be asked.
    if (!IsBoard(b) || !BoardBusAddress(b).Ok())
        return;
    const std::uint8_t to = BoardBusAddress(b).value;
    queue_.Enqueue(ReadCoilsCommand(to), priority,
                   [this, b, to, priority, cause](const CommandResult& coils) {
                       if (coils.Ok())
                           ApplyRelays(b, coils.bits, cause);
                       MarkBoard(b, coils);
                       // A silent board would only keep the line for another whole reply window.
                       if (coils.reason == Reason::NoReply || coils.reason == Reason::NoLink)
                           return;
                       queue_.Enqueue(ReadInputsCommand(to), priority,
                                      [this, b, cause](const CommandResult& inputs) {
                                          if (inputs.Ok())
                                              ShowInputs(b, inputs.bits, cause);
                                          MarkBoard(b, inputs);
                                      });
                   });
}

void PanelController::SetPolling(int b, bool on) {
    if (!IsBoard(b))
        return;
    boards_[b].polling = on;
    if (!on) {
        pollTimer_[b]->Stop();
        return;
    }
    pollBackoff_[b] = 1;
    ApplyPollPeriod(b);
}

void PanelController::SetTemperaturePolling(bool on) {
    temperaturePolling_ = on;
    if (on)
        temperatureTimer_->Start(pollPeriodMs_);
    else
        temperatureTimer_->Stop();
}

void PanelController::PollTemperatures() {
    temperatureTimer_->Start(pollPeriodMs_);
    // As a board's poll: one waiting for the line is enough, and a silent sensor only says so
    // in the status line, never in a dialog.
    const BusAddress sensor = ParseBusAddress(link_.tempId, AddressZero::Refused);
    if (temperaturePollDue_ || !sensor.Ok())
        return;
    const std::uint8_t id = sensor.value;
    temperaturePollDue_ = true;
    queue_.Enqueue(
        [this, id]() -> std::optional<Command> {
            temperaturePollDue_ = false;
            if (!temperaturePolling_ || keeper_.State() != LinkState::Up || Scanning())
                return std::nullopt;
            return ReadTemperaturesCommand(id);
        },
        ExchangeQueue::Priority::Background,
        [this](const CommandResult& reading) {
            if (reading.Ok())
                emit TemperaturesRead(reading.temperatures.first, reading.temperatures.second,
                                      Cause::Poll);
        });
}

void PanelController::ApplyPollPeriod(int b) {
    if (!boards_[b].polling)
        return;
    const qint64 period = qint64{pollPeriodMs_} * std::clamp(pollBackoff_[b], 1, kMaxBackoff);
    pollTimer_[b]->Start(std::min(period, kMaxPollIntervalMs));
}

void PanelController::Poll(int b) {
    ApplyPollPeriod(b);
    // One poll waiting for the line is enough; ticks that come meanwhile add nothing.
    if (pollDue_[b])
        return;
    pollDue_[b] = true;
    queue_.Enqueue(
        [this, b]() -> std::optional<Command> {
            pollDue_[b] = false;
            if (boards_[b].polling && keeper_.State() == LinkState::Up && !Scanning())
                ReadBoardFor(b, ExchangeQueue::Priority::Background, Cause::Poll);
            return std::nullopt;
        },
        ExchangeQueue::Priority::Background);
}

void PanelController::MarkBoard(int b, const Outcome& outcome) {
    if (outcome.reason == Reason::NoLink)
        return;
    const bool answered = outcome.Ok();
    boards_[b].answering = answered;
    // A board that does not answer may have been switched by anyone meanwhile.
    if (!answered)
        Forget(b);
    const int before = pollBackoff_[b];
    pollBackoff_[b] = answered ? 1 : std::min(kMaxBackoff, std::max(1, pollBackoff_[b]) * 2);
    if (pollBackoff_[b] != before)
        ApplyPollPeriod(b);
    emit BoardMarked(b, answered, outcome);
}

// ---- The device and the sensor.

void PanelController::ReadTemperatures(Done done) {
    const BusAddress id = ParseBusAddress(link_.tempId, AddressZero::Refused);
    if (!id.Ok()) {
        Refuse(QStringLiteral("the sensor's id: %1, nothing was sent").arg(id.error), 0,
               std::move(done));
        return;
    }
    ReadTemperatures(id.value, std::move(done));
}

void PanelController::ReadTemperatures(std::uint8_t sensorId, Done done) {
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadTemperaturesCommand(sensorId), [this, cause, done = std::move(done)](
                                                   const CommandResult& reading) {
        if (reading.Ok())
            emit TemperaturesRead(reading.temperatures.first, reading.temperatures.second, cause);
        if (done)
            done(reading);
    });
}

void PanelController::ReadAddress(std::uint8_t target, Done done) {
    Enqueue(ReadAddressCommand(target), std::move(done));
}

void PanelController::SetAddress(std::uint8_t target, std::uint8_t newAddress, Done done) {
    Enqueue(SetAddressCommand(target, newAddress),
            [this, target, newAddress, done = std::move(done)](const CommandResult& result) {
                // The board is at its new address now: its panel goes with it.
                if (result.Ok() && target != kBroadcastAddress)
                    for (int b = 0; b < kBoards; ++b) {
                        const BusAddress address = BoardBusAddress(b);
                        if (address.Ok() && address.value == target)
                            SetBoardAddressText(b, QString::number(newAddress));
                    }
                if (done)
                    done(result);
            });
}

void PanelController::SetSpeed(std::uint8_t address, std::uint8_t speedCode, Done done) {
    Enqueue(SetSpeedCommand(address, speedCode), std::move(done));
}

// ---- The link.

void PanelController::Connect() {
    // The scan has the line: the operator's link comes when it is over.
    if (scan_) {
        ScanLeavesLink(true);
        return;
    }
    if (link_.port == kLan) {
        int port = 0;
        if (!TryStrToInt(link_.tcpPort, port)) {
            const QString text =
                QStringLiteral("'%1' is not a valid integer value").arg(link_.tcpPort);
            emit Failure(text);
            emit ConnectFailed(text);
            return;
        }
        keeper_.ConnectLan(link_.host, port, link_.protocol);
        return;
    }
    LineFormat format;
    int baud = 0;
    format.baud = TryStrToInt(link_.baud, baud) && baud > 0 ? static_cast<std::uint32_t>(baud)
                                                            : kFallbackBaud;
    // A format the line cannot take is the default's: 8N1, as every board ships.
    if (!ParseLineFormatName(link_.format.toStdString(), format))
        format.parity = LineParity::None, format.stopBits = 1;
    format.rs485 = link_.rs485;
    keeper_.ConnectSerial(link_.port, format);
}

QStringList PanelController::SerialPortNames() {
    std::vector<std::string> names;
    ListSerialPorts(names);
    QStringList list;
    for (const std::string& name : names)
        list << QString::fromStdString(name);
    return list;
}

QStringList PanelController::SerialPortTexts() {
    QStringList list;
    for (const SerialPortInfo& port : ListSerialPortsDetailed())
        list << QString::fromStdString(port.Text());
    return list;
}

void PanelController::Disconnect() {
    if (scan_) {
        ScanLeavesLink(false);
        return;
    }
    keeper_.Disconnect();
}
