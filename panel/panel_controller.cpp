// The controller: channel modes and TIME pulses, the board-wide commands, reads, polling and
// its back-off, the device commands, and the link's state as the status line tells it.
#include "panel/panel_controller.h"

#include "link/modbus_line.h"
#include "link/port_names.h"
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
      clock_(clock ? *clock : *ownClock_), keeper_(clock_) {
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
                    const ChannelPlace place = PlaceOfChannel(n);
                    return SwitchCoilCommand(BoardAddress(place.board), place.coil, false);
                },
                ExchangeQueue::Priority::Background,
                [this, n](const CommandResult& result) {
                    if (result.Ok()) {
                        channels_[n].OutState = 0;
                        Show(n, false, Cause::PulseEnd);
                    }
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

std::uint8_t PanelController::BoardAddress(int b) const {
    return LowByte(StrToInt(boards_.at(b).addressText));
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
    emit Failure(QStringLiteral("the device finder is scanning the line: commands wait until "
                                "it is done or cancelled"));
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

void PanelController::Show(int n, bool on, Cause cause) {
    channels_[n].shown = on ? Shown::On : Shown::Off;
    channels_[n].known = true;
    emit ChannelChanged(n);
    emit RelayConfirmed(n, on, cause);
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
    const ChannelPlace place = PlaceOfChannel(n);
    const Cause cause = commandCause_;
    Enqueue(SwitchCoilCommand(BoardAddress(place.board), place.coil, on),
            [this, n, on, cause, done = std::move(done)](const CommandResult& result) {
                // A confirmed write says what the relay holds; the mode's own rule may still
                // keep another state to command next (a monostable press).
                if (result.Ok()) {
                    channels_[n].OutState = on ? 1 : 0;
                    Show(n, on, cause);
                }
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
    switch (static_cast<ChannelMode>(channel.mode)) {
    case ChannelMode::Monostable:
        // Held already (by another hand): one press, one release.
        if (held_[n])
            return;
        // On while held. A confirmed press leaves the stored state 0, so a read-back or an
        // ALL OFF is not needed to make the release command the relay off.
        held_[n] = true;
        channel.OutState = 1;
        SwitchChannel(n, true, [this, n](const CommandResult& result) {
            if (!result.Ok())
                return;
            channels_[n].OutState = 0;
            Show(n, true, Cause::Operator);
        });
        break;
    case ChannelMode::Bistable: {
        // Toggled from the state the board has confirmed when the press's turn on the line
        // comes, so quick presses alternate. The new state is stored only once the board has
        // confirmed it, so a press the board did not hear is repeated by the next press
        // instead of being undone by it.
        const ChannelPlace place = PlaceOfChannel(n);
        const std::uint8_t address = BoardAddress(place.board);
        auto on = std::make_shared<bool>(false);
        queue_.Enqueue(
            [this, n, place, address, on]() -> std::optional<Command> {
                *on = channels_[n].OutState == 0;
                return SwitchCoilCommand(address, place.coil, *on);
            },
            ExchangeQueue::Priority::Operator,
            [this, n, on](const CommandResult& result) {
                if (!result.Ok())
                    return;
                channels_[n].OutState = *on ? 1 : 0;
                Show(n, *on, Cause::Operator);
            });
        break;
    }
    case ChannelMode::Time:
        StartPulse(n);
        break;
    default: {
        // A number from the file that names no mode: nothing is sent, and the operator is told
        // why rather than left with an output that does nothing.
        const QString name =
            channel.name.trimmed().isEmpty() ? QStringLiteral("OUT%1").arg(n) : channel.name;
        emit Failure(QStringLiteral("%1: unknown mode %2 in the settings file, nothing was sent; "
                                    "choose a mode in the channel settings")
                         .arg(name)
                         .arg(channel.mode));
        break;
    }
    }
}

void PanelController::Release(int n) {
    // Only a held output is let go, whatever its mode is now: a mode changed while it was held
    // must not leave the relay on.
    if (!IsChannel(n) || !held_[n] || ending_)
        return;
    held_[n] = false;
    channels_[n].OutState = 0;
    // The line is at a scan's speed: the off is owed, and goes out as a pulse's end does, once
    // the boards' speed is back. A release is never refused.
    if (Scanning()) {
        pulseOwed_[n] = true;
        pulseTimer_[n]->Start(kPulseEndRetryMs);
        return;
    }
    // Queued behind its press: a release never overtakes the press it ends.
    SwitchChannel(n, false, [this, n](const CommandResult& result) {
        if (result.Ok())
            Show(n, false, Cause::Operator);
    });
}

void PanelController::StartPulse(int n) {
    SwitchChannel(n, true, [this, n](const CommandResult& result) {
        Channel& channel = channels_[n];
        channel.OutState = 0;
        // No time: the relay stays on, and nothing here tracks it.
        if (channel.pulseSeconds <= 0)
            return;
        if (result.Ok())
            Show(n, true, Cause::Operator);
        // Even an unconfirmed switch-on gets its switch-off: the board may have heard it.
        if (ending_) {
            SwitchOffOwed(n);
            return;
        }
        // The time counts from the switch-on's confirmation (or the end of its wait), which is
        // now. A press during the pulse starts the time again.
        pulseOwed_[n] = true;
        pulseTimer_[n]->Start(qint64{channel.pulseSeconds} * kMillisecondsPerSecond);
    });
}

void PanelController::Pulse(int n, qint64 ms, PulseDone done) {
    if (!IsChannel(n) || ending_)
        return;
    const std::uint8_t address = BoardAddress(PlaceOfChannel(n).board);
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
    const CauseScope script(*this, Cause::Script);
    SwitchChannel(n, true, [this, id, ms](const CommandResult& on) {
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
        found->second.timer->Start(ms);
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
                       if (off.Ok()) {
                           channels_[n].OutState = 0;
                           Show(n, false, Cause::PulseEnd);
                       }
                       const ScriptPulse& pulse = node.mapped();
                       if (pulse.done)
                           pulse.done({pulse.on, off, pulse.cutShort});
                   });
}

bool PanelController::SwitchOffOwed(int n) {
    int address = 0;
    const ChannelPlace place = PlaceOfChannel(n);
    if (!TryStrToInt(boards_[place.board].addressText, address))
        return false;
    queue_.Enqueue(SwitchCoilCommand(LowByte(address), place.coil, false),
                   ExchangeQueue::Priority::Operator, [this, n](const CommandResult& result) {
                       if (!result.Ok())
                           return;
                       channels_[n].OutState = 0;
                       Show(n, false, Cause::PulseEnd);
                   });
    return true;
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
    const Cause cause = commandCause_ == Cause::Operator ? Cause::BoardCommand : commandCause_;
    Enqueue(WriteAllCoilsCommand(BoardAddress(b), on),
            [this, b, on, cause, done = std::move(done)](const CommandResult& result) {
                if (result.Ok())
                    for (int k = 0; k < kChannelsPerBoard; ++k) {
                        channels_[ChannelOf(b, k)].OutState = on ? 1 : 0;
                        Show(ChannelOf(b, k), on, cause);
                    }
                if (done)
                    done(result);
            });
}

void PanelController::ReadRelays(int b, Done done) {
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadCoilsCommand(BoardAddress(b)),
            [this, b, cause, done = std::move(done)](const CommandResult& result) {
                // Only a sound reply from this board says anything about its relays.
                if (result.Ok())
                    for (int k = 0; k < kChannelsPerBoard; ++k) {
                        channels_[ChannelOf(b, k)].OutState = result.bits[k] ? 1 : 0;
                        Show(ChannelOf(b, k), result.bits[k], cause);
                    }
                if (done)
                    done(result);
            });
}

void PanelController::ReadInputs(int b, Done done) {
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadInputsCommand(BoardAddress(b)),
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
    int address = 0;
    // A board without an address has nothing to be asked.
    if (!IsBoard(b) || !TryStrToInt(boards_[b].addressText, address))
        return;
    const std::uint8_t to = LowByte(address);
    queue_.Enqueue(ReadCoilsCommand(to), priority,
                   [this, b, to, priority, cause](const CommandResult& coils) {
                       if (coils.Ok())
                           for (int k = 0; k < kChannelsPerBoard; ++k) {
                               channels_[ChannelOf(b, k)].OutState = coils.bits[k] ? 1 : 0;
                               Show(ChannelOf(b, k), coils.bits[k], cause);
                           }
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
    int id = 0;
    if (temperaturePollDue_ || !TryStrToInt(link_.tempId, id))
        return;
    temperaturePollDue_ = true;
    queue_.Enqueue(
        [this, id]() -> std::optional<Command> {
            temperaturePollDue_ = false;
            if (!temperaturePolling_ || keeper_.State() != LinkState::Up || Scanning())
                return std::nullopt;
            return ReadTemperaturesCommand(LowByte(id));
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
    const Cause cause = commandCause_ == Cause::Operator ? Cause::Read : commandCause_;
    Enqueue(ReadTemperaturesCommand(LowByte(StrToInt(link_.tempId))),
            [this, cause, done = std::move(done)](const CommandResult& reading) {
                if (reading.Ok())
                    emit TemperaturesRead(reading.temperatures.first, reading.temperatures.second,
                                          cause);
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
                        int address = -1;
                        if (TryStrToInt(boards_[b].addressText, address) &&
                            LowByte(address) == target)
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
        keeper_.ConnectLan(link_.host, StrToInt(link_.tcpPort));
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
