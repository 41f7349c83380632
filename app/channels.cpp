// Switching a channel by its mode, and the board-wide buttons.
#include "app/unit1.h"

void TForm1::ImageMouseDown(TControl*, TMouseButton, TShiftState, int, int) {}
void TForm1::ImageMouseUp(TControl*, TMouseButton, TShiftState, int, int) {}
void TForm1::ShowChannelSettings(int, const QString&) {}
void TForm1::EndPulse(int) {}
void TForm1::Image1MouseDown(TControl*, TMouseButton, TShiftState, int, int) {}
void TForm1::EmptyHalfMouseDown(TControl*, TMouseButton, TShiftState, int, int) {}
void TForm1::Image7MouseDown(TControl*, TMouseButton, TShiftState, int, int) {}
void TForm1::Image8MouseDown(TControl*, TMouseButton, TShiftState, int, int) {}
