// Reading and setting a device's bus address, and setting its baud rate.
#include "app/unit1.h"

#include "vcl/sysutils.h"

void TForm1::Image4MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image4, Label4, [this] {
        const Reading<std::uint8_t> address = bus_.ReadAddress();
        if (address.Ok())
            Edit1->SetText(QString::number(address.value));
    });
}

void TForm1::Image4MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image4, Label4);
}

void TForm1::Image5MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image5, Label5, [this] {
        // The outcome is kept for whoever watches the line; the panel itself shows nothing.
        (void)bus_.SetAddress(LowByte(StrToInt(Edit1->Text())));
    });
}

void TForm1::Image5MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image5, Label5);
}

void TForm1::Image6MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image6, Label6, [this] {
        const std::uint8_t address = LowByte(StrToInt(Edit1->Text()));
        (void)bus_.SetSpeed(address, SpeedCode(ComboBoxSetSpeed->ItemIndex()));
    });
}

void TForm1::Image6MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image6, Label6);
}
