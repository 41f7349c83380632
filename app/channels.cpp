// Switching a channel by its mode, TIME pulses, and the board-wide buttons.
#include "app/unit1.h"

#include "app/channel_text.h"
#include "vcl/application.h"
#include "vcl/sysutils.h"

#include <algorithm>

namespace {

constexpr int kMillisecondsPerSecond = 1000;

} // namespace

void TForm1::FillChannelSettings(int n, const QString& name) {
    RadioGroup1->SetItemIndex(OutMode[n]);
    SelectedItem = n;
    Edit3->SetText(name);
    Edit2->SetText(IntToStr(OutTime[n]));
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
    switch (static_cast<ChannelMode>(OutMode[n])) {
    case ChannelMode::Monostable:
        // On while held. A confirmed press leaves the stored state 0, so a read-back or an
        // ALL OFF is not needed to make the release command the relay off.
        OutState[n] = 1;
        if (Tovan_send(n, true)) {
            OutState[n] = 0;
            OutImage[n]->Canvas().Draw(0, 0, OnBitmap[n]);
        }
        break;
    case ChannelMode::Bistable: {
        // The new state is stored only once the board has confirmed it, so a press the board
        // did not hear is repeated by the next press instead of being undone by it.
        const bool on = OutState[n] == 0;
        if (Tovan_send(n, on))
            ShowOutput(n, on);
        break;
    }
    case ChannelMode::Time:
        StartPulse(n);
        break;
    default:
        // Any other mode only selects the channel.
        break;
    }
    // Enabled only once the switching is through: an error above leaves them as they were.
    EnableChannelSettings();
}

void TForm1::ImageMouseUp(TControl* Sender, TMouseButton, TShiftState, int, int) {
    const int n = Sender->Tag;
    if (static_cast<ChannelMode>(OutMode[n]) != ChannelMode::Monostable)
        return;
    OutState[n] = 0;
    if (Tovan_send(n, false))
        OutImage[n]->Canvas().Draw(0, 0, OffBitmap[n]);
}

void TForm1::StartPulse(int n) {
    const bool confirmed = Tovan_send(n, true);
    OutState[n] = 0;
    if (OutTime[n] <= 0) {
        // No time: the relay stays on, and nothing here tracks it.
        return;
    }
    if (confirmed)
        OutImage[n]->Canvas().Draw(0, 0, OnBitmap[n]);
    if (!pulseTimer_[n]) {
        pulseTimer_[n] = new QTimer(this);
        pulseTimer_[n]->setSingleShot(true);
        // A coarse timer may fire 5 % late: 150 ms on a pulse of 3 s.
        pulseTimer_[n]->setTimerType(Qt::PreciseTimer);
        connect(pulseTimer_[n], &QTimer::timeout, this, [this, n] {
            // A press that restarted the pulse while the end waited for the line wins.
            WhenFree([this, n] {
                if (!pulseTimer_[n]->isActive())
                    EndPulse(n);
            });
        });
    }
    // Even an unconfirmed switch-on gets its switch-off: the board may have heard it.
    // The time counts from the switch-on's confirmation (or the end of its wait), which is
    // when this runs. A press during the pulse starts the time again.
    pulseTimer_[n]->start(static_cast<int>(std::min<qint64>(
        qint64{OutTime[n]} * kMillisecondsPerSecond, std::numeric_limits<int>::max())));
}

void TForm1::EndPulse(int n) {
    if (Tovan_send(n, false))
        ShowOutput(n, false);
}

void TForm1::Image1MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    ReadRelayState(Sender->Tag);
}

void TForm1::EmptyHalfMouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    ReadInputState(Sender->Tag);
}

void TForm1::Image7MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    const int b = Sender->Tag;
    if (!Tovan_allOn(b))
        return;
    for (int k = 0; k < kChannelsPerBoard; ++k)
        ShowOutput(ChannelOf(b, k), true);
}

void TForm1::Image8MouseDown(TControl* Sender, TMouseButton, TShiftState, int, int) {
    const int b = Sender->Tag;
    if (!Tovan_allOff(b))
        return;
    for (int k = 0; k < kChannelsPerBoard; ++k)
        ShowOutput(ChannelOf(b, k), false);
}
