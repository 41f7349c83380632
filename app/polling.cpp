// The boards' "poll" boxes, their period, and the mark of a board that stopped answering:
// polling itself, and its back-off, run in the panel.
#include "app/unit1.h"

#include <QInputDialog>
#include <QMenu>

namespace {

// The periods the poll boxes' menu offers, in milliseconds; "Other..." asks for any.
constexpr int kPollPeriodsMs[] = {250, 500, 1000, 2000, 5000, 10000};
constexpr int kMaxPollPeriodMs = 3600 * 1000;

QString PeriodText(int ms) {
    return ms % 1000 == 0 ? QStringLiteral("every %1 s").arg(ms / 1000)
                          : QStringLiteral("every %1 ms").arg(ms);
}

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
    check->Tag = b;
    check->OnClick = std::bind_front(&TForm1::PollCheckClick, this);
    // The period is the panel's, for every board; its menu is on each box.
    check->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(check, &QWidget::customContextMenuRequested, this,
            [this, check](const QPoint& at) { ShowPollPeriodMenu(check->mapToGlobal(at)); });
    PollCheck[b] = check;
    ShowPollPeriod();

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

void TForm1::ShowPollPeriod() {
    const QString tip =
        QStringLiteral("Read this board's relays and inputs continuously, %1 (right-click to "
                       "change)")
            .arg(PeriodText(panel_->PollPeriodMs()));
    for (TCheckBox* check : PollCheck)
        if (check)
            check->setToolTip(tip);
}

void TForm1::ShowPollPeriodMenu(const QPoint& at) {
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("PollPeriodMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const int current = panel_->PollPeriodMs();
    for (int ms : kPollPeriodsMs) {
        QAction* action = menu->addAction(PeriodText(ms));
        action->setCheckable(true);
        action->setChecked(ms == current);
        connect(action, &QAction::triggered, this, [this, ms] { SetPollPeriod(ms); });
    }
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Other...")), &QAction::triggered, this, [this] {
        auto* dialog = new QInputDialog(this);
        dialog->setObjectName(QStringLiteral("PollPeriodDialog"));
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowTitle(QStringLiteral("Poll period"));
        dialog->setLabelText(QStringLiteral("Milliseconds between two reads of a board:"));
        dialog->setInputMode(QInputDialog::IntInput);
        dialog->setIntRange(kMinPollPeriodMs, kMaxPollPeriodMs);
        dialog->setIntStep(100);
        dialog->setIntValue(panel_->PollPeriodMs());
        connect(dialog, &QInputDialog::intValueSelected, this,
                [this](int ms) { SetPollPeriod(ms); });
        dialog->open();
    });
    menu->popup(at);
}

void TForm1::SetPollPeriod(int ms) {
    panel_->SetPollPeriodMs(ms);
    ShowPollPeriod();
}
