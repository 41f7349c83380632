// Reading and setting a device's bus address, and setting its baud rate, on the target the
// operator chose: one board, or every device on the line (address 0), which is asked only after
// the operator confirms it in words that say what it does. The button's face stays pressed
// until the mouse lets go; the reply comes when it comes.
#include "app/unit1.h"

#include "app/device_finder.h"
#include "vcl/application.h"
#include "vcl/sysutils.h"

#include <QKeySequence>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShortcut>

namespace {

// Index of the target list's last item. It matches "every device" only while ShowDeviceTargets
// lists exactly two boards before it.
constexpr int kEveryDevice = 2; // the target list's last item: address 0

// Indexed by ComboBoxSetSpeed's item index.
const QStringList kSpeedNames = kBoardSpeedNames;

} // namespace

// A drop-down list, so only the listed targets can be chosen, never typed text.
void TForm1::CreateDeviceTarget() {
    // Below the speed list, where the device panel has room.
    DeviceTarget = new TComboBox(GroupBox2, TComboBoxStyle::csDropDownList);
    DeviceTarget->SetBounds(9, 176, 144, 20);
    DeviceTarget->setToolTip(
        QStringLiteral("The device Read Adrress, Set Adrress and Set speed talk to"));
    ShowDeviceTargets();
}

// Lists one item per board, numbered from 1, with its address text or "none", then the
// every-device item. Board 0 with address text "5" shows "board 1 (address 5)". When the count is
// unchanged, the texts are replaced in place and the choice stays. Otherwise the list is rebuilt
// and the earlier index is restored, with no choice (-1) becoming 0.
void TForm1::ShowDeviceTargets() {
    const int chosen = std::max(0, DeviceTarget->ItemIndex());
    QStringList items;
    for (int b = 0; b < kBoards; ++b)
        items << QStringLiteral("board %1 (address %2)")
                     .arg(b + 1)
                     .arg(panel_->BoardAt(b).addressText.isEmpty()
                              ? QStringLiteral("none")
                              : panel_->BoardAt(b).addressText);
    items << QStringLiteral("every device (address 0)");
    if (DeviceTarget->ItemCount() == items.size()) {
        for (int i = 0; i < items.size(); ++i)
            DeviceTarget->setItemText(i, items[i]);
        return;
    }
    DeviceTarget->ClearItems();
    DeviceTarget->AddItems(items);
    DeviceTarget->SetItemIndex(chosen);
}

// Indexes outside the boards are ignored, so picking a channel never chooses "every device".
void TForm1::TargetBoard(int b) {
    if (b >= 0 && b < kBoards)
        DeviceTarget->SetItemIndex(b);
}

// No choice, or the every-device item, gives 0. A board's address text that is not a valid
// non-zero address raises EConvertError through AddressOrRaise.
std::uint8_t TForm1::TargetAddress() const {
    const int target = DeviceTarget->ItemIndex();
    if (target < 0 || target >= kEveryDevice)
        return 0;
    // One board is one device: its address is never 0, which every device takes.
    return AddressOrRaise(
        ParseBusAddress(panel_->BoardAt(target).addressText, AddressZero::Refused));
}

// Runs the command at once unless "every device" is chosen. Otherwise it shows a non-modal box,
// deleted when closed, with Cancel as the default button. The command is dispatched only when the
// "Send to every device" button is clicked.
void TForm1::ConfirmEveryDevice(const QString& what, std::function<void()> command) {
    if (DeviceTarget->ItemIndex() != kEveryDevice) {
        command();
        return;
    }
    // Every device on the line takes a request to address 0: two boards would end up alike.
    auto* box = new QMessageBox(
        QMessageBox::Warning, QStringLiteral("Every device on the line"),
        QStringLiteral("%1 goes to address 0: every device on the line takes it. Connect only "
                       "the board to change, then go on.")
            .arg(what),
        QMessageBox::Cancel, this);
    QPushButton* go =
        box->addButton(QStringLiteral("Send to every device"), QMessageBox::AcceptRole);
    box->setDefaultButton(QMessageBox::Cancel);
    // Fixed object names let the box and its button be found by name.
    box->setObjectName(QStringLiteral("ConfirmEveryDevice"));
    go->setObjectName(QStringLiteral("SendToEveryDevice"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The form is the connection's context, so the slot goes away with the form; the command is
    // moved into it and lives as long as the box.
    connect(box, &QMessageBox::buttonClicked, this,
            [go, command = std::move(command)](QAbstractButton* clicked) {
                if (clicked == go)
                    Dispatch(command);
            });
    box->open();
}

void TForm1::Image4MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image4, Label4, [this] {
        // A QPointer, so a reply that arrives after the edit is gone writes nothing.
        QPointer<TEdit> field = Edit1;
        panel_->ReadAddress(TargetAddress(), [field](const CommandResult& result) {
            if (result.Ok() && field)
                field->SetText(QString::number(result.value));
        });
    });
}

