// The panel behind the window: its data (channels, boards, the link settings), the link and
// its keeper, the queue every exchange goes through, TIME pulses and polling. Commands come in
// as calls; what came of them goes out as signals. It needs no window: the window, the command
// line and scripts drive the same object.
#pragma once

#include "modbus/commands.h"
#include "panel/bus_address.h"
#include "panel/clock.h"
#include "panel/device_scan.h"
#include "panel/event_cause.h"
#include "panel/exchange_queue.h"
#include "panel/link_keeper.h"
#include "panel/panel_data.h"

#include <QObject>
#include <QString>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>

class TIniFile;

// The shortest period of polling a board: below it, polls of two boards would fill the line.
inline constexpr int kMinPollPeriodMs = 100;
// The longest an end may take to let the relays go: several writes' reply windows, and not so
// long that a session's logout or a service manager gives up and kills the program first.
inline constexpr qint64 kEndingBoundMs = 3000;

class PanelController : public QObject {
    Q_OBJECT
public:
    using Done = std::function<void(const CommandResult&)>;

    // Without a clock the panel's timers run on the system's; the controller does not own one
    // that is given.
    explicit PanelController(Clock* clock = nullptr, QObject* parent = nullptr);
    ~PanelController() override;

    // ---- The data.
    const Channel& ChannelAt(int n) const { return channels_.at(n); }
    const Board& BoardAt(int b) const { return boards_.at(b); }
    const LinkSettings& Link() const { return link_; }
    int PollPeriodMs() const { return pollPeriodMs_; }

    // Edits, each applied at once; ChannelChanged or BoardChanged tells who shows them.
    void SetChannelName(int n, const QString& name);
    void SetInputName(int n, const QString& name);
    void SetChannelMode(int n, std::int32_t mode);
    void SetChannelTime(int n, std::int32_t seconds);
    void SetChannelIcons(int n, const QString& onIcon, const QString& offIcon);
    void SetBoardCaption(int b, const QString& caption);
    void SetBoardAddressText(int b, const QString& text);
    void SetLinkSettings(const LinkSettings& settings);
    void SetPollPeriodMs(int ms);

    // The bus address of board b, or why its text names none.
    BusAddress BoardBusAddress(int b) const;
    // The same, 0 when the text names no address.
    std::uint8_t BoardAddress(int b) const;

    // ---- The operator's commands. A command's outcome comes to `done` when its reply has been
    // judged, after the data and the signals say what it changed. A command to a board whose
    // address field names no bus address sends nothing: Failure says why, and `done` hears
    // that nothing went out (as not connected), after the call.
    // A press and a release of an output, by the channel's mode.
    void Press(int n);
    void Release(int n);
    // One relay, as commanded; the data and the picture follow a confirmed write.
    void SwitchChannel(int n, bool on, Done done = {});
    void AllOn(int b, Done done = {});
    void AllOff(int b, Done done = {});
    void ReadRelays(int b, Done done = {});
    void ReadInputs(int b, Done done = {});
    // Relays, then inputs (unless the board stayed silent); the board is marked as it answers.
    void ReadBoard(int b, ExchangeQueue::Priority priority = ExchangeQueue::Priority::Background);
    void ReadAllBoards();
    // The sensor's two values; an id that is no bus address sends nothing, as above.
    void ReadTemperatures(Done done);
    // The same of the sensor at `sensorId`, which need not be the one the settings name.
    void ReadTemperatures(std::uint8_t sensorId, Done done);
    // A device's bus address and speed, asked of `target`: one board's address, or 0, which
    // every device on the line takes. A confirmed address change moves the board that had
    // the old address to the new one.
    void ReadAddress(std::uint8_t target, Done done);
    void ReadAddress(Done done) { ReadAddress(kBroadcastAddress, std::move(done)); }
    void SetAddress(std::uint8_t target, std::uint8_t newAddress, Done done = {});
    void SetSpeed(std::uint8_t target, std::uint8_t speedCode, Done done = {});
    // Connects the link the settings name; the outcome comes as LinkStateChanged or
    // ConnectFailed (a LAN address or port that cannot even be tried among them); nothing is
    // raised.
    void Connect();
    void Disconnect();
    void SetPolling(int b, bool on);
    // The sensor read at the poll period, so its values are kept without anyone asking.
    void SetTemperaturePolling(bool on);
    bool TemperaturePolling() const { return temperaturePolling_; }
    // Commands given while a scope lives are recorded as the cause's (a script's commands).
    class CauseScope {
    public:
        CauseScope(PanelController& panel, Cause cause)
            : panel_(panel), before_(panel.commandCause_) {
            panel_.commandCause_ = cause;
        }
        ~CauseScope() { panel_.commandCause_ = before_; }
        CauseScope(const CauseScope&) = delete;
        CauseScope& operator=(const CauseScope&) = delete;

