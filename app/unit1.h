// The program's one window, a view of the panel: every control, the board panels built at run
// time, and the handlers the controls call. A handler forwards what the operator did to the
// panel's controller; what the controller reports is drawn. Handlers are grouped by concern in
// the other files of this folder.
#pragma once

#include "app/traffic_view.h"
#include "panel/environment.h"
#include "panel/panel_controller.h"
#include "vcl/bitmap.h"
#include "vcl/controls.h"

#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>

class DeviceFinder;
class HistoryKeeper;
class QDialog;
class TIniFile;
class IconFolders;
class QPushButton;
class TrafficRecorder;

inline constexpr int kBoardSlots = 16;
inline constexpr int kBoardButtonSlots = 4;

inline const QString kTitle = QStringLiteral("Modbus Kavel ver. 1.1. ");
inline constexpr int kHistoryLength = 50;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(FormEnvironment environment = FormEnvironment::ForExecutable(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    const FormEnvironment& Environment() const { return environment_; }
    // The panel this window shows and drives.
    PanelController& Controller() { return *panel_; }
    const PanelController& Controller() const { return *panel_; }

    // Settings file and address history.
    void LoadSettings();
    // The address history back into the address list: the form's own address first, then the
    // file's, each once, the newest kHistoryLength at most.
    void LoadHistory();
    void SaveSettings();
    void FormClose();

    // The program is asked to end without a person (a signal): the window closes as at any
    // close, but what could not be kept is told on standard error and in the log instead of a
    // box, and the exit status says so.
    void CloseUnattended(const QString& why);
    bool ClosedUnattended() const { return closeUnattended_; }
    // Lets the panel end (the offs its relays are owed, then the line closed); Ended follows.
    // A close does this by itself.
    void EndPanel();
    // What the program's exit status should be: not 0 when an unattended close could not keep
    // the settings or the address history.
    int ExitStatus() const { return exitStatus_; }

signals:
    // The panel has ended after a close or EndPanel: the relays were let go, the line closed.
    void Ended();

public:
    // Folding panels.
    void GroupBox5MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void GroupBox1MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);

    // Connection.
    void ComboBoxPortChange(TControl* Sender);
    void ComboBoxPortDropDown(TControl* Sender);
    void CheckBoxConnectClick(TControl* Sender);
    // Puts a link into the connection panel as if typed there; with connect, ticks "connect"
    // once the event loop runs, that is, once the window is up.
    void PresetLink(const LinkSettings& link, bool connect);
    // What the status line shows: the link, and the last failure with its time.
    QString StatusLinkText() const;
    QString StatusFailureText() const;
    // The last failure or note whole, as its details window shows it: for a port this user may
    // not open, with the command that lets them.
    QString StatusDetailsText() const;
    // The details window of the status line, as a click on the line opens it.
    void ShowFailureDetails();
    // A failure outside the panel (the log file) on the status line.
    void ShowFailure(const QString& text) { ReportFailure(text); }
    // Saves the settings now; a failure is shown on the status line, once.
    void SaveEdits();

    // The traffic view: opened by TrafficButton and Ctrl+T; null until first opened.
    void TrafficButtonClick(TControl* Sender);
    TrafficView* Traffic() const { return trafficView_.get(); }
    // The History window: opened by HistoryButton and Ctrl+H. The keeper holds the store.
    void HistoryButtonClick(TControl* Sender);
    HistoryKeeper* History() const { return history_.get(); }

    // Relay board commands, queued on the panel's line; their outcome comes when the reply has
    // been judged, and the pictures follow.
    void Tovan_send(int channel, bool on);
    void Tovan_allOn(int board);
    void Tovan_allOff(int board);
    void ReadRelayState(int board);
    void ReadInputState(int board);

    // Device address and speed.
    void Image4MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image4MouseUp(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image5MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image5MouseUp(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image6MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image6MouseUp(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);

    // Temperature.
    void Button1Click(TControl* Sender);

    // Channels and board-wide actions.
    void ImageMouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ImageMouseUp(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void ShowChannelSettings(int n, const QString& name);
    void Image1MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void EmptyHalfMouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image7MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void Image8MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);

    // Channel and board settings editor.
    void LabelClick(TControl* Sender);
    void GroupBoxClick(TControl* Sender);
    void ChangeButtonImageMouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X,
                                    int Y);
    void ChangeButtonImageMouseUp(TControl* Sender, TMouseButton Button, TShiftState Shift, int X,
                                  int Y);

    // Polling of a board, from its "poll" box.
    void PollCheckClick(TControl* Sender);
    // The period of polling, as the poll boxes' menu sets it; kept with the settings.
    void SetPollPeriod(int ms);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateStaticControls();
    void CreateTrafficControls();
    void CreateHistoryControls();
    void SetUpHistory();
    void CreateBoard(int b);
    void CreateChannel(int b, int j);
    void CreatePollControls(int b);
    void ShowPollPeriod();
    void ShowPollPeriodMenu(const QPoint& at);
    void CreateStatusLine();
    // Gives every control its design name, by which tests and assistive tools find it.
    void NameControls();
    void PlaceOnScreen();
    // Tab order, keyboard presses and the names of the picture buttons.
    void SetUpKeyboard();
    // An output's name, number, mode and state, as its tooltip tells them.
    QString OutputDescription(int n) const;
    // What the panel reports, drawn.
    void ConnectToPanel();
    void SetUpLiveWindow();
    void DrawChannel(int n);
    void DrawBoard(int b);
    void DrawInputs(int b, const BoardBits& bits);
    // A picture marked as unknown: what was last shown, dimmed and hatched.
    static TBitmap Unknown(const TBitmap& picture);
    void MarkBoard(int b, bool answering, const Outcome& outcome);
    void ShowLinkState(LinkState state);
    void ReportFailure(const QString& text);
    void ReportNote(const QString& text);
    enum class StatusKind { None, Note, Failure, PastFailure };
    void ShowStatus(StatusKind kind, const QString& text);
    // A sound reply or a connect came after the failure shown: it is no longer the present state.
    void FailureIsPast();
    void DrawStatus();
    void FillFailureDetails();
    // Settings are saved as they are edited: every edit of one turn of the event loop in one
    // save; a save that fails is shown on the status line once, not at every keystroke.
    void ScheduleSave();
    // The connection panel's fields into the panel's link settings, as the operator edits them.
    void TakeLinkSettings();
    void ShowLinkSettings();
    // The ports folder beside the settings file, made with a line on its use when first needed.
    void MakePortsFolder();
    // The device panel's target: one board, or every device (address 0).
    void CreateDeviceTarget();
    void ShowDeviceTargets();
    void TargetBoard(int b);
    std::uint8_t TargetAddress() const;
    // A field's bus address at the window's edge: one that names no device raises the
    // conversion error with the reason, before anything is sent.
    static std::uint8_t AddressOrRaise(const BusAddress& address);
    // Board b's address as its commands take it, or the conversion error.
    std::uint8_t BoardAddressOrRaise(int b) const;
    // Runs `command` at once for one board; for address 0 only once the operator has
    // confirmed that every device on the line takes it.
    void ConfirmEveryDevice(const QString& what, std::function<void()> command);
    // Runs `command` once the operator has confirmed the question about one board.
    void ConfirmOneBoard(const QString& title, const QString& question, const QString& go,
                         std::function<void()> command);
    // After an address change: asks the board at its new address before saying it answers.
    void ReadBackAddress(std::uint8_t address);
    // After a speed change: the status line says so and offers to reconnect at that speed.
    void OfferReconnect(const QString& speed, bool oneDevice);
    // The device finder, Ctrl+F.
    void CreateFinderControls();
    void FindDevicesClick();
    void CloseFinder();
    // Loads the icons of channel n from the first icon root that has them.
    void LoadIcons(int n);
    void LoadIcon(TBitmap& bitmap, const QString& path) const;
    // The channel-settings panel: filled with channel n, then its fields enabled.
    void FillChannelSettings(int n, const QString& name);
    void EnableChannelSettings();
    void DisableChannelSettings();
    void ShowIconLists(int n);
    // Draws the face of a pressed (or released) image button and moves its caption. A
    // release of a button that is not pressed changes nothing, so a caption never drifts.
    void PressFace(TImage* image, TLabel* label);
    void ReleaseFace(TImage* image, TLabel* label);
    // The pressed face, then the command. A command that raises releases the face at once:
    // the error box takes the mouse-up that would have released it.
    void RunPressed(TImage* image, TLabel* label, const std::function<void()>& command);

    // Static controls of the form, in creation order.
    TImage* Image1;
    TImage* EmptyHalf;
    TImage* EmptyHalfPressed;
    TImage* Image2;
    TImage* Image3;
    TImage* Image7;
    TImage* Image8;
    TGroupBox* GroupBox5;
    TLabel* Label1;
    TLabel* Label3;
    TComboBox* ComboBoxSpeed;
    TComboBox* ComboBoxFormat;
    TComboBox* ComboBoxPort;
    TComboBox* HostIP;
    TEdit* EditPort;
    TComboBox* ComboBoxProtocol;
    TCheckBox* CheckBoxConnect;
    TGroupBox* GroupBox1;
    TImage* ChangeButtonImage;
    TLabel* ChangeLabel;
    TEdit* Edit3;
    TRadioGroup* RadioGroup1;
    TGroupBox* GroupBox6;
    TComboBox* ComboBox3;
    TGroupBox* GroupBox7;
    TComboBox* ComboBox6;
    TEdit* Edit2;
    TGroupBox* GroupBox2;
    TImage* Image4;
    TLabel* Label4;
    TImage* Image5;
    TImage* Image6;
    TLabel* Label5;
    TLabel* Label6;
    TEdit* Edit1;
    TComboBox* ComboBoxSetSpeed;
    TPanel* Panel1;
    TGroupBox* GroupBox3;
    TLabel* Label9;
    TLabel* Label10;
    TLabel* Label8;
    TLabel* Label7;
    TButton* Button1;
    TComboBox* ComboBox1;
    TButton* TrafficButton;
    TButton* HistoryButton = nullptr;
    TCheckBox* TempPollCheck = nullptr;
    TComboBox* DeviceTarget;
    TButton* FindButton;

    // Controls built at run time; slots past the two boards and sixteen channels stay empty.
    std::array<TGroupBox*, kBoardSlots> BoardBox{};
    std::array<TComboBox*, kBoardSlots> AddressCombo{};
    std::array<TImage*, kBoardButtonSlots> ReadRelaysImage{};
    std::array<TImage*, kBoardButtonSlots> ReadInputsImage{};
    std::array<TImage*, kBoardButtonSlots> AllOnImage{};
    std::array<TImage*, kBoardButtonSlots> AllOffImage{};
    std::array<TLabel*, kBoardButtonSlots> ReadRelaysLabel{};
    std::array<TLabel*, kBoardButtonSlots> ReadInputsLabel{};
    std::array<TLabel*, kBoardButtonSlots> AllOnLabel{};
    std::array<TLabel*, kBoardButtonSlots> AllOffLabel{};
    std::array<TCheckBox*, kBoardButtonSlots> PollCheck{};
    std::array<TLabel*, kBoardButtonSlots> NoReplyLabel{};
    std::array<TImage*, kChannelSlots> OutImage{};
    std::array<TImage*, kChannelSlots> InImage{};
    std::array<TLabel*, kChannelSlots> InLabel{};
    std::array<TLabel*, kChannelSlots> OutLabel{};
    std::array<TLabel*, kChannelSlots> ModeLabel{};
    QLabel* statusLink_ = nullptr;
    QLabel* statusFailure_ = nullptr;
    StatusKind statusKind_ = StatusKind::None;
    QString statusTime_;
    QString statusText_;
    QString statusLine_; // whole, as the tooltip and the details show it
    QDialog* failureDetails_ = nullptr;
    // Tells the window of every sound reply, after which a failure shown is past.
    class SuccessWatch : public ExchangeObserver {
    public:
        explicit SuccessWatch(TForm1& form) : form_(form) {}
        void RequestSent(const Frame&) override {}
        void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome& outcome) override;

    private:
        TForm1& form_;
    };
    std::unique_ptr<SuccessWatch> successWatch_;
    QPushButton* reconnectButton_ = nullptr;

    // The loaded icons of each channel.
    std::array<TBitmap, kChannelSlots> OnBitmap;
    std::array<TBitmap, kChannelSlots> OffBitmap;

    // What the channel-settings panel edits: -1 nothing, 0..31 a channel, 32 + b board b,
    // kInputItem + n the input of channel n.
    static constexpr int kInputItem = 64;
    int SelectedItem = -1;

    FormEnvironment environment_;
    TBitmap buttonUp_;
    TBitmap buttonDown_;
    TBitmap lampOff_;
    TBitmap lampOn_;
    TBitmap buttonSmall_;
    std::set<const TImage*> pressedFaces_;
    std::unique_ptr<IconFolders> iconFolders_;
    bool busyCursor_ = false;
    QTimer* busyCursorTimer_ = nullptr;

    // The settings file's document, read once at start and written through at every edit.
    std::unique_ptr<TIniFile> settingsFile_;
    bool saveScheduled_ = false;
    QString saveFailure_; // the save failure last shown, so it is shown once
    bool closing_ = false;
    bool closeUnattended_ = false;
    int exitStatus_ = 0;
    // The history was read, or there was none: only then may it be replaced.
    bool historyMayReplace_ = true;

    std::unique_ptr<PanelController> panel_;
    std::unique_ptr<TrafficRecorder> trace_;
    // Declared after the recorder it feeds, so it is gone before the recorder.
    std::unique_ptr<TrafficView> trafficView_;
    // Declared after the panel it records, so it is gone before the panel.
    std::unique_ptr<HistoryKeeper> history_;
    DeviceFinder* finder_ = nullptr;
};
