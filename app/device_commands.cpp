// Reading and setting a device's bus address, and setting its baud rate. The button's face
// stays pressed until the mouse lets go; the reply comes when it comes.
#include "app/unit1.h"

#include "vcl/sysutils.h"

#include <QPointer>

void TForm1::Image4MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image4, Label4, [this] {
        QPointer<TEdit> field = Edit1;
        panel_->ReadAddress([field](const CommandResult& result) {
            if (result.Ok() && field)
                field->SetText(QString::number(result.value));
        });
    });
}

void TForm1::Image4MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image4, Label4);
}

void TForm1::Image5MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image5, Label5, [this] {
        // The outcome is for whoever watches the line; the panel itself shows nothing.
        panel_->SetAddress(LowByte(StrToInt(Edit1->Text())));
    });
}

void TForm1::Image5MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image5, Label5);
}

void TForm1::Image6MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image6, Label6, [this] {
        const std::uint8_t address = LowByte(StrToInt(Edit1->Text()));
        panel_->SetSpeed(address, SpeedCode(ComboBoxSetSpeed->ItemIndex()));
    });
}

void TForm1::Image6MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image6, Label6);
}