    private:
        PanelController& panel_;
        Cause before_;
    };
    // Whether the boards are read whenever the link comes up (the window's pictures follow
    // them); a one-shot command sends only what it was asked.
    void SetReadBoardsAtConnect(bool read) { readBoardsAtConnect_ = read; }

    // ---- Finding devices. The scan takes the line: the link the operator had is closed, the
    // plan's link opened setting by setting, and what was connected is connected again at the
    // end, as it was, polling included. Probes go through the same queue as every command; the
    // operator's commands are refused meanwhile, and a connect or disconnect only says how the
    // line is to be left. False with the reason in ScanFinished when a scan runs already.
    void StartScan(const ScanPlan& plan);
    // Stops at once, keeping what was found; the line is given back as after a scan's end.
    void CancelScan();
    bool Scanning() const { return scan_ != nullptr; }

    // ---- The link and the line.
    // The names of the serial ports present, "COM1", "COM2" ..., ascending by number.
    static QStringList SerialPortNames();
    // The same with each port's device and what is behind it:
    // "COM1 - /dev/ttyUSB0, FTDI FT232R USB UART".
    static QStringList SerialPortTexts();
    LinkState State() const { return keeper_.State(); }
    QString LinkName() const { return keeper_.Name(); }
    // "COM1 (/dev/ttyUSB0) 9600 8N1 connected", "not connected".
    QString LinkStateText() const { return keeper_.StateText(); }
    // The link requests go out on now; null while none is.
    const LineLink* ActiveLink() const { return keeper_.Active(); }
    // The link requests go out on, as the traffic view names it: "COM1", "LAN".
    QString TrafficLinkName() const;
    bool Busy() const { return queue_.Busy(); }
    void AddObserver(ExchangeObserver* observer) { queue_.AddObserver(observer); }
    void RemoveObserver(ExchangeObserver* observer) { queue_.RemoveObserver(observer); }

    // ---- Settings: read into the data, and written from it. The file's own text is written
    // back for every setting that has not changed since the load, so a value the panel cannot
    // show (an address outside its list) survives.
    // Only what changed since the load is saved as a change: a setting the file did not have
    // and the panel did not change is written only where the file still lacks it, so two
    // windows on one file do not write each other's edits back with their start values.
    void LoadSettings(const TIniFile& ini);
    // There is no file to load: the start values stand for what the file would have said.
    void KeepStartSettings();
    void SaveSettings(TIniFile& ini) const;

    // ---- A script's pulse: on, `ms` later off, on the panel's clock; `done` once the off is
    // judged. Even an unconfirmed switch-on gets its switch-off, as the board may have heard it.
    // A board with no address sends nothing: `done` hears both halves as not sent.
    struct PulseOutcome {
        CommandResult on;
        CommandResult off;
        // The off came before its time: the panel was ending.
        bool cutShort = false;
    };
    using PulseDone = std::function<void(const PulseOutcome&)>;
    void Pulse(int n, qint64 ms, PulseDone done);

