// The channel and board settings editor.
#include "app/unit1.h"

void TForm1::LabelClick(TControl*) {}
void TForm1::GroupBoxClick(TControl*) {}
void TForm1::ChangeButtonImageMouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    PressFace(ChangeButtonImage, ChangeLabel);
}
void TForm1::ChangeButtonImageMouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(ChangeButtonImage, ChangeLabel);
}
