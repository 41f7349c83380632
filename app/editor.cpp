// The channel and board settings editor: choosing what the panel edits and applying it.
#include "app/unit1.h"

#include "cli/script_commands.h"

#include "vcl/sysutils.h"

void TForm1::LabelClick(TControl* Sender) {
    const int n = Sender->Tag;
    if (n >= 0 && n < kChannels && Sender == InLabel[n]) {
        // An input has only a name: the channel fields keep what they show, but cannot be used.
        SelectedItem = kInputItem + n;
        Edit3->SetText(panel_->ChannelAt(n).inputName);
        TargetBoard(PlaceOfChannel(n).board);
        DisableChannelSettings();
        return;
    }
    const auto* label = dynamic_cast<const TLabel*>(Sender);
    ShowChannelSettings(n, label ? label->Caption() : QString());
}

void TForm1::DisableChannelSettings() {
    RadioGroup1->SetEnabled(false);
    Edit2->SetEnabled(false);
    ComboBox6->SetEnabled(false);
    ComboBox3->SetEnabled(false);
}

void TForm1::GroupBoxClick(TControl* Sender) {
    const int b = Sender->Tag;
    SelectedItem = 32 + b;
    // The device panel talks to the board the editor shows, unless the operator chooses.
    TargetBoard(b);
    const auto* box = dynamic_cast<const TGroupBox*>(Sender);
    Edit3->SetText(box ? box->Caption() : panel_->BoardAt(b).caption);
    // A board has only a caption: the channel fields keep what they show, but cannot be used.
    DisableChannelSettings();
}

void TForm1::ChangeButtonImageMouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(ChangeButtonImage, ChangeLabel, [this] {
        if (SelectedItem < 0)
            return;
        if (SelectedItem >= kInputItem) {
            const int n = SelectedItem - kInputItem;
            if (n < kChannels)
                panel_->SetInputName(n, Edit3->Text());
            return;
        }
        if (SelectedItem >= 32) {
            const int b = SelectedItem - 32;
            if (b < kBoards)
                panel_->SetBoardCaption(b, Edit3->Text());
            return;
        }
        const int n = SelectedItem;
        if (n >= kChannels)
            return;
        // Each step stands once done: a step that raises leaves the earlier ones applied.
        panel_->SetChannelName(n, Edit3->Text());
        // Kept as typed, but a script would take it for a channel's number.
        if (NameReadsAsChannelNumber(Edit3->Text())) {
            const ChannelPlace place = PlaceOfChannel(n);
            ReportNote(QStringLiteral("the name '%1' reads as a channel number: scripts refuse "
                                      "it as ambiguous and reach this channel as %2 or %3:%4")
                           .arg(Edit3->Text().trimmed())
                           .arg(n)
                           .arg(place.board + 1)
                           .arg(place.coil));
        }
        // No mode chosen keeps the channel's own, a number the program does not know included.
        if (RadioGroup1->ItemIndex() >= 0)
            panel_->SetChannelMode(n, RadioGroup1->ItemIndex());
        panel_->SetChannelTime(n, StrToInt(Edit2->Text()));
        panel_->SetChannelIcons(n, ComboBox6->Text(), ComboBox3->Text());
        LoadIcons(n);
        // The off icon whatever the relay's state: the next switch or read-back draws the
        // icon that matches.
        DrawChannel(n);
    });
}

void TForm1::ChangeButtonImageMouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(ChangeButtonImage, ChangeLabel);
}