    // ---- The end. Every way the program ends comes here: polling, a scan and background work
    // stop; what a relay is owed (the off of a running pulse, of a held MONOSTABIL output, of a
    // script's pulse) is queued behind the operator's commands, each given its reply window by
    // the event loop; then the link is closed and Ended comes. It never takes longer than
    // kEndingBoundMs on the panel's clock. Commands given from here on are not carried out, and
    // their outcome does not come.
    void End();
    bool Ending() const { return ending_; }
    // A relay is owed an off, or an operator's command waits for the line: an end has work.
    bool Owes() const;
    bool HasEnded() const { return ended_; }
    // Stops every timer and drops every queued command without telling anyone: the owner is
    // going away (a relay owed an off is left as it is: End is the way that sends it).
    void Shutdown();

signals:
    // Anything of channel n: its data, its state, what its picture shows.
    void ChannelChanged(int n);
    void BoardChanged(int b);
    // A setting the file keeps was changed (a name, a mode, an icon, a caption, an address, the
    // link, the poll period): whoever keeps the file may save it now.
    void Edited();
    // Board b's inputs as read, or (inputsKnown false) no longer known.
    void InputsRead(int b, BoardBits inputs);
    // Board b answered or stopped answering (a poll or a read), with the outcome.
    void BoardMarked(int b, bool answering, const Outcome& outcome);
    // What a sound reply said, with what asked for it: a relay's state (a confirmed write or a
    // read), a board's inputs, the sensor's two values in hundredths of a degree.
    void RelayConfirmed(int n, bool on, Cause cause);
    void InputsSeen(int b, BoardBits inputs, Cause cause);
    void TemperaturesRead(int first, int second, Cause cause);
    void LinkStateChanged(LinkState state);
    // A failure the status line shows, and a note that is no failure.
    void Failure(const QString& text);
    void Note(const QString& text);
    // The operator's connect did not come about.
    void ConnectFailed(const QString& text);
    void BusyChanged(bool busy);
    void ScanProgressed(const ScanProgress& progress);
    void DeviceFound(const FoundDevice& device);
    // The scan is over: `failure` says why it could not go on (empty when it ran to its end or
    // was cancelled).
    void ScanFinished(bool cancelled, const QString& failure);
    // The end has been carried out: the offs owed were sent and judged (or their time ran out),
    // and the link is closed.
    void Ended();

private:
    friend struct PanelTestHook;
    struct Scan;
    class ScanWatch;
    struct ScriptPulse {
        int n = 0;
        std::uint8_t address = 0;
        std::unique_ptr<PanelTimer> timer;
        CommandResult on;
        bool onJudged = false;
        bool offQueued = false;
        bool cutShort = false;
        PulseDone done;
    };

    void ScanSetting();
    void AskAddressZero();
    void ScanNext();
    // The scan's version of a probe: the fast pass's short window, or the second look's full one.
    Command ScanCommand(const Command& command, bool fast) const;
    void WantLook(int address);
    // Bytes that were no sound reply to the address probed (-1: between exchanges).
    void Heard(const ReplyBuffer& reply, int probed);
    void Found(int address, FoundKind kind, long long replyUs);
    void LookNext();
    void Look(int address);
    void EndScan(bool cancelled, const QString& failure);
    // Whether the operator's link is connected again at the scan's end.
    void ScanLeavesLink(bool connected);

    // Takes the time each request goes out, on the panel's clock.
    class SendWatch : public ExchangeObserver {
    public:
        explicit SendWatch(PanelController& panel) : panel_(panel) {}
        void RequestSent(const Frame&) override;
        void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome&) override {}

