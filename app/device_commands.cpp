// Reading and setting a device's bus address, and setting its baud rate.
#include "app/unit1.h"

#include "modbus/frames.h"
#include "modbus/replies.h"
#include "vcl/sysutils.h"

void TForm1::Image4MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image4, Label4, [this] {
        const Frame request = ReadAddressFrame();
        const auto reply = Transact(request);
        // The request went to address 0: the device answers under its own address or under
        // 0, so only length, CRC and function tell a sound reply.
        if (!reply || CheckReply(*reply, request, false) != ReplyFault::None)
            return;
        Edit1->SetText(QString::number(AddressLowByte(*reply)));
    });
}

void TForm1::Image4MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image4, Label4);
}

void TForm1::Image5MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image5, Label5, [this] {
        // The device's answer is awaited, so the line is quiet again, but never reported.
        Transact(SetAddressFrame(LowByte(StrToInt(Edit1->Text()))));
    });
}

void TForm1::Image5MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image5, Label5);
}

void TForm1::Image6MouseDown(TControl*, TMouseButton, TShiftState, int, int) {
    RunPressed(Image6, Label6, [this] {
        const std::uint8_t address = LowByte(StrToInt(Edit1->Text()));
        Transact(SetSpeedFrame(address, SpeedCode(ComboBoxSetSpeed->ItemIndex())));
    });
}

void TForm1::Image6MouseUp(TControl*, TMouseButton, TShiftState, int, int) {
    ReleaseFace(Image6, Label6);
}
