// Relay board commands: one coil, all coils, and reading coils and inputs back.
#include "app/unit1.h"

#include "vcl/sysutils.h"

// The board's address is the address box's current text read as an integer, passed through
// LowByte. It is read at each command, so an edit applies to the next one.
std::uint8_t TForm1::BoardAddress(int b) const {
    return LowByte(StrToInt(AddressCombo[b]->Text()));
}

// PlaceOfChannel maps the panel-wide channel number to a board and a coil on it. The result is
// true only when the reply is Ok().
bool TForm1::Tovan_send(int channel, bool on) {
    const ChannelPlace place = PlaceOfChannel(channel);
    return bus_.SwitchCoil(BoardAddress(place.board), place.coil, on).Ok();
}

// One write sets every coil of the board at once.
bool TForm1::Tovan_allOn(int board) {
    return bus_.WriteAllCoils(BoardAddress(board), true).Ok();
}

bool TForm1::Tovan_allOff(int board) {
    return bus_.WriteAllCoils(BoardAddress(board), false).Ok();
}

void TForm1::ReadRelayState(int board) {
    // Only a sound reply from this board says anything about its relays.
    const Reading<BoardBits> coils = bus_.ReadCoils(BoardAddress(board));
    // A failed read leaves OutState and the drawn relays as they were.
    if (!coils.Ok())
        return;
    ShowRelays(board, coils.value);
}

void TForm1::ReadInputState(int board) {
    const Reading<BoardBits> inputs = bus_.ReadInputs(BoardAddress(board));
    // Likewise, the input lamps are redrawn only on a good reading.
    if (!inputs.Ok())
        return;
    ShowInputs(board, inputs.value);
}

void TForm1::ShowRelays(int board, const BoardBits& bits) {
    // bits[k] is coil k of the board, shown on the channel that ChannelOf gives for it.
    for (int k = 0; k < kChannelsPerBoard; ++k)
        ShowOutput(ChannelOf(board, k), bits[k]);
}

void TForm1::ShowInputs(int board, const BoardBits& bits) {
    for (int k = 0; k < kChannelsPerBoard; ++k)
        InImage[ChannelOf(board, k)]->Canvas().Draw(0, 0, bits[k] ? lampOn_ : lampOff_);
}

void TForm1::ShowOutput(int channel, bool on) {
    // OutState keeps 1 or 0 beside the picture, so both agree.
    OutState[channel] = on ? 1 : 0;
    OutImage[channel]->Canvas().Draw(0, 0, on ? OnBitmap[channel] : OffBitmap[channel]);
}
