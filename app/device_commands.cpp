// Reading and setting a device's bus address, and setting its baud rate.
#include "app/unit1.h"

void TForm1::Image4MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    PressFace(Image4, Label4);
}
void TForm1::Image4MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image4, Label4);
}
void TForm1::Image5MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    PressFace(Image5, Label5);
}
void TForm1::Image5MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image5, Label5);
}
void TForm1::Image6MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    PressFace(Image6, Label6);
}
void TForm1::Image6MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image6, Label6);
}
