// Folding side panels and the pressed faces of the image buttons.
#include "app/unit1.h"

#include "app/form_layout.h"

namespace {

// The caption strip: a press below it falls on the panel's contents.
constexpr int kCaptionStrip = 20;

} // namespace

// A press on the caption strip (Y under kCaptionStrip) folds or unfolds the connection panel.
// GroupBox1 and GroupBox2 below it move by the same delta, so the stack keeps its gaps. Only a
// height equal to kFoldedHeight counts as folded; any other height folds.
void TForm1::GroupBox5MouseDown(TControl*, TMouseButton, TShiftState, int, int Y) {
    if (Y >= kCaptionStrip)
        return;
    const int delta = kConnectionHeight - kFoldedHeight;
    if (GroupBox5->Height() == kFoldedHeight) {
        GroupBox5->SetHeight(kConnectionHeight);
        GroupBox1->SetTop(GroupBox1->Top() + delta);
        GroupBox2->SetTop(GroupBox2->Top() + delta);
    } else {
        GroupBox5->SetHeight(kFoldedHeight);
        GroupBox1->SetTop(GroupBox1->Top() - delta);
        GroupBox2->SetTop(GroupBox2->Top() - delta);
    }
}

// The same fold for the channel settings panel. Only GroupBox2 lies below it, so only GroupBox2
// moves.
void TForm1::GroupBox1MouseDown(TControl*, TMouseButton, TShiftState, int, int Y) {
    if (Y >= kCaptionStrip)
        return;
    const int delta = kChannelSettingsHeight - kFoldedHeight;
    if (GroupBox1->Height() == kFoldedHeight) {
        GroupBox1->SetHeight(kChannelSettingsHeight);
        GroupBox2->SetTop(GroupBox2->Top() + delta);
    } else {
        GroupBox1->SetHeight(kFoldedHeight);
        GroupBox2->SetTop(GroupBox2->Top() - delta);
    }
}

void TForm1::PressFace(TImage* image, TLabel* label) {
    image->Canvas().Draw(0, 0, buttonDown_);
    // pressedFaces_ records which images are down. The label shifts one pixel down and right only
    // on an image's first press, so pressing twice without a release does not shift it twice.
    if (pressedFaces_.insert(image).second)
        label->move(label->Left() + 1, label->Top() + 1);
}

void TForm1::ReleaseFace(TImage* image, TLabel* label) {
    image->Canvas().Draw(0, 0, buttonUp_);
    // The label moves back only if the image was recorded as pressed, so a release without a press
    // leaves it where it is.
    if (pressedFaces_.erase(image) != 0)
        label->move(label->Left() - 1, label->Top() - 1);
}

// The face shows pressed while command runs. If command throws, the face is released before the
// exception goes on. On a normal return it is left pressed.
void TForm1::RunPressed(TImage* image, TLabel* label, const std::function<void()>& command) {
    PressFace(image, label);
    try {
        command();
    } catch (...) {
        ReleaseFace(image, label);
        throw;
    }
}
