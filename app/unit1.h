// The program's one window: every control, the board panels built at run time, the
// window's state arrays and the serial port. Handlers are grouped by concern in the
// other files of this folder; each reads its controls, calls the core, writes back.
#pragma once

#include "app/environment.h"
#include "app/traffic_view.h"
#include "link/serial_link.h"
#include "link/tcomsocket.h"
#include "modbus/commands.h"
#include "vcl/bitmap.h"
#include "vcl/clientsocket.h"
#include "vcl/controls.h"

#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>

class IconFolders;
class TIniFile;

inline constexpr int kBoardSlots = 16;
inline constexpr int kBoardButtonSlots = 4;
inline constexpr int kChannelSlots = 32;
inline constexpr int kBoards = 2;
inline constexpr int kChannelsPerBoard = kCoilsPerBoard;
inline constexpr int kChannels = kBoards * kChannelsPerBoard;

inline const QString kTitle = QStringLiteral("Modbus Kavel ver. 1.1. ");
inline const QString kLan = QStringLiteral("LAN");
inline const QString kDefaultHostIp = QStringLiteral("127.0.0.1");
inline constexpr int kHistoryLength = 50;

class TForm1 : public QWidget {
    Q_OBJECT
public:
    explicit TForm1(FormEnvironment environment = FormEnvironment::ForExecutable(),
                    QWidget* parent = nullptr);
    ~TForm1() override;

    const FormEnvironment& Environment() const { return environment_; }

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
    TComboBox* ComboBoxPort;
    TComboBox* HostIP;
    TEdit* EditPort;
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
    TClientSocket* ClientSocket1;
    TButton* TrafficButton;

    TCOMSocket COMPort;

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
    std::array<TImage*, kChannelSlots> OutImage{};
    std::array<TImage*, kChannelSlots> InImage{};
    std::array<TLabel*, kChannelSlots> InLabel{};
    std::array<TLabel*, kChannelSlots> OutLabel{};
    std::array<TLabel*, kChannelSlots> ModeLabel{};

    // Channel state.
    std::array<std::int32_t, kChannelSlots> OutMode{};
    std::array<std::int32_t, kChannelSlots> OutTime{};
    std::array<QString, kChannelSlots> ImgOnPath;
    std::array<QString, kChannelSlots> ImgOffPath;
    std::array<std::uint8_t, kChannelSlots> OutState{};
    std::array<TBitmap, kChannelSlots> OnBitmap;
    std::array<TBitmap, kChannelSlots> OffBitmap;

    // What the channel-settings panel edits: -1 nothing, 0..31 a channel, 32 + b board b.
    int SelectedItem = -1;

    // The released and pressed faces of the image buttons: the pictures of EmptyHalf
    // and EmptyHalfPressed.
    const TBitmap* ButtonUpBitmap = nullptr;
    const TBitmap* ButtonDownBitmap = nullptr;

    // Settings file and address history.
    void LoadSettings();
    // The address history back into the address list: the form's own address first, then the
    // file's, each once, the newest kHistoryLength at most.
    void LoadHistory();
    void SaveSettings();
    void FormClose();