void TForm1::Image4MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image4, Label4);
}

void TForm1::Image5MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    // Both addresses are parsed before any question, so a bad text raises before a box appears. A
    // new address of 0 is refused. With board 0 at "3" and Edit1 "7", the question reads "Give
    // board 1 (address 3) the new bus address 7?".
    RunPressed(Image5, Label5, [this] {
        const int board = DeviceTarget->ItemIndex();
        const std::uint8_t target = TargetAddress();
        const std::uint8_t address =
            AddressOrRaise(ParseBusAddress(Edit1->Text(), AddressZero::Refused));
        auto command = [this, target, address] {
            // Only a successful write is followed by a read at the new address.
            panel_->SetAddress(target, address, [this, address](const CommandResult& result) {
                if (result.Ok())
                    ReadBackAddress(address);
            });
        };
        if (board == kEveryDevice) {
            ConfirmEveryDevice(QStringLiteral("Set Adrress %1").arg(address), std::move(command));
            return;
        }
        ConfirmOneBoard(QStringLiteral("Set Adrress"),
                        QStringLiteral("Give board %1 (address %2) the new bus address %3? It "
                                       "answers only there afterwards.")
                            .arg(board + 1)
                            .arg(target)
                            .arg(address),
                        QStringLiteral("Set address %1").arg(address), std::move(command));
    });
}

// Reads at the new address. A note is given only when the reply succeeds and reports that same
// address. Otherwise the failure tells a wrong reported address apart from no answer.
void TForm1::ReadBackAddress(std::uint8_t address) {
    // The write's reply came from the old address; only a reply from the new one shows that
    // the board answers there.
    panel_->ReadAddress(address, [this, address](const CommandResult& check) {
        if (check.Ok() && check.value == address) {
            ReportNote(QStringLiteral("the device answers at address %1 now").arg(address));
            return;
        }
        ReportFailure(
            check.Ok()
                ? QStringLiteral("the device took the new address %1, but the device at %1 "
                                 "reports address %2")
                      .arg(address)
                      .arg(check.value)
                : QStringLiteral("the device took the new address %1, but does not answer "
                                 "there: %2")
                      .arg(address)
                      .arg(QString::fromStdString(check.Text())));
    });
}

// Asks even for one board. Cancel is the default, and the command is dispatched only through the
// go button captioned go.
void TForm1::ConfirmOneBoard(const QString& title, const QString& question, const QString& go,
                             std::function<void()> command) {
    auto* box =
        new QMessageBox(QMessageBox::Question, title, question, QMessageBox::Cancel, this);
    QPushButton* goButton = box->addButton(go, QMessageBox::AcceptRole);
    box->setDefaultButton(QMessageBox::Cancel);
    box->setObjectName(QStringLiteral("ConfirmOneBoard"));
    goButton->setObjectName(QStringLiteral("ConfirmOneBoardGo"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::buttonClicked, this,
            [goButton, command = std::move(command)](QAbstractButton* clicked) {
                if (clicked == goButton)
                    Dispatch(command);
            });
    box->open();
}

void TForm1::Image5MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image5, Label5);
}