    private:
        PanelController& panel_;
    };
    using SentDone = std::function<void(const CommandResult&, qint64 sentMs)>;

    // Tells the status line what an exchange came to, and the keeper of a line lost on the way.
    void ReportOutcome(const Outcome& outcome);
    // The one place a relay's state is taken from a sound reply: the picture shows `on`, the
    // state to command next is `next`, and ChannelChanged comes once; `cause` is who asked.
    void ApplyRelay(int n, bool on, std::uint8_t next, Cause cause);
    void ApplyRelays(int b, const BoardBits& bits, Cause cause);
    // Queues the write of channel n's relay; a confirmed write is applied with `next`. `done`
    // hears when the request went out, on the panel's clock.
    void WriteRelay(int n, std::uint8_t address, bool on, std::uint8_t next, Cause cause,
                    SentDone done);
    // Board b's address, or nothing when its field names none: the command is refused (the
    // operator told, `done` called after the call) unless the panel is ending.
    std::optional<std::uint8_t> AddressOrRefuse(int b, Done& done);
    void Refuse(const QString& why, std::uint8_t address, Done done);
    void WriteAll(int b, bool on, Done done);
    // Nothing sound has been heard of board b since: its relays and inputs are unknown.
    void Forget(int b);
    void ShowInputs(int b, const BoardBits& bits, Cause cause);
    void ReadBoardFor(int b, ExchangeQueue::Priority priority, Cause cause);
    void PollTemperatures();
    void StartPulse(int n, std::uint8_t address);
    void EndScriptPulse(int id);
    // Queues the off of channel n as an operator's command, to the address its on went to.
    void SwitchOffOwed(int n);
    void SwitchOffOwed(int n, std::uint8_t address);
    void CheckEnded();
    void CompleteEnding();
    void Poll(int b);
    void MarkBoard(int b, const Outcome& outcome);
    void ApplyPollPeriod(int b);
    // A command asked while a scan has the line ends at once, not connected, and says why.
    void RefuseWhileScanning(std::uint8_t address, Done done);
    void Enqueue(const Command& command, Done done,
                 ExchangeQueue::Priority priority = ExchangeQueue::Priority::Operator);

    std::unique_ptr<Clock> ownClock_;
    Clock& clock_;
    std::array<Channel, kChannelSlots> channels_{};
    std::array<Board, kBoards> boards_{};
    LinkSettings link_;
    int pollPeriodMs_ = 1000;

    ExchangeQueue queue_;
    LinkKeeper keeper_;
    std::array<std::unique_ptr<PanelTimer>, kChannels> pulseTimer_;
    // A TIME pulse was started whose off has not gone out yet.
    std::array<bool, kChannels> pulseOwed_{};
    // Where a pulse's off goes: where its on went.
    std::array<std::uint8_t, kChannels> pulseAddress_{};
    // A MONOSTABIL output is held down: its release is owed, to where its press went.
    std::array<bool, kChannels> held_{};
    std::array<std::uint8_t, kChannels> heldAddress_{};
    std::unique_ptr<SendWatch> sendWatch_;
    // When the running exchange's request went out; none before it has.
    std::optional<qint64> sentMs_;
    std::map<int, ScriptPulse> scriptPulses_;
    int nextScriptPulse_ = 0;
    bool ending_ = false;
    bool ended_ = false;
    std::unique_ptr<PanelTimer> endingBound_;
    std::array<std::unique_ptr<PanelTimer>, kBoards> pollTimer_;
    std::array<int, kBoards> pollBackoff_{};
    std::array<bool, kBoards> pollDue_{};
    bool readBoardsAtConnect_ = true;
    Cause commandCause_ = Cause::Operator;
    bool temperaturePolling_ = false;
    bool temperaturePollDue_ = false;
    std::unique_ptr<PanelTimer> temperatureTimer_;

    // Each setting's text in the file at load and what the panel made of it; for a setting the
    // file did not have, what the panel used in its place.
    struct LoadedSetting {
        QString text;
        QString shown;
        bool inFile = true;
    };
    std::map<QString, LoadedSetting> loadedSettings_;

    struct ScanDeleter {
        void operator()(Scan* scan) const;
    };
    std::unique_ptr<Scan, ScanDeleter> scan_;
};