    // Folding panels and pressed faces.
    void GroupBox5MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);
    void GroupBox1MouseDown(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y);

    // Connection.
    void ComboBoxPortChange(TControl* Sender);
    void ComboBoxPortDropDown(TControl* Sender);
    void CheckBoxConnectClick(TControl* Sender);
    // Every request goes out through this, on the link chosen at connect.
    ModbusMaster& Bus() { return bus_; }
    // What the status line shows: the link, and the last failure with its time.
    QString StatusLinkText() const;
    QString StatusFailureText() const;
    // The link requests go out on, as the traffic view names it: "COM1", "LAN".
    std::string TrafficLinkName() const;

    // The traffic view: opened by TrafficButton and Ctrl+T; null until first opened.
    void TrafficButtonClick(TControl* Sender);
    TrafficView* Traffic() const { return trafficView_.get(); }

    // Relay board commands. The writes return whether the board confirmed them.
    bool Tovan_send(int channel, bool on);
    bool Tovan_allOn(int board);
    bool Tovan_allOff(int board);
    void ReadRelayState(int board);
    void ReadInputState(int board);
    // Draws a board's relays or inputs as read.
    void ShowRelays(int board, const BoardBits& bits);
    void ShowInputs(int board, const BoardBits& bits);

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

    // ---- A live window: exchanges that keep the window answering, the boards' states read at
    // connect and by polling (app/live_window.cpp, app/polling.cpp).
    // Reads both boards' relays and inputs, so pictures and lamps show what the boards hold.
    void ReadAllStates();
    // Reads one board's relays and inputs; the board is marked when it does not answer.
    void ReadBoardStates(int board);
    void PollCheckClick(TControl* Sender);
    // Per board: polling on or off, and the mark of a board that stopped answering.
    std::array<TCheckBox*, kBoardButtonSlots> PollCheck{};
    std::array<TLabel*, kBoardButtonSlots> NoReplyLabel{};
    // Time between two polls of a board that answers, in milliseconds.
    int PollPeriodMs = 1000;
    // An exchange is running: nothing may start another one.
    bool Busy() const { return bus_.Busy(); }
    // ---- end of the live window's public part.

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void CreateStaticControls();
    void CreateTrafficControls();
    void CreateBoard(int b);
    void CreateChannel(int b, int j);
    void PlaceOnScreen();
    // Tab order, keyboard presses and the names of the picture buttons.
    void SetUpKeyboard();
    // An output's name, number, mode and state, as its tooltip tells them.
    QString OutputDescription(int n) const;

    // Closes the link that was connected, if any; requests then end as not connected.
    void Disconnect();

    // Keeping the link: its state on the status line, the last failure, and a lost link
    // tried again while "connect" stays ticked.
    enum class LinkState { Down, Connecting, Up, Lost };
    void CreateStatusLine();
    void SetLinkState(LinkState state);
    void ReportFailure(const QString& text);
    void ReportNote(const QString& text);
    void LinkLost(const QString& reason);
    // Watches an open serial line, or tries a lost link again.
    void TendLink();
    bool OpenSerial(const QString& name, std::uint32_t baud);
    QString SerialOpenFailure(const QString& name) const;
    // "COM1 (/dev/ttyUSB0) 9600 8N1" or "LAN 127.0.0.1:8090".
    QString LinkName() const;
    LinkState linkState_ = LinkState::Down;
    QString connectedPort_;
    std::uint32_t connectedBaud_ = 0;
    QTimer* linkTimer_ = nullptr;
    QLabel* statusLink_ = nullptr;
    QLabel* statusFailure_ = nullptr;
    std::unique_ptr<ExchangeObserver> statusWatch_;
    // The bus address of board b, from its address box.
    std::uint8_t BoardAddress(int b) const;
    // A relay's state as the board confirmed or reported it: stored and drawn.
    void ShowOutput(int channel, bool on);
    // Draws the face of a pressed (or released) image button and moves its caption. A
    // release of a button that is not pressed changes nothing, so a caption never drifts.
    void PressFace(TImage* image, TLabel* label);
    void ReleaseFace(TImage* image, TLabel* label);
    // The pressed face, then the command. A command that fails releases the face at once:
    // the error box takes the mouse-up that would have released it.
    void RunPressed(TImage* image, TLabel* label, const std::function<void()>& command);
    // The connection panel's choices, from their own section of the settings file.
    void LoadConnection(const TIniFile& ini);
    // Loads an icon "Icons/<name>" from the first icon root that has it.
    void LoadIcon(TBitmap& bitmap, const QString& path) const;
    // The channel-settings panel: filled with channel n, then its fields enabled.
    void FillChannelSettings(int n, const QString& name);
    void EnableChannelSettings();
    // A TIME channel: on now, off again when its time has run out.
    void StartPulse(int n);
    void EndPulse(int n);
    // Each setting's text in the file at load and what the window made of it: a save writes
    // the file's own text back for every setting the window has not changed since, so a
    // value the window cannot show (an address outside its list) survives a close.
    struct LoadedSetting {
        QString text;
        QString shown;
    };
    std::map<QString, LoadedSetting> loadedSettings_;

    std::array<QTimer*, kChannelSlots> pulseTimer_{};
    std::set<const TImage*> pressedFaces_;

    // ---- The live window's private part (app/live_window.cpp, app/polling.cpp).
    void SetUpLiveWindow();
    void CreatePollControls(int b);
    // Given to the bus: runs between the slices of every reply wait.
    void WhileWaiting();
    // Runs `work` now, or as soon as the running exchange has ended.
    void WhenFree(std::function<void()> work);
    void BusyCursorOff();
    void Poll(int b);
    // Shows whether board b answered, and sets how often it is polled.
    void MarkBoard(int b, const Outcome& outcome);
    void ApplyPollPeriod(int b);
    void LoadPollSettings(const QString& value);
    void ShowIconLists(int n);
    std::array<QTimer*, kBoardButtonSlots> pollTimer_{};
    std::array<int, kBoardButtonSlots> pollBackoff_{};
    std::array<bool, kBoardButtonSlots> pollDue_{};
    std::unique_ptr<ExchangeObserver> busyWatch_;
    std::unique_ptr<IconFolders> iconFolders_;
    qint64 exchangeStartMs_ = 0;
    bool busyCursor_ = false;
    // ---- end of the live window's private part.

    FormEnvironment environment_;
    TBitmap buttonUp_;
    TBitmap buttonDown_;
    TBitmap lampOff_;
    TBitmap lampOn_;
    TBitmap buttonSmall_;
    SerialLink serialLink_{COMPort};
    ModbusMaster bus_;
    std::unique_ptr<TrafficRecorder> trace_ =
        std::make_unique<TrafficRecorder>([this] { return TrafficLinkName(); });
    // Declared after the recorder it feeds, so it is gone before the recorder.
    std::unique_ptr<TrafficView> trafficView_;
};