void TForm1::Image6MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image6, Label6, [this] {
        const int board = DeviceTarget->ItemIndex();
        const std::uint8_t target = TargetAddress();
        const int item = ComboBoxSetSpeed->ItemIndex();
        // An index outside kSpeedNames gives an empty speed. Its toInt() is 0, so
        // BoardSpeedCode(0) is what is sent.
        const QString speed =
            item >= 0 && item < kSpeedNames.size() ? kSpeedNames[item] : QString();
        const bool one = board != kEveryDevice;
        auto command = [this, target, item, speed, one] {
            panel_->SetSpeed(target, BoardSpeedCode(speed.toInt()),
                             [this, speed, one](const CommandResult& result) {
                                 // A reconnect is offered only when the write succeeded and a
                                 // speed name was known.
                                 if (result.Ok() && !speed.isEmpty())
                                     OfferReconnect(speed, one);
                             });
        };
        if (!one) {
            ConfirmEveryDevice(QStringLiteral("Set speed %1").arg(speed), std::move(command));
            return;
        }
        // "9600" shows as "9600 baud"; an empty speed as "no speed".
        const QString shown = speed.isEmpty() ? QStringLiteral("no speed") : speed + " baud";
        ConfirmOneBoard(QStringLiteral("Set speed"),
                        QStringLiteral("Set board %1 (address %2) to %3? It talks only at that "
                                       "speed afterwards; the other devices on the line keep "
                                       "theirs.")
                            .arg(board + 1)
                            .arg(target)
                            .arg(shown),
                        QStringLiteral("Set speed %1").arg(speed), std::move(command));
    });
}

void TForm1::Image6MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image6, Label6);
}

// The note differs for one device or every device. The button's caption and its "speed" property
// both carry the speed text before it is shown.
void TForm1::OfferReconnect(const QString& speed, bool oneDevice) {
    ReportNote(oneDevice ? QStringLiteral("the device talks at %1 baud now; the other devices on "
                                          "the line keep their speed")
                               .arg(speed)
                         : QStringLiteral("the device talks at %1 baud now: reconnect at that "
                                          "speed")
                               .arg(speed));
    reconnectButton_->setText(QStringLiteral("Reconnect at %1").arg(speed));
    reconnectButton_->setProperty("speed", speed);
    reconnectButton_->show();
}

void TForm1::CreateFinderControls() {
    // Right of the temperature panel, where the form is empty.
    FindButton = new TButton(this);
    FindButton->SetBounds(548, 480, 113, 33);
    FindButton->setText(QStringLiteral("Find devices"));
    FindButton->setToolTip(
        QStringLiteral("Scan the line for devices at every speed and address (Ctrl+F)"));
    FindButton->OnClick = [this](TControl*) { FindDevicesClick(); };
    // Ctrl+F goes through Dispatch, as the confirmed commands do; the button calls
    // FindDevicesClick directly.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_F), this);
    connect(shortcut, &QShortcut::activated, this,
            [this] { Dispatch([this] { FindDevicesClick(); }); });
}

void TForm1::FindDevicesClick() {
    // The finder starts from the fields as they stand now.
    TakeLinkSettings();
    // Built once and reused; Prepare runs on every press.
    if (!finder_) {
        // The speed and format with the address: a device found at 19200 8E1 is reached only
        // there.
        auto takeLine = [this](int baud, const QString& format) {
            // A found device without a known speed leaves the line settings alone.
            if (baud <= 0)
                return;
            ComboBoxSpeed->SetText(QString::number(baud));
            // An unknown format keeps the format shown.
            if (const int index = static_cast<int>(kLineFormats.indexOf(format)); index >= 0)
                ComboBoxFormat->SetItemIndex(index);
            TakeLinkSettings();
        };
        // Builds, for board b, the callback that writes a found address into that board's address
        // text and takes its line settings.
        auto useAsBoard = [this, takeLine](int b) {
            return [this, b, takeLine](int address, int baud, const QString& format) {
                panel_->SetBoardAddressText(b, QString::number(address));
                takeLine(baud, format);
            };
        };
        finder_ = new DeviceFinder(
            *panel_, useAsBoard(0), useAsBoard(1),
            [this, takeLine](int address, int baud, const QString& format) {
                // Writes the found address into ComboBox1, whose text TakeLinkSettings carries as
                // the link's tempId.
                ComboBox1->SetText(QString::number(address));
                takeLine(baud, format);
            },
            this);
        finder_->setObjectName(QStringLiteral("DeviceFinder"));
    }
    finder_->Prepare();
    finder_->show();
    finder_->raise();
    finder_->activateWindow();
}

void TForm1::CloseFinder() {
    // Its close cancels a scan and gives the line back as it was.
    if (finder_)
        finder_->close();
}
