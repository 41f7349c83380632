// The connection panel and the status line: the port list, connect and disconnect forwarded
// to the panel, and the link's state and the last failure as the panel reports them.
#include "app/unit1.h"

#include "app/failure_details.h"
#include "app/form_layout.h"
#include "vcl/application.h"
#include "vcl/exceptions.h"

#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

const QString kPortTextSeparator = QStringLiteral(" - ");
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

void TForm1::ComboBoxPortDropDown(TControl*) {
    MakePortsFolder();
    // Each port with what is behind it: "COM1 - /dev/ttyUSB0, FTDI FT232R USB UART".
    ComboBoxPort->ClearItems();
    ComboBoxPort->AddItems(PanelController::SerialPortTexts() << kLan);
}

void TForm1::ComboBoxPortChange(TControl*) {
    // A port chosen from the list is its name; the rest of the line only told what it is.
    if (const QString text = ComboBoxPort->Text(); text.contains(kPortTextSeparator))
        ComboBoxPort->SetText(text.section(kPortTextSeparator, 0, 0));
    const bool lan = ComboBoxPort->Text() == kLan;
    ComboBoxSpeed->SetVisible(!lan);
    ComboBoxFormat->SetVisible(!lan);
    HostIP->SetVisible(lan);
    EditPort->SetVisible(lan);
    ComboBoxProtocol->SetVisible(lan);
    Label1->SetCaption(lan ? QStringLiteral("IP address") : QStringLiteral("RS baudrate"));
    TakeLinkSettings();
}

void TForm1::TakeLinkSettings() {
    // What the panel does not show (RS-485 mode, the reply timeout) stays as it was.
    LinkSettings link = panel_->Link();
    // Every text the list shows stands for its port, also when the box completed a typed name
    // to it: "COM7 - /dev/pts/5" is COM7.
    link.port = ComboBoxPort->Text().section(kPortTextSeparator, 0, 0);
    link.baud = ComboBoxSpeed->Text();
    link.format = ComboBoxFormat->Text();
    link.host = HostIP->Text();
    link.tcpPort = EditPort->Text();
    link.protocol = static_cast<LanProtocol>(
        std::clamp(ComboBoxProtocol->ItemIndex(), 0, kLanProtocolCount - 1));
    link.tempId = ComboBox1->Text();
    panel_->SetLinkSettings(link);
}

void TForm1::MakePortsFolder() {
    const QString folder = environment_.portsDir;
    if (folder.isEmpty() || QFileInfo::exists(folder))
        return;
    // The folder the README tells people to link into exists once they look for ports.
    if (!QDir().mkpath(folder))
        return;
    QFile readme(QDir(folder).filePath(QStringLiteral("README")));
    if (readme.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        readme.write("Links named COM<n> here give a serial device a fixed port name, e.g.\n"
                     "ln -s /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 COM5\n");
}

void TForm1::PresetLink(const LinkSettings& link, bool connect) {
    panel_->SetLinkSettings(link);
    ShowLinkSettings();
    if (connect)
        QTimer::singleShot(0, this, [this] { CheckBoxConnect->SetChecked(true); });
}

void TForm1::ShowLinkSettings() {
    // A copy: each field shown hands the fields to the panel again.
    const LinkSettings link = panel_->Link();
    ComboBoxPort->SetText(link.port);
    ComboBoxSpeed->SetText(link.baud);
    ComboBoxFormat->SetItemIndex(std::max(0, static_cast<int>(kLineFormats.indexOf(link.format))));
    HostIP->SetText(link.host);
    EditPort->SetText(link.tcpPort);
    ComboBoxProtocol->SetItemIndex(static_cast<int>(link.protocol));
    ComboBox1->SetText(link.tempId);
    // Shows the fields of the link, as choosing it in the list does.
    ComboBoxPortChange(ComboBoxPort);
}

void TForm1::CheckBoxConnectClick(TControl*) {
    if (!CheckBoxConnect->Checked()) {
        // The link that was connected is the one closed, whatever the combo names now: a
        // port left open would stay held against every other program.
        panel_->Disconnect();
        return;
    }
    TakeLinkSettings();
    try {
        panel_->Connect();
    } catch (const Exception& e) {
        // A connect that cannot even start does not stay ticked either.
        ReportFailure(QStringLiteral("LAN: %1").arg(e.Message()));
        CheckBoxConnect->SetChecked(false);
        throw;
    }
    if (panel_->Link().port != kLan)
        return;
    const QString address = HostIP->Text();
    bool known = false;
    for (int i = 0; i < HostIP->ItemCount() && !known; ++i)
        known = HostIP->Item(i) == address;
    if (!known)
        HostIP->AddItem(address);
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
