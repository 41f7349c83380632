// Switching a channel by its mode, and the board-wide buttons: each forwards the press to the
// panel, which queues the command on the line; the pictures follow what the panel reports.
#include "app/unit1.h"

#include "vcl/exceptions.h"
#include "vcl/sysutils.h"

std::uint8_t TForm1::AddressOrRaise(const BusAddress& address) {
    if (!address.Ok())
        throw EConvertError(address.error);
    return address.value;
}

std::uint8_t TForm1::BoardAddressOrRaise(int b) const {
    return AddressOrRaise(panel_->BoardBusAddress(b));
}

void TForm1::FillChannelSettings(int n, const QString& name) {
    const Channel& channel = panel_->ChannelAt(n);
    // An unknown mode is no choice of the three: none is shown chosen, so "Change" keeps it
    // until the operator picks one.
    RadioGroup1->SetItemIndex(IsKnownMode(channel.mode) ? channel.mode : -1);
    SelectedItem = n;
    Edit3->SetText(name);
    Edit2->SetText(IntToStr(channel.pulseSeconds));
    TargetBoard(PlaceOfChannel(n).board);
    // Both lists offer every icon there is, so "Change" can give the channel new ones;
    // the channel's own file is always among them and selected. They come from the kept
    // listing of the icon folders: a press never reads a directory.
    ShowIconLists(n);
}

void TForm1::EnableChannelSettings() {
    RadioGroup1->SetEnabled(true);
    Edit2->SetEnabled(true);
    ComboBox6->SetEnabled(true);
    ComboBox3->SetEnabled(true);
}

void TForm1::ShowChannelSettings(int n, const QString& name) {
    FillChannelSettings(n, name);
    EnableChannelSettings();
}

void TForm1::ImageMouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    const int n = Sender->Tag;
    FillChannelSettings(n, OutLabel[n]->Caption());
    // A mode that sends nothing needs no address.
    if (IsKnownMode(panel_->ChannelAt(n).mode))
        BoardAddressOrRaise(PlaceOfChannel(n).board);
    panel_->Press(n);
    // Enabled only once the press is queued: an error above leaves them as they were.
    EnableChannelSettings();
}

void TForm1::ImageMouseUp(TControl* Sender, TMouseButton, TShiftState, int, int) {
    panel_->Release(Sender->Tag);
}

void TForm1::Tovan_send(int channel, bool on) {
    BoardAddressOrRaise(PlaceOfChannel(channel).board);
    panel_->SwitchChannel(channel, on);
}

void TForm1::Tovan_allOn(int board) {
    BoardAddressOrRaise(board);
    panel_->AllOn(board);
}

void TForm1::Tovan_allOff(int board) {
    BoardAddressOrRaise(board);
    panel_->AllOff(board);
}

void TForm1::ReadRelayState(int board) {
    BoardAddressOrRaise(board);
    panel_->ReadRelays(board);
}

void TForm1::ReadInputState(int board) {
    BoardAddressOrRaise(board);
    panel_->ReadInputs(board);
}

void TForm1::Image1MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    ReadRelayState(Sender->Tag);
}

void TForm1::EmptyHalfMouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    ReadInputState(Sender->Tag);
}

void TForm1::Image7MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    Tovan_allOn(Sender->Tag);
}

void TForm1::Image8MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    Tovan_allOff(Sender->Tag);
}
