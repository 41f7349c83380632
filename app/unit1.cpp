// Construction and destruction of the window: the static controls of the form and the
// window's place on screen.
#include "app/unit1.h"

#include "app/form_controls.h"
#include "app/form_layout.h"
#include "app/history_keeper.h"
#include "app/history_window.h"
#include "app/icon_folders.h"
#include "cli/traffic.h"

#include "link/com_map.h"
#include "vcl/application.h"
#include "vcl/inifile.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QResource>
#include <QScreen>

#include <functional>

// The form's pictures live in a static library; register them before the first use.
// (Outside any namespace: the macro declares the registration function.)
static void InitFormResources() {
    Q_INIT_RESOURCE(form);
}

namespace {

const QStringList kSpeeds = kBoardSpeedNames;

// The theme's icon is nothing the first paint needs.
constexpr int kThemeIconDelayMs = 500;
constexpr int kIconSide = 64;

QIcon BuiltInIcon() {
    const QResource pixels(QStringLiteral(":/form/relaypanel.rgba"));
    if (!pixels.isValid() || pixels.size() != kIconSide * kIconSide * 4)
        return QIcon();
    // Read where it lies; the pixmap takes its own copy.
    const QImage image(pixels.data(), kIconSide, kIconSide, QImage::Format_RGBA8888);
    return QIcon(QPixmap::fromImage(image));
}

// The form's design size and place.
constexpr int kFormLeft = 1300;
constexpr int kFormTop = 418;

} // namespace

TForm1::TForm1(FormEnvironment environment, QWidget* parent)
    : QWidget(parent), environment_(std::move(environment)),
      panel_(std::make_unique<PanelController>()), trace_(std::make_unique<TrafficRecorder>([this] {
          return panel_->TrafficLinkName().toStdString();
      })) {
    trace_->SetWireLink([this] { return panel_->ActiveLink(); });
    QFont font = this->font();
    font.setPixelSize(11);
    setFont(font);
    setFixedSize(kClientWidth, kClientHeight + kStatusLineHeight);
    ComMapRoots roots = GetComMapRoots();
    roots.portsDir = environment_.portsDir.toStdString();
    SetComMapRoots(roots);
    InitFormResources();
    buttonUp_ = TBitmap::FromResource(":/form/button_up.bmp");
    buttonDown_ = TBitmap::FromResource(":/form/button_down.bmp");
    lampOff_ = TBitmap::FromResource(":/form/lamp_off.bmp");
    lampOn_ = TBitmap::FromResource(":/form/lamp_on.bmp");
    buttonSmall_ = TBitmap::FromResource(":/form/button_small.bmp");

    panel_->AddObserver(trace_.get());
    successWatch_ = std::make_unique<SuccessWatch>(*this);
    panel_->AddObserver(successWatch_.get());
    CreateStaticControls();
    CreateStatusLine();
    CreateHistoryControls();
    setWindowTitle(kTitle);
    // The built-in icon at once, from its raw pixels; the theme's, where the desktop has one,
    // once the window is up: looking it up reads the icon theme and wakes Qt's image reader
    // with every format plugin, which cost a fifth of the start.
    setWindowIcon(BuiltInIcon());
    QTimer::singleShot(kThemeIconDelayMs, this, [this] {
        if (const QIcon theme = QIcon::fromTheme(QStringLiteral("relaypanel")); !theme.isNull())
            setWindowIcon(theme);
    });
    for (int b = 0; b < kBoards; ++b) {
        CreateBoard(b);
        for (int j = 0; j < kChannelsPerBoard; ++j)
            CreateChannel(b, j);
        CreatePollControls(b);
    }
    NameControls();
    // OnBitmap and OffBitmap hold empty bitmaps for every channel from the start.
    PlaceOnScreen();
    ConnectToPanel();
    connect(panel_.get(), &PanelController::Ended, this, &TForm1::Ended);
    SetUpLiveWindow();
    LoadSettings();
    LoadHistory();
    SetUpHistory();
    // Edits from here on are the operator's (or a script's): each is kept at once.
    connect(panel_.get(), &PanelController::Edited, this, &TForm1::ScheduleSave);
    SetUpKeyboard();
}

