// The status line, and keeping the link: what is connected, the last failure in words a person
// can act on, noticing a lost line and connecting again while "connect" stays ticked.
#include "app/unit1.h"

#include "app/form_layout.h"
#include "link/modbus_line.h"
#include "link/port_errors.h"
#include "vcl/application.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QTime>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

// Failures in red, notes in the window's colour. A palette, not a style sheet: setting a style
// sheet at every failure would restyle the label each time, on the way from a press to its frame.
void ShowInRed(QLabel* label, bool red) {
    QPalette palette = label->parentWidget()->palette();
    if (red)
        palette.setColor(QPalette::WindowText, QColor(0xb0, 0x00, 0x00));
    label->setPalette(palette);
}

// How often a connected line is looked at between exchanges, and how often a lost link is
// tried again.
constexpr int kWatchIntervalMs = 500;
constexpr int kRetryIntervalMs = 1000;

// Tells the window what each exchange came to.
class StatusWatch : public ExchangeObserver {
public:
    explicit StatusWatch(std::function<void(const Outcome&)> ended) : ended_(std::move(ended)) {}
    void RequestSent(const Frame&) override {}
    void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome& outcome) override {
        ended_(outcome);
    }

private:
    std::function<void(const Outcome&)> ended_;
};

} // namespace

void TForm1::CreateStatusLine() {
    auto* strip = new QFrame(this);
    strip->setGeometry(0, kClientHeight, kClientWidth, kStatusLineHeight);
    strip->setFrameShape(QFrame::StyledPanel);
    statusLink_ = new QLabel(strip);
    statusLink_->setGeometry(6, 2, 330, kStatusLineHeight - 4);
    statusFailure_ = new QLabel(strip);
    statusFailure_->setGeometry(340, 2, kClientWidth - 346, kStatusLineHeight - 4);
    // Host names and port names in these lines are the operator's text, never markup.
    statusLink_->setTextFormat(Qt::PlainText);
    statusFailure_->setTextFormat(Qt::PlainText);
    statusLink_->setText(QStringLiteral("not connected"));

    statusWatch_ = std::make_unique<StatusWatch>([this](const Outcome& outcome) {
        if (outcome.Ok())
            return;
        // While a lost link is being tried again, the link's own line says why nothing goes.
        if (!(outcome.reason == Reason::NoLink && linkState_ == LinkState::Lost))
            ReportFailure(QString::fromStdString(outcome.Text()));
        // A request that found the line down, or lost it on the way, tells of a lost link.
        if (linkState_ == LinkState::Up &&
            (outcome.reason == Reason::LinkLost ||
             (outcome.reason == Reason::NoLink && bus_.Link() && !bus_.Link()->IsUp())))
            LinkLost(QStringLiteral("the line went down during an exchange"));
    });
    bus_.AddObserver(statusWatch_.get());

    linkTimer_ = new QTimer(this);
    connect(linkTimer_, &QTimer::timeout, this, [this] { Dispatch([this] { TendLink(); }); });

    connect(ClientSocket1, &TClientSocket::ConnectionMade, this, [this] {
        const bool again = linkState_ == LinkState::Lost;
        SetLinkState(LinkState::Up);
        if (again)
            ReportNote(QStringLiteral("%1 connected again").arg(LinkName()));
    });
    connect(ClientSocket1, &TClientSocket::ConnectionFailed, this, [this](const QString& reason) {
        if (linkState_ == LinkState::Lost) {
            // Still away; the next try comes with the timer.
            return;
        }
        ReportFailure(QStringLiteral("%1: %2").arg(LinkName(), reason));
        // A connect that did not come about does not stay ticked.
        if (CheckBoxConnect->Checked())
            CheckBoxConnect->SetChecked(false);
    });
    connect(ClientSocket1, &TClientSocket::ConnectionLost, this,
            [this](const QString& reason) { LinkLost(reason); });
}

QString TForm1::StatusLinkText() const {
    return statusLink_->text();
}

QString TForm1::StatusFailureText() const {
    return statusFailure_->text();
}

