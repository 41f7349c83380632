// Relay board commands: one coil, all coils, and reading coils and inputs back.
#include "app/unit1.h"

#include "modbus/frames.h"
#include "modbus/replies.h"
#include "vcl/sysutils.h"

namespace {

// A write is confirmed when the board echoed the expected bytes. Every compared byte must have
// arrived: a short reply must not be completed by the empty positions of the reply area, which
// would match an echo ending in 00. Bytes after the echo do not undo it.
bool Confirms(const std::optional<ReplyBuffer>& reply, const Frame& echo) {
    return reply && reply->count >= echo.length && EchoMatches(*reply, echo);
}

} // namespace

std::uint8_t TForm1::BoardAddress(int b) const {
    return LowByte(StrToInt(AddressCombo[b]->Text()));
}

bool TForm1::Tovan_send(int channel) {
    const int b = channel / kChannelsPerBoard;
    const int k = channel % kChannelsPerBoard;
    const Frame request =
        WriteCoilFrame(BoardAddress(b), static_cast<std::uint8_t>(k), OutState[channel] != 0);
    const auto reply = Transact(request);
    // A board confirms a single-coil write by echoing it.
    return Confirms(reply, request);
}

bool TForm1::WriteAllCoils(int board, bool on) {
    const std::uint8_t address = BoardAddress(board);
    const auto reply = Transact(WriteAllCoilsFrame(address, on));
    return Confirms(reply, AllCoilsEcho(address));
}

bool TForm1::Tovan_allOn(int board) {
    return WriteAllCoils(board, true);
}

bool TForm1::Tovan_allOff(int board) {
    return WriteAllCoils(board, false);
}

void TForm1::ReadRelayState(int board) {
    const Frame request = ReadCoilsFrame(BoardAddress(board));
    const auto reply = Transact(request);
    // Only a sound reply from this board says anything about its relays.
    if (!reply || CheckReply(*reply, request, true) != ReplyFault::None)
        return;
    const std::uint8_t coils = CoilsOrInputsByte(*reply);
    for (int k = 0; k < kChannelsPerBoard; ++k) {
        const int c = board * kChannelsPerBoard + k;
        const bool on = BitOn(coils, k);
        OutState[c] = on ? 1 : 0;
        OutImage[c]->Canvas().Draw(0, 0, on ? OnBitmap[c] : OffBitmap[c]);
    }
}

void TForm1::ReadInputState(int board) {
    const Frame request = ReadInputsFrame(BoardAddress(board));
    const auto reply = Transact(request);
    if (!reply || CheckReply(*reply, request, true) != ReplyFault::None)
        return;
    const std::uint8_t inputs = CoilsOrInputsByte(*reply);
    for (int k = 0; k < kChannelsPerBoard; ++k) {
        const int c = board * kChannelsPerBoard + k;
        InImage[c]->Canvas().Draw(0, 0, BitOn(inputs, k) ? lampOn_ : lampOff_);
    }
}
