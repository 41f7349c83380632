// What the panel reports, drawn: channels with their names, modes and icons, inputs, boards,
// the link's state, failures, and the busy line.
#include "app/unit1.h"

#include "cli/traffic.h"
#include "vcl/application.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>

namespace {

// A wait shorter than this is not worth a cursor that flickers.
constexpr int kBusyCursorDelayMs = 150;

} // namespace

void TForm1::ConnectToPanel() {
    PanelController* panel = panel_.get();
    connect(panel, &PanelController::ChannelChanged, this, &TForm1::DrawChannel);
    connect(panel, &PanelController::BoardChanged, this, &TForm1::DrawBoard);
    connect(panel, &PanelController::InputsRead, this, &TForm1::DrawInputs);
    connect(panel, &PanelController::BoardMarked, this, &TForm1::MarkBoard);
    connect(panel, &PanelController::LinkStateChanged, this, &TForm1::ShowLinkState);
    connect(panel, &PanelController::Failure, this, &TForm1::ReportFailure);
    connect(panel, &PanelController::Note, this, &TForm1::ReportNote);
    connect(panel, &PanelController::ConnectFailed, this, [this](const QString& text) {
        // A scan opens the line speed by speed; its failures are the finder's to show.
        if (panel_->Scanning())
            return;
        // A connect that did not come about does not stay ticked.
        if (CheckBoxConnect->Checked())
            CheckBoxConnect->SetChecked(false);
        if (panel_->Link().port == kLan)
            Application().ShowException(QStringLiteral("Socket error: %1").arg(text));
    });

    busyCursorTimer_ = new QTimer(this);
    busyCursorTimer_->setSingleShot(true);
    connect(busyCursorTimer_, &QTimer::timeout, this, [this] {
        if (busyCursor_ || !panel_->Busy())
            return;
        QGuiApplication::setOverrideCursor(Qt::BusyCursor);
        busyCursor_ = true;
    });
    connect(panel, &PanelController::BusyChanged, this, [this](bool busy) {
        if (busy) {
            if (!busyCursor_ && !busyCursorTimer_->isActive())
                busyCursorTimer_->start(kBusyCursorDelayMs);
            return;
        }
        busyCursorTimer_->stop();
        if (busyCursor_) {
            busyCursor_ = false;
            QGuiApplication::restoreOverrideCursor();
        }
    });
}

void TForm1::DrawChannel(int n) {
    if (n < 0 || n >= kChannels)
        return;
    const Channel& channel = panel_->ChannelAt(n);
    if (OutLabel[n]->Caption() != channel.name)
        OutLabel[n]->SetCaption(channel.name);
    if (InLabel[n]->Caption() != channel.inputName)
        InLabel[n]->SetCaption(channel.inputName);
    // A mode the program does not know shows as such, with a tooltip that says what to do.
    if (const QString letter = ModeLetter(channel.mode); ModeLabel[n]->Caption() != letter)
        ModeLabel[n]->SetCaption(letter);
    if (const QString tip = ModeDescription(channel.mode); ModeLabel[n]->toolTip() != tip)
        ModeLabel[n]->setToolTip(tip);
    // An icon that did not load leaves the picture as it was.
    const TBitmap& icon = channel.shown == Shown::On ? OnBitmap[n] : OffBitmap[n];
    if (!icon.Empty())
        OutImage[n]->Canvas().Draw(0, 0, channel.known ? icon : Unknown(icon));
}

void TForm1::DrawBoard(int b) {
    const Board& board = panel_->BoardAt(b);
    if (BoardBox[b]->Caption() != board.caption)
        BoardBox[b]->SetCaption(board.caption);
    if (AddressCombo[b]->Text() != board.addressText) {
        // An address in the list is chosen there; any other text is shown as it stands.
        const int index = AddressCombo[b]->findText(board.addressText, Qt::MatchExactly);
        if (index >= 0)
            AddressCombo[b]->SetItemIndex(index);
        else if (board.addressText.isEmpty())
            AddressCombo[b]->SetItemIndex(-1);
        else
            AddressCombo[b]->SetText(board.addressText);
    }
    if (PollCheck[b]->Checked() != board.polling)
        PollCheck[b]->setChecked(board.polling);
    ShowDeviceTargets();
}

void TForm1::DrawInputs(int b, const BoardBits& bits) {
    const bool known = panel_->BoardAt(b).inputsKnown;
    for (int k = 0; k < kChannelsPerBoard; ++k) {
        const TBitmap& lamp = bits[k] ? lampOn_ : lampOff_;
        InImage[ChannelOf(b, k)]->Canvas().Draw(0, 0, known ? lamp : Unknown(lamp));
    }
}

TBitmap TForm1::Unknown(const TBitmap& picture) {
    // Dimmed and hatched: the picture shows what was last known, marked as no claim.
    QImage image = picture.Image().convertToFormat(QImage::Format_RGB32);
    if (image.isNull())
        return picture;
    QPainter painter(&image);
    painter.fillRect(image.rect(), QColor(255, 255, 255, 140));
    painter.fillRect(image.rect(), QBrush(QColor(90, 90, 90, 160), Qt::BDiagPattern));
    return TBitmap(image);
}

void TForm1::MarkBoard(int b, bool answering, const Outcome& outcome) {
    NoReplyLabel[b]->SetCaption(answering ? QString()
                                          : QString::fromLatin1(ReasonName(outcome.reason)));
    NoReplyLabel[b]->SetVisible(!answering);
    NoReplyLabel[b]->setToolTip(answering ? QString() : QString::fromStdString(outcome.Text()));
}

void TForm1::LoadIcons(int n) {
    // The on icon first: one that will not load raises here and keeps what the bitmap held.
    const Channel& channel = panel_->ChannelAt(n);
    LoadIcon(OnBitmap[n], kIconPrefix + channel.onIcon);
    LoadIcon(OffBitmap[n], kIconPrefix + channel.offIcon);
}

void TForm1::LoadIcon(TBitmap& bitmap, const QString& path) const {
    if (!QDir::isAbsolutePath(path)) {
        for (const QString& root : environment_.iconRoots) {
            const QString candidate = QDir(root).filePath(path);
            if (QFileInfo(candidate).isFile()) {
                bitmap.LoadFromFile(candidate);
                qCDebug(lcFiles).noquote() << "icon" << path << "from" << candidate;
                return;
            }
        }
    }
    // Found nowhere: load the path as it stands, so the error names the icon as the settings
    // give it.
    bitmap.LoadFromFile(path);
}
