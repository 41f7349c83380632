// The boards' states: read at connect, and polled while the operator wants it. A board that
// stops answering is marked and asked less often until it answers again.
#include "app/unit1.h"

#include "vcl/sysutils.h"

#include <algorithm>

namespace {

constexpr int kMinPollPeriodMs = 100;
// A silent board costs a whole reply window each time: poll it at most this many times less.
constexpr int kMaxBackoff = 8;
const QColor kNoReplyColor(200, 0, 0);

// Where the check box and the mark sit in a board panel: right of the board's buttons, below
// its address box.
constexpr int kPollLeft = 690;
constexpr int kPollTop = 150;
constexpr int kMarkTop = 172;

} // namespace

void TForm1::CreatePollControls(int b) {
    TGroupBox* box = BoardBox[b];
    auto* check = new TCheckBox(box);
    check->SetBounds(kPollLeft, kPollTop, 44, 17);
    check->setText(QStringLiteral("poll"));
    check->setToolTip(QStringLiteral("Read this board's relays and inputs continuously"));
    check->Tag = b;
    check->OnClick = std::bind_front(&TForm1::PollCheckClick, this);
    PollCheck[b] = check;

    auto* mark = new TLabel(box);
    mark->move(kPollLeft, kMarkTop);
    mark->SetFontColor(kNoReplyColor);
    mark->Tag = b;
    mark->SetVisible(false);
    NoReplyLabel[b] = mark;
}

void TForm1::LoadPollSettings(const QString& value) {
    int period = 0;
    if (TryStrToInt(value, period))
        PollPeriodMs = std::max(kMinPollPeriodMs, period);
}

void TForm1::PollCheckClick(TControl* Sender) {
    const int b = Sender->Tag;
    if (!PollCheck[b]->Checked()) {
        // Polling off: no timer runs.
        if (pollTimer_[b])
            pollTimer_[b]->stop();
        return;
    }
    if (!pollTimer_[b]) {
        pollTimer_[b] = new QTimer(this);
        connect(pollTimer_[b], &QTimer::timeout, this, [this, b] { Poll(b); });
    }
    pollBackoff_[b] = 1;
    ApplyPollPeriod(b);
    pollTimer_[b]->start();
}

void TForm1::ApplyPollPeriod(int b) {
    if (!pollTimer_[b])
        return;
    const qint64 period = qint64{PollPeriodMs} * std::clamp(pollBackoff_[b], 1, kMaxBackoff);
    pollTimer_[b]->setInterval(static_cast<int>(std::min<qint64>(period, 24 * 3600 * 1000)));
}

void TForm1::Poll(int b) {
    // One poll waiting for the line is enough; ticks that come meanwhile add nothing.
    if (pollDue_[b])
        return;
    pollDue_[b] = true;
    WhenFree([this, b] {
        pollDue_[b] = false;
        if (!PollCheck[b]->Checked() || !bus_.Link() || !bus_.Link()->IsUp())
            return;
        ReadBoardStates(b);
    });
}

void TForm1::ReadAllStates() {
    for (int b = 0; b < kBoards; ++b)
        ReadBoardStates(b);
}

void TForm1::ReadBoardStates(int board) {
    int address = 0;
    // A board without an address has nothing to be asked.
    if (!TryStrToInt(AddressCombo[board]->Text(), address))
        return;
    const Reading<BoardBits> coils = bus_.ReadCoils(LowByte(address));
    if (coils.Ok())
        ShowRelays(board, coils.value);
    MarkBoard(board, coils);
    // A silent board would only keep the line for another whole reply window.
    if (coils.reason == Reason::NoReply || coils.reason == Reason::NoLink)
        return;
    const Reading<BoardBits> inputs = bus_.ReadInputs(LowByte(address));
    if (inputs.Ok())
        ShowInputs(board, inputs.value);
    MarkBoard(board, inputs);
}

void TForm1::MarkBoard(int b, const Outcome& outcome) {
    if (outcome.reason == Reason::NoLink)
        return;
    const bool answered = outcome.Ok();
    NoReplyLabel[b]->SetCaption(answered ? QString()
                                         : QString::fromLatin1(ReasonName(outcome.reason)));
    NoReplyLabel[b]->SetVisible(!answered);
    NoReplyLabel[b]->setToolTip(answered ? QString() : QString::fromStdString(outcome.Text()));
    pollBackoff_[b] = answered ? 1 : std::min(kMaxBackoff, std::max(1, pollBackoff_[b]) * 2);
    ApplyPollPeriod(b);
}
