// The channel and board settings editor: choosing what the panel edits and applying it.
#include "app/unit1.h"

#include "app/channel_text.h"

#include "vcl/sysutils.h"

void TForm1::LabelClick(TControl* Sender) {
    // An input caption names its channel too: its own text becomes the name offered.
    const auto* label = dynamic_cast<const TLabel*>(Sender);
    ShowChannelSettings(Sender->Tag, label ? label->Caption() : QString());
}

void TForm1::GroupBoxClick(TControl* Sender) {
    const int b = Sender->Tag;
    SelectedItem = 32 + b;
    const auto* box = dynamic_cast<const TGroupBox*>(Sender);
    Edit3->SetText(box ? box->Caption() : BoardBox[b]->Caption());
    // A board has only a caption: the channel fields keep what they show, but cannot be used.
    RadioGroup1->SetEnabled(false);
    Edit2->SetEnabled(false);
    ComboBox6->SetEnabled(false);
    ComboBox3->SetEnabled(false);
}

void TForm1::ChangeButtonImageMouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(ChangeButtonImage, ChangeLabel, [this] {
        if (SelectedItem < 0)
            return;
        if (SelectedItem >= 32) {
            const int b = SelectedItem - 32;
            if (b < kBoardSlots && BoardBox[b])
                BoardBox[b]->SetCaption(Edit3->Text());
            return;
        }
        const int n = SelectedItem;
        if (!OutLabel[n])
            return;
        // Each step stands once done: a step that raises leaves the earlier ones applied.
        OutLabel[n]->SetCaption(Edit3->Text());
        OutMode[n] = RadioGroup1->ItemIndex();
        if (const QString letter = ModeLetter(OutMode[n]); !letter.isEmpty())
            ModeLabel[n]->SetCaption(letter);
        OutTime[n] = StrToInt(Edit2->Text());
        ImgOffPath[n] = kIconPrefix + ComboBox3->Text();
        ImgOnPath[n] = kIconPrefix + ComboBox6->Text();
        LoadIcon(OnBitmap[n], ImgOnPath[n]);
        LoadIcon(OffBitmap[n], ImgOffPath[n]);
        // The off icon whatever the relay's state: the next switch or read-back draws the
        // icon that matches.
        OutImage[n]->Canvas().Draw(0, 0, OffBitmap[n]);
    });
}

void TForm1::ChangeButtonImageMouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(ChangeButtonImage, ChangeLabel);
}
