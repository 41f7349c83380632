// The status line along the bottom of the window: the link's state, and the last failure or
// note as the panel reports them, with a details window a click away.
#include "app/unit1.h"

#include "app/failure_details.h"
#include "app/form_layout.h"
#include "vcl/application.h"

#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTime>
#include <QVBoxLayout>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

const QString kTimeFormat = QStringLiteral("HH:mm:ss");

// Failures in red, past failures grey, notes in the window's colour. A palette, not a style
// sheet: setting a style sheet at every failure would restyle the label each time, on the way
// from a press to its frame.
void ShowInColour(QLabel* label, const QColor& colour) {
    QPalette palette = label->parentWidget()->palette();
    if (colour.isValid())
        palette.setColor(QPalette::WindowText, colour);
    label->setPalette(palette);
}

// The status line's failure: a click opens its details.
class StatusLabel : public QLabel {
public:
    using QLabel::QLabel;
    std::function<void()> onClick;

protected:
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onClick)
            onClick();
        QLabel::mousePressEvent(event);
    }
};

} // namespace

void TForm1::SuccessWatch::ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome& outcome) {
    if (outcome.Ok())
        form_.FailureIsPast();
}

void TForm1::CreateStatusLine() {
    auto* strip = new QFrame(this);
    strip->setGeometry(0, kClientHeight, kClientWidth, kStatusLineHeight);
    strip->setFrameShape(QFrame::StyledPanel);
    statusLink_ = new QLabel(strip);
    statusLink_->setGeometry(6, 2, 330, kStatusLineHeight - 4);
    auto* failure = new StatusLabel(strip);
    failure->onClick = [this] { ShowFailureDetails(); };
    statusFailure_ = failure;
    statusFailure_->setGeometry(340, 2, kClientWidth - 346, kStatusLineHeight - 4);
    // Host names and port names in these lines are the operator's text, never markup.
    statusLink_->setTextFormat(Qt::PlainText);
    statusFailure_->setTextFormat(Qt::PlainText);
    statusLink_->setText(QStringLiteral("not connected"));
    // Offered after a device's speed was changed: reconnect at the new speed in one click.
    reconnectButton_ = new QPushButton(strip);
    reconnectButton_->setGeometry(kClientWidth - 136, 1, 130, kStatusLineHeight - 2);
    reconnectButton_->hide();
    connect(reconnectButton_, &QPushButton::clicked, this, [this] {
        reconnectButton_->hide();
        Dispatch([this] {
            ComboBoxSpeed->SetText(reconnectButton_->property("speed").toString());
            TakeLinkSettings();
            if (CheckBoxConnect->Checked())
                CheckBoxConnect->SetChecked(false);
            CheckBoxConnect->SetChecked(true);
        });
    });
}

QString TForm1::StatusLinkText() const {
    return statusLink_->text();
}

QString TForm1::StatusFailureText() const {
    return statusLine_;
}

void TForm1::ShowLinkState(LinkState state) {
    statusLink_->setText(panel_->LinkStateText());
    if (state == LinkState::Up)
        FailureIsPast();
}

void TForm1::ReportFailure(const QString& text) {
    ShowStatus(StatusKind::Failure, text);
    qCWarning(lcLink).noquote() << text;
}

void TForm1::ReportNote(const QString& text) {
    ShowStatus(StatusKind::Note, text);
    qCInfo(lcLink).noquote() << text;
}

void TForm1::ShowStatus(StatusKind kind, const QString& text) {
    statusKind_ = kind;
    statusTime_ = QTime::currentTime().toString(kTimeFormat);
    statusText_ = text;
    DrawStatus();
}

void TForm1::FailureIsPast() {
    if (statusKind_ != StatusKind::Failure)
        return;
    statusKind_ = StatusKind::PastFailure;
    DrawStatus();
}

void TForm1::DrawStatus() {
    const bool past = statusKind_ == StatusKind::PastFailure;
    statusLine_ =
        statusTime_ + (past ? QStringLiteral(" (earlier) ") : QStringLiteral(" ")) + statusText_;
    // One line, as wide as the strip gives: the whole of it is a hover or a click away.
    QString oneLine = statusLine_;
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString shown =
        statusFailure_->fontMetrics().elidedText(oneLine, Qt::ElideRight, statusFailure_->width());
    statusFailure_->setText(shown);
    statusFailure_->setToolTip(statusLine_);
    statusFailure_->setCursor(Qt::PointingHandCursor);
    if (statusKind_ == StatusKind::Failure)
        ShowInColour(statusFailure_, QColor(0xb0, 0x00, 0x00));
    else if (past)
        ShowInColour(statusFailure_, palette().color(QPalette::Disabled, QPalette::WindowText));
    else
        ShowInColour(statusFailure_, QColor());
    // An open details window follows the line.
    if (failureDetails_)
        FillFailureDetails();
}

QString TForm1::StatusDetailsText() const {
    return FailureDetails(statusLine_, CurrentUserName());
}

void TForm1::ShowFailureDetails() {
    if (statusLine_.isEmpty())
        return;
    if (!failureDetails_) {
        // Kept, not modal: the operator may read it while the panel goes on.
        failureDetails_ = new QDialog(this);
        failureDetails_->setObjectName(QStringLiteral("FailureDetails"));
        failureDetails_->setWindowTitle(QStringLiteral("relaypanel - status"));
        failureDetails_->resize(560, 220);
        auto* text = new QPlainTextEdit(failureDetails_);
        text->setObjectName(QStringLiteral("FailureDetailsText"));
        text->setReadOnly(true);
        text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        auto* copy = new QPushButton(QStringLiteral("Copy"), failureDetails_);
        copy->setObjectName(QStringLiteral("FailureDetailsCopy"));
        auto* close = new QPushButton(QStringLiteral("Close"), failureDetails_);
        connect(copy, &QPushButton::clicked, failureDetails_,
                [text] { QGuiApplication::clipboard()->setText(text->toPlainText()); });
        connect(close, &QPushButton::clicked, failureDetails_, &QDialog::close);
        auto* buttons = new QHBoxLayout;
        buttons->addStretch();
        buttons->addWidget(copy);
        buttons->addWidget(close);
        auto* layout = new QVBoxLayout(failureDetails_);
        layout->addWidget(text);
        layout->addLayout(buttons);
    }
    FillFailureDetails();
    failureDetails_->show();
    failureDetails_->raise();
}

void TForm1::FillFailureDetails() {
    auto* text = failureDetails_->findChild<QPlainTextEdit*>(QStringLiteral("FailureDetailsText"));
    if (const QString details = StatusDetailsText(); text->toPlainText() != details)
        text->setPlainText(details);
}