TForm1::~TForm1() {
    // A key that holds a picture button down is let go while the window is whole: taking
    // the focus away releases it.
    if (QWidget* focus = QApplication::focusWidget(); focus && isAncestorOf(focus))
        focus->clearFocus();
    // Nothing the panel does from here may reach a window on its way out.
    panel_->disconnect(this);
    panel_->RemoveObserver(trace_.get());
    panel_->RemoveObserver(successWatch_.get());
    if (!panel_->HasEnded() && (panel_->Owes() || (panel_->Ending() && panel_->Busy()))) {
        // Gone without a close, or before its end was through: the panel outlives the window
        // until it has sent what its relays are owed (that release first of all) and closed
        // the line, from the event loop that runs on, once whatever the window held is gone.
        // With nothing owed, the line closes with the panel at once.
        PanelController* panel = panel_.release();
        panel->setParent(QCoreApplication::instance());
        connect(panel, &PanelController::Ended, panel, &QObject::deleteLater);
        QMetaObject::invokeMethod(panel, &PanelController::End, Qt::QueuedConnection);
    }
    if (busyCursor_)
        QGuiApplication::restoreOverrideCursor();
}

void TForm1::NameControls() {
    const std::pair<QObject*, const char*> named[] = {
        {Image1, "Image1"},
        {EmptyHalf, "EmptyHalf"},
        {EmptyHalfPressed, "EmptyHalfPressed"},
        {Image2, "Image2"},
        {Image3, "Image3"},
        {Image7, "Image7"},
        {Image8, "Image8"},
        {GroupBox5, "GroupBox5"},
        {Label1, "Label1"},
        {Label3, "Label3"},
        {ComboBoxSpeed, "ComboBoxSpeed"},
        {ComboBoxFormat, "ComboBoxFormat"},
        {ComboBoxPort, "ComboBoxPort"},
        {HostIP, "HostIP"},
        {EditPort, "EditPort"},
        {ComboBoxProtocol, "ComboBoxProtocol"},
        {CheckBoxConnect, "CheckBoxConnect"},
        {GroupBox1, "GroupBox1"},
        {ChangeButtonImage, "ChangeButtonImage"},
        {ChangeLabel, "ChangeLabel"},
        {Edit3, "Edit3"},
        {RadioGroup1, "RadioGroup1"},
        {GroupBox6, "GroupBox6"},
        {ComboBox3, "ComboBox3"},
        {GroupBox7, "GroupBox7"},
        {ComboBox6, "ComboBox6"},
        {Edit2, "Edit2"},
        {GroupBox2, "GroupBox2"},
        {Image4, "Image4"},
        {Label4, "Label4"},
        {Image5, "Image5"},
        {Image6, "Image6"},
        {Label5, "Label5"},
        {Label6, "Label6"},
        {Edit1, "Edit1"},
        {ComboBoxSetSpeed, "ComboBoxSetSpeed"},
        {Panel1, "Panel1"},
        {GroupBox3, "GroupBox3"},
        {Label9, "Label9"},
        {Label10, "Label10"},
        {Label8, "Label8"},
        {Label7, "Label7"},
        {Button1, "Button1"},
        {ComboBox1, "ComboBox1"},
        {TrafficButton, "TrafficButton"},
        {DeviceTarget, "DeviceTarget"},
        {FindButton, "FindButton"},
        {reconnectButton_, "ReconnectButton"},
        {statusLink_, "StatusLink"},
        {statusFailure_, "StatusFailure"},
    };
    for (const auto& [control, name] : named)
        control->setObjectName(QLatin1String(name));
    auto number = [](auto& controls, const char* name) {
        for (std::size_t i = 0; i < controls.size(); ++i)
            if (controls[i])
                controls[i]->setObjectName(QLatin1String(name) + QString::number(i));
    };
    number(BoardBox, "BoardBox");
    number(AddressCombo, "AddressCombo");
    number(ReadRelaysImage, "ReadRelaysImage");
    number(ReadInputsImage, "ReadInputsImage");
    number(AllOnImage, "AllOnImage");
    number(AllOffImage, "AllOffImage");
    number(ReadRelaysLabel, "ReadRelaysLabel");
    number(ReadInputsLabel, "ReadInputsLabel");
    number(AllOnLabel, "AllOnLabel");
    number(AllOffLabel, "AllOffLabel");
    number(PollCheck, "PollCheck");
    number(NoReplyLabel, "NoReplyLabel");
    number(OutImage, "OutImage");
    number(InImage, "InImage");
    number(InLabel, "InLabel");
    number(OutLabel, "OutLabel");
    number(ModeLabel, "ModeLabel");
}

