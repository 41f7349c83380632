// The boards' "poll" boxes and the mark of a board that stopped answering: polling itself, and
// its back-off, run in the panel.
#include "app/unit1.h"

namespace {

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

void TForm1::PollCheckClick(TControl* Sender) {
    const int b = Sender->Tag;
    panel_->SetPolling(b, PollCheck[b]->Checked());
}
