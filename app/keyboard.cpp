// The window for an operator without a mouse: the order Tab walks through the controls,
// the picture buttons pressed from the keyboard, and what each picture button is called
// for tooltips and assistive tools.
#include "app/unit1.h"

#include <vector>

namespace {

QString ModeName(int mode) {
    switch (mode) {
    case 0:
        return QStringLiteral("MONOSTABIL");
    case 1:
        return QStringLiteral("BISTABIL");
    case 2:
        return QStringLiteral("TIME");
    default:
        return QStringLiteral("no mode");
    }
}

} // namespace

QString TForm1::OutputDescription(int n) const {
    // A MONOSTABIL relay is on while its picture is held, though its stored state went
    // back to 0 when the board confirmed the press.
    const Channel& channel = panel_->ChannelAt(n);
    const bool on = channel.OutState != 0 || (channel.mode == 0 && OutImage[n]->Held());
    return QStringLiteral("%1, channel %2, %3, %4")
        .arg(channel.name)
        .arg(n)
        .arg(ModeName(channel.mode))
        .arg(!channel.known && !OutImage[n]->Held()
                 ? QStringLiteral("state unknown")
                 : on ? QStringLiteral("on") : QStringLiteral("off"));
}

void TForm1::SetUpKeyboard() {
    auto describe = [](TImage* image, TLabel* label, std::function<QString()> text) {
        image->Describe = text;
        if (label)
            label->Describe = std::move(text);
        image->SetKeyboardPressable();
    };
    describe(ChangeButtonImage, ChangeLabel,
             [] { return QStringLiteral("Change: apply the channel or board settings"); });
    describe(Image4, Label4,
             [] { return QStringLiteral("Read Adrress: read a device's bus address"); });
    describe(Image5, Label5, [] {
        return QStringLiteral("Set Adrress: give the device the bus address in the field");
    });
    describe(Image6, Label6,
             [] { return QStringLiteral("Set speed: give the device the speed chosen below"); });
    for (int b = 0; b < kBoards; ++b) {
        // The board as the operator knows it: its number and its caption, which can change.
        auto board = [this, b] {
            return QStringLiteral("board %1 (%2)").arg(b).arg(panel_->BoardAt(b).caption);
        };
        describe(ReadRelaysImage[b], ReadRelaysLabel[b], [board] {
            return QStringLiteral("Read Relays State: read the relays of %1").arg(board());
        });
        describe(AllOnImage[b], AllOnLabel[b], [board] {
            return QStringLiteral("ALL ON: switch every relay of %1 on").arg(board());
        });
        describe(AllOffImage[b], AllOffLabel[b], [board] {
            return QStringLiteral("ALL OFF: switch every relay of %1 off").arg(board());
        });
        describe(ReadInputsImage[b], ReadInputsLabel[b], [board] {
            return QStringLiteral("Read Inputs State: read the inputs of %1").arg(board());
        });
        for (int j = 0; j < kChannelsPerBoard; ++j) {
            const int c = kChannelsPerBoard * b + j;
            describe(OutImage[c], nullptr, [this, c] { return OutputDescription(c); });
        }
    }

    // Tab walks the window as it is read: the side panels from the top, then each board
    // from its outputs, left to right, to its buttons, and the temperature last. Hidden
    // and disabled controls are passed over where they stand.
    std::vector<QWidget*> order = {
        // Connection.
        ComboBoxPort, HostIP, ComboBoxSpeed, ComboBoxFormat, ComboBoxProtocol, EditPort,
        CheckBoxConnect, TrafficButton,
        // Channel settings.
        Edit3, RadioGroup1, Edit2, ComboBox6, ComboBox3, ChangeButtonImage,
        // Device settings.
        Image4, Image5, Edit1, Image6, ComboBoxSetSpeed, DeviceTarget};
    for (int b = 0; b < kBoards; ++b) {
        for (int j = 0; j < kChannelsPerBoard; ++j)
            order.push_back(OutImage[kChannelsPerBoard * b + j]);
        order.insert(order.end(), {ReadRelaysImage[b], AllOnImage[b], AllOffImage[b],
                                   ReadInputsImage[b], AddressCombo[b], PollCheck[b]});
    }
    order.insert(order.end(), {Button1, ComboBox1, TempPollCheck, HistoryButton, FindButton});
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        setTabOrder(order[i], order[i + 1]);
}