void TForm1::CreateStaticControls() {
    auto mouse = [this](auto method) -> TMouseEvent { return std::bind_front(method, this); };
    auto notify = [this](auto method) -> TNotifyEvent { return std::bind_front(method, this); };

    Image1 = Make<TImage>(this, 560, 104, 68, 64);
    Image1->SetVisible(false);
    Image1->OnMouseDown = mouse(&TForm1::Image1MouseDown);
    EmptyHalf = Make<TImage>(this, 560, 8, 105, 41);
    EmptyHalf->SetPicture(buttonUp_);
    EmptyHalf->SetVisible(false);
    EmptyHalf->OnMouseDown = mouse(&TForm1::EmptyHalfMouseDown);
    EmptyHalfPressed = Make<TImage>(this, 560, 56, 105, 41);
    EmptyHalfPressed->SetPicture(buttonDown_);
    EmptyHalfPressed->SetVisible(false);
    Image2 = Make<TImage>(this, 560, 176, 73, 68);
    Image2->SetPicture(lampOff_);
    Image2->SetVisible(false);
    Image3 = Make<TImage>(this, 560, 248, 73, 69);
    Image3->SetPicture(lampOn_);
    Image3->SetVisible(false);
    // Image7 and Image8 lie under the first board panel: templates that are never seen.
    Image7 = Make<TImage>(this, 744, 24, 49, 41);
    Image7->SetPicture(buttonSmall_);
    Image7->OnMouseDown = mouse(&TForm1::Image7MouseDown);
    Image8 = Make<TImage>(this, 744, 104, 49, 41);
    Image8->SetPicture(buttonSmall_);
    Image8->OnMouseDown = mouse(&TForm1::Image8MouseDown);

    GroupBox5 = Make<TGroupBox>(this, 8, 8, 161, kConnectionHeight);
    GroupBox5->SetCaption("Connection");
    GroupBox5->OnMouseDown = mouse(&TForm1::GroupBox5MouseDown);
    Label1 = MakeLabel(GroupBox5, 8, 56, "IP address");
    Label3 = MakeLabel(GroupBox5, 8, 104, "Port");
    ComboBoxSpeed = MakeCombo(GroupBox5, TComboBoxStyle::csDropDown, 8, 72, 80, 21);
    ComboBoxSpeed->AddItems(kSpeeds);
    ComboBoxSpeed->SetText("115200");
    ComboBoxSpeed->SetVisible(false);
    // Beside the speed: parity and stop bits, for the many devices that are not 8N1.
    ComboBoxFormat = MakeCombo(GroupBox5, TComboBoxStyle::csDropDownList, 92, 72, 61, 21);
    ComboBoxFormat->AddItems(kLineFormats);
    ComboBoxFormat->SetItemIndex(0);
    ComboBoxFormat->setToolTip(
        QStringLiteral("Line format: data bits, parity (N, E, O), stop bits"));
    ComboBoxFormat->SetVisible(false);
    ComboBoxPort = MakeCombo(GroupBox5, TComboBoxStyle::csDropDown, 8, 24, 145, 21);
    ComboBoxPort->AddItem(kLan);
    ComboBoxPort->SetItemIndex(0);
    ComboBoxPort->OnChange = notify(&TForm1::ComboBoxPortChange);
    ComboBoxPort->OnDropDown = notify(&TForm1::ComboBoxPortDropDown);
    HostIP = MakeCombo(GroupBox5, TComboBoxStyle::csDropDown, 9, 72, 104, 21);
    HostIP->AddItem(kDefaultHostIp);
    HostIP->SetItemIndex(0);
    EditPort = Make<TEdit>(GroupBox5, 8, 120, 105, 19);
    EditPort->SetText("8090");
    // What the gateway speaks, in the row of the port's label: the form leaves room there.
    ComboBoxProtocol = MakeCombo(GroupBox5, TComboBoxStyle::csDropDownList, 44, 98, 109, 21);
    for (int p = 0; p < kLanProtocolCount; ++p)
        ComboBoxProtocol->AddItem(QLatin1String(LanProtocolText(static_cast<LanProtocol>(p))));
    ComboBoxProtocol->SetItemIndex(0);
    ComboBoxProtocol->setToolTip(QStringLiteral("What the LAN gateway speaks"));
    CheckBoxConnect = Make<TCheckBox>(GroupBox5, 8, 160, 65, 17);
    CheckBoxConnect->setText("connect");
    CheckBoxConnect->OnClick = notify(&TForm1::CheckBoxConnectClick);
    CreateTrafficControls();

    GroupBox1 = Make<TGroupBox>(this, 8, 200, 161, kChannelSettingsHeight);
    GroupBox1->SetCaption("Chanel settings");
    GroupBox1->OnMouseDown = mouse(&TForm1::GroupBox1MouseDown);
    ChangeButtonImage = Make<TImage>(GroupBox1, 33, 232, 96, 33);
    ChangeButtonImage->SetPicture(buttonUp_);
    ChangeButtonImage->OnMouseDown = mouse(&TForm1::ChangeButtonImageMouseDown);
    ChangeButtonImage->OnMouseUp = mouse(&TForm1::ChangeButtonImageMouseUp);
    ChangeLabel = MakeLabel(GroupBox1, 60, 244, "Change");
    ChangeLabel->SetFontColor(ButtonCaptionColor());
    ChangeLabel->OnMouseDown = ChangeButtonImage->OnMouseDown;
    ChangeLabel->OnMouseUp = ChangeButtonImage->OnMouseUp;
    Edit3 = Make<TEdit>(GroupBox1, 8, 20, 145, 21);
    Edit3->SetText("Edit3");
    RadioGroup1 = new TRadioGroup(GroupBox1, {"MONOSTABIL", "BISTABIL", "TIME"});
    RadioGroup1->SetBounds(8, 49, 145, 80);
    RadioGroup1->setTitle("Mode");
    RadioGroup1->SetItemIndex(1);
    GroupBox6 = Make<TGroupBox>(GroupBox1, 7, 185, 146, 40);
    GroupBox6->SetCaption("Off icon ");
    ComboBox3 = MakeCombo(GroupBox6, TComboBoxStyle::csDropDownList, 3, 15, 134, 21);
    ComboBox3->Sorted = true;
    GroupBox7 = Make<TGroupBox>(GroupBox1, 8, 137, 145, 40);
    GroupBox7->SetCaption("On icon ");
    ComboBox6 = MakeCombo(GroupBox7, TComboBoxStyle::csDropDownList, 4, 15, 133, 21);
    ComboBox6->Sorted = true;
    Edit2 = Make<TEdit>(GroupBox1, 72, 103, 73, 21);
    Edit2->SetText("5");

    GroupBox2 = Make<TGroupBox>(this, 8, 488, 161, 201);
    GroupBox2->SetCaption("Device settings");
    Image4 = Make<TImage>(GroupBox2, 9, 24, 96, 33);
    Image4->SetPicture(buttonUp_);
    Image4->OnMouseDown = mouse(&TForm1::Image4MouseDown);
    Image4->OnMouseUp = mouse(&TForm1::Image4MouseUp);
    Label4 = MakeLabel(GroupBox2, 28, 36, "Read Adrress");
    Image5 = Make<TImage>(GroupBox2, 9, 64, 96, 33);
    Image5->SetPicture(buttonUp_);
    Image5->OnMouseDown = mouse(&TForm1::Image5MouseDown);
    Image5->OnMouseUp = mouse(&TForm1::Image5MouseUp);
    Image6 = Make<TImage>(GroupBox2, 9, 104, 96, 33);
    Image6->SetPicture(buttonUp_);
    Image6->OnMouseDown = mouse(&TForm1::Image6MouseDown);
    Image6->OnMouseUp = mouse(&TForm1::Image6MouseUp);
    Label5 = MakeLabel(GroupBox2, 28, 76, "Set Adrress");
    Label6 = MakeLabel(GroupBox2, 28, 116, "Set speed");
    for (auto [image, label] : {std::pair{Image4, Label4}, {Image5, Label5}, {Image6, Label6}}) {
        label->SetFontColor(ButtonCaptionColor());
        label->OnMouseDown = image->OnMouseDown;
        label->OnMouseUp = image->OnMouseUp;
    }
    Edit1 = Make<TEdit>(GroupBox2, 112, 68, 41, 21);
    Edit1->SetText("0");
    ComboBoxSetSpeed = MakeCombo(GroupBox2, TComboBoxStyle::csDropDown, 24, 152, 73, 21);
    ComboBoxSetSpeed->AddItems(kSpeeds);
    ComboBoxSetSpeed->SetItemIndex(2);
    ComboBoxSetSpeed->OnChange = notify(&TForm1::ComboBoxPortChange);
    ComboBoxSetSpeed->OnDropDown = notify(&TForm1::ComboBoxPortDropDown);

    Panel1 = Make<TPanel>(this, 184, 472, 345, 201);
    GroupBox3 = Make<TGroupBox>(Panel1, 16, 16, 313, 169);
    GroupBox3->SetCaption("Temperature");
    Label9 = MakeLabel(GroupBox3, 232, 66, "ID");
    Label10 = MakeLabel(GroupBox3, 8, 148, "STATUS");
    Label8 = MakeLabel(GroupBox3, 8, 88, "Text=");
    Label8->SetFontPixelHeight(20);
    Label7 = MakeLabel(GroupBox3, 8, 32, "Tint=");
    Label7->SetFontPixelHeight(20);
    Button1 = Make<TButton>(GroupBox3, 192, 16, 113, 33);
    Button1->setText("Read Temp");
    Button1->OnClick = notify(&TForm1::Button1Click);
    ComboBox1 = MakeCombo(GroupBox3, TComboBoxStyle::csDropDown, 264, 64, 41, 21);
    QStringList ids;
    for (int id = 1; id <= 62; ++id)
        ids.append(QString::number(id));
    ids.append(QString());
    ComboBox1->AddItems(ids);
    ComboBox1->SetText("1");

    CreateDeviceTarget();
    CreateFinderControls();
}