QString TForm1::LinkName() const {
    if (bus_.Link() == &serialLink_ || connectedPort_ != kLan) {
        const QString device = QString::fromStdString(COMPort.DevicePath);
        QString name = connectedPort_;
        if (!device.isEmpty())
            name += QStringLiteral(" (%1)").arg(device);
        if (linkState_ == LinkState::Up)
            name += QStringLiteral(" %1 8N1").arg(COMPort.Dcb.BaudRate);
        return name;
    }
    return QStringLiteral("LAN %1:%2").arg(ClientSocket1->Address()).arg(ClientSocket1->Port());
}

void TForm1::SetLinkState(LinkState state) {
    linkState_ = state;
    QString text;
    switch (state) {
    case LinkState::Down:
        text = QStringLiteral("not connected");
        linkTimer_->stop();
        break;
    case LinkState::Connecting:
        text = LinkName() + QStringLiteral(" connecting...");
        linkTimer_->stop();
        break;
    case LinkState::Up:
        text = LinkName() + QStringLiteral(" connected");
        ClientSocket1->SetReportErrors(true);
        // Between exchanges the line is looked at: a serial line says nothing when it goes,
        // and bytes nobody asked for are dropped as they come.
        linkTimer_->start(kWatchIntervalMs);
        break;
    case LinkState::Lost:
        text = LinkName() + QStringLiteral(" lost, trying again...");
        linkTimer_->start(kRetryIntervalMs);
        break;
    }
    statusLink_->setText(text);
    qCInfo(lcLink).noquote() << text;
    // Whenever the link comes up, at a connect or a reconnection, the pictures and lamps are
    // made to show what the boards hold.
    if (state == LinkState::Up)
        WhenFree([this] { ReadAllStates(); });
}

void TForm1::ReportFailure(const QString& text) {
    ShowInRed(statusFailure_, true);
    statusFailure_->setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + text);
    qCWarning(lcLink).noquote() << text;
}

void TForm1::ReportNote(const QString& text) {
    ShowInRed(statusFailure_, false);
    statusFailure_->setText(QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + text);
    qCInfo(lcLink).noquote() << text;
}

void TForm1::LinkLost(const QString& reason) {
    if (linkState_ != LinkState::Up)
        return;
    ReportFailure(QStringLiteral("%1 lost: %2").arg(LinkName(), reason));
    // The port is given back, so the adapter can be plugged in again and reopened; the
    // socket is closed, so the next try starts a new connection.
    if (bus_.Link() == &serialLink_)
        COMPort.Close();
    else if (bus_.Link() == ClientSocket1)
        ClientSocket1->SetActive(false);
    SetLinkState(LinkState::Lost);
}

void TForm1::TendLink() {
    // Never inside an exchange: the line is the exchange's until it ends.
    if (bus_.Busy())
        return;
    if (linkState_ == LinkState::Up) {
        if (bus_.Link() == &serialLink_ && !serialLink_.Probe()) {
            LinkLost(QStringLiteral("the line hung up (adapter unplugged?)"));
            return;
        }
        bus_.DropUnasked();
        return;
    }
    if (linkState_ != LinkState::Lost || !CheckBoxConnect->Checked())
        return;
    if (bus_.Link() == ClientSocket1) {
        if (!ClientSocket1->Active()) {
            // Quietly: a box every second would bury the window.
            ClientSocket1->SetReportErrors(false);
            ClientSocket1->SetActive(true);
        }
        return;
    }
    if (OpenSerial(connectedPort_, connectedBaud_)) {
        SetLinkState(LinkState::Up);
        ReportNote(QStringLiteral("%1 connected again").arg(LinkName()));
    }
}

bool TForm1::OpenSerial(const QString& name, std::uint32_t baud) {
    COMPort.LastError = 0;
    const bool connected = COMPort.SetPortName(name.toStdString()) && COMPort.Open() &&
                           COMPort.ReadState() && ConfigureModbusLine(COMPort, baud);
    if (!connected)
        COMPort.Close();
    return connected;
}

QString TForm1::SerialOpenFailure(const QString& name) const {
    if (!name.startsWith(QStringLiteral("COM")) || COMPort.PortNumber == 0)
        return QStringLiteral("\"%1\" is not a port name: choose COM1, COM2, ... or LAN").arg(name);
    if (COMPort.LastError != 0)
        return QString::fromStdString(
            OpenFailureText(name.toStdString(), COMPort.DevicePath, COMPort.LastError));
    return QStringLiteral("%1 (%2): the line could not be set up")
        .arg(name, QString::fromStdString(COMPort.DevicePath));
}