void TForm1::PlaceOnScreen() {
    // The form's own size: whatever it holds now, not only the design's panels.
    const QRect design(QPoint(kFormLeft, kFormTop), size());
    QScreen* best = nullptr;
    int bestArea = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect avail = screen->availableGeometry();
        if (avail.contains(design)) {
            move(design.topLeft());
            return;
        }
        const QRect overlap = avail.intersected(design);
        const int area = overlap.isEmpty() ? 0 : overlap.width() * overlap.height();
        if (area > bestArea) {
            bestArea = area;
            best = screen;
        }
    }
    if (!best)
        return;
    // A design laid out for a wide desktop must not open half off a laptop's screen.
    const QRect avail = best->availableGeometry();
    const int left = std::clamp(design.left(), avail.left(),
                                std::max(avail.left(), avail.right() - design.width()));
    const int top = std::clamp(design.top(), avail.top(),
                               std::max(avail.top(), avail.bottom() - design.height()));
    move(left, top);
}

void TForm1::closeEvent(QCloseEvent* event) {
    // Whatever could not be saved has been reported; the window closes all the same, and the
    // panel lets its relays go behind it. A scan gives the line back first.
    if (!closing_) {
        closing_ = true;
        CloseFinder();
        Dispatch([&] { FormClose(); });
        EndPanel();
    }
    event->accept();
}

void TForm1::EndPanel() {
    panel_->End();
}

void TForm1::CloseUnattended(const QString& why) {
    closeUnattended_ = true;
    qCInfo(lcFiles).noquote() << "closing:" << why;
    window()->close();
}
