// Connect, loss and reconnection of the serial and LAN links.
#include "panel/link_keeper.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcLink, "relaypanel.link", QtWarningMsg)

namespace {

// How often a connected line is looked at, and how often a lost link is tried again.
constexpr int kWatchIntervalMs = 500;
constexpr int kRetryIntervalMs = 1000;
// Gateways close connections idle for 30 s and more; one closed sooner after a request is a
// gateway in trouble, shown as a lost link.
constexpr qint64 kIdleCloseMs = 1000;
const QString kClosedByPeer = QStringLiteral("closed by the peer");

} // namespace

LinkKeeper::LinkKeeper(Clock& clock, QObject* parent)
    : QObject(parent), clock_(clock), gateway_(clock), tendTimer_(clock.MakeTimer()) {
    tendTimer_->onTimeout = [this] { Tend(); };
    connect(&gateway_, &GatewayLink::Notice, this, [this](const QString& text) {
        emit Notice(QStringLiteral("%1: %2").arg(Name(), text));
    });
    connect(&tcp_, &TcpLink::ConnectionMade, this, [this] {
        if (state_ == LinkState::Up && gateway_.Dormant()) {
            qCInfo(lcLink).noquote() << Name() + QStringLiteral(": connected again for a request");
            gateway_.SendHeld();
            return;
        }
        gateway_.ConnectionBegan();
        const bool again = state_ == LinkState::Lost;
        SetState(LinkState::Up);
        if (again)
            emit Reconnected(QStringLiteral("%1 connected again").arg(Name()));
    });
    connect(&tcp_, &TcpLink::ConnectionFailed, this, [this](const QString& reason) {
        // While lost, the next try comes with the timer.
        if (state_ == LinkState::Lost)
            return;
        if (state_ == LinkState::Up && gateway_.Dormant()) {
            gateway_.DropHeld();
            LineLost(reason);
            return;
        }
        const QString text = QStringLiteral("%1: %2").arg(Name(), reason);
        active_ = nullptr;
        SetState(LinkState::Down);
        emit ConnectFailed(text);
    });
    connect(&tcp_, &TcpLink::ConnectionLost, this, [this](const QString& reason) {
        if (ClosedWhileIdle(reason)) {
            qCInfo(lcLink).noquote()
                << Name() + QStringLiteral(": the gateway closed the idle connection; the next "
                                           "request connects again");
            gateway_.SetDormant([this] {
                tcp_.Disconnect();
                tcp_.Connect(lanHost_, lanPort_);
            });
            return;
        }
        gateway_.DropHeld();
        LineLost(LossReason(reason));
    });
    // A serial line says nothing when it goes: its descriptor turns readable with nothing to
    // read. Between exchanges that is looked at here.
    connect(&serial_, &LineLink::Readable, this, [this] {
        if (state_ == LinkState::Up && active_ == &serial_ && !serial_.Probe())
            LineLost(QStringLiteral("the line hung up (adapter unplugged?)"));
    });
}

LinkKeeper::~LinkKeeper() {
    tendTimer_->Stop();
    tcp_.disconnect(this);
    serial_.disconnect(this);
    gateway_.disconnect(this);
}

bool LinkKeeper::ConnectSerial(const QString& name, const LineFormat& format) {
    Disconnect();
    portName_ = name;
    format_ = format;
    device_.clear();
    waitingFor_.clear();
    if (!serial_.Open(name, format)) {
        emit ConnectFailed(serial_.OpenFailure(name));
        return false;
    }
    // Numbers move when adapters come and go: the device itself is what comes back.
    device_ = serial_.StableDevice();
    active_ = &serial_;
    TraceFeatures();
    SetState(LinkState::Up);
    return true;
}

void LinkKeeper::TraceFeatures() {
    qCInfo(lcLink).noquote() << QStringLiteral("%1: low latency %2")
                                    .arg(portName_, QString::fromStdString(
                                                        PortFeatureText(serial_.LowLatency)));
    if (!format_.rs485)
        return;
    const PortFeatureResult& rs485 = serial_.Rs485;
    const QString text = QStringLiteral("%1: RS-485 mode %2")
                             .arg(portName_, QString::fromStdString(PortFeatureText(rs485)));
    qCInfo(lcLink).noquote() << text;
    if (rs485.state == PortFeature::NotSupported)
        emit Notice(text + QStringLiteral("; the port is used as it is"));
}

void LinkKeeper::ConnectLan(const QString& host, int port, LanProtocol protocol) {
    Disconnect();
    portName_ = QStringLiteral("LAN");
    protocol_ = protocol;
    lanHost_ = host;
    lanPort_ = port;
    if (UsesUdp(protocol)) {
        // No connection to make: the link is up once its socket is bound.
        QString error;
        gateway_.Attach(&udp_, protocol);
        if (!udp_.Open(host, port, error)) {
            gateway_.Attach(nullptr, protocol);
            emit ConnectFailed(QStringLiteral("%1: %2").arg(Name(), error));
            return;
        }
        active_ = &gateway_;
        SetState(LinkState::Up);
        return;
    }
    gateway_.Attach(&tcp_, protocol);
    tcp_.Connect(host, port);
    active_ = &gateway_;
    SetState(LinkState::Connecting);
}

bool LinkKeeper::ClosedWhileIdle(const QString& reason) const {
    return state_ == LinkState::Up && active_ == &gateway_ && reason == kClosedByPeer &&
           gateway_.BytesReceived() > 0 &&
           clock_.NowMs() - gateway_.LastActivityMs() >= kIdleCloseMs;
}

QString LinkKeeper::LossReason(const QString& reason) const {
    // A gateway that serves one client at a time takes the connection and closes it before any
    // reply; a port nobody listens on refuses the connection itself.
    if (active_ == &gateway_ && reason == kClosedByPeer && gateway_.BytesReceived() == 0)
        return QStringLiteral("the gateway refused a second connection (it closed ours before "
                              "any reply; is another program connected to it?)");
    return reason;
}

void LinkKeeper::Disconnect() {
    if (active_ == &gateway_) {
        tcp_.Disconnect();
        udp_.Close();
        gateway_.Attach(nullptr, protocol_);
    } else if (active_ == &serial_)
        serial_.Close();
    active_ = nullptr;
    if (state_ != LinkState::Down)
        SetState(LinkState::Down);
}

void LinkKeeper::LineLost(const QString& reason) {
    if (state_ != LinkState::Up)
        return;
    const QString text = QStringLiteral("%1 lost: %2").arg(Name(), reason);
    // The port is given back, so the adapter can be plugged in again and reopened; the socket
    // is closed, so the next try starts a new connection.
    if (active_ == &serial_)
        serial_.Close();
    else if (active_ == &gateway_)
        tcp_.Disconnect();
    SetState(LinkState::Lost);
    emit Lost(text);
}

QString LinkKeeper::Name() const {
    if (portName_ == QLatin1String("LAN")) {
        QString name = QStringLiteral("LAN %1:%2").arg(lanHost_).arg(lanPort_);
        if (protocol_ != kDefaultLanProtocol)
            name += QLatin1Char(' ') + QLatin1String(LanProtocolText(protocol_));
        return name;
    }
    return serial_.Describe(portName_);
}

QString LinkKeeper::StateText() const {
    switch (state_) {
    case LinkState::Down:
        return QStringLiteral("not connected");
    case LinkState::Connecting:
        return Name() + QStringLiteral(" connecting...");
    case LinkState::Up:
        return Name() + QStringLiteral(" connected");
    case LinkState::Lost:
        return Name() + QStringLiteral(" lost, trying again...");
    }
    return {};
}

void LinkKeeper::SetState(LinkState state) {
    state_ = state;
    switch (state) {
    case LinkState::Down:
    case LinkState::Connecting:
        tendTimer_->Stop();
        break;
    case LinkState::Up:
        tendTimer_->Start(kWatchIntervalMs);
        break;
    case LinkState::Lost:
        tendTimer_->Start(kRetryIntervalMs);
        break;
    }
    qCInfo(lcLink).noquote() << StateText();
    emit StateChanged(state);
}

void LinkKeeper::Tend() {
    if (state_ == LinkState::Up) {
        if (active_ == &serial_ && !serial_.Probe()) {
            LineLost(QStringLiteral("the line hung up (adapter unplugged?)"));
            return;
        }
        tendTimer_->Start(kWatchIntervalMs);
        return;
    }
    if (state_ != LinkState::Lost)
        return;
    tendTimer_->Start(kRetryIntervalMs);
    if (active_ == &gateway_) {
        if (UsesUdp(protocol_)) {
            QString error;
            if (!udp_.IsUp() && !udp_.Open(lanHost_, lanPort_, error))
                return;
            SetState(LinkState::Up);
            emit Reconnected(QStringLiteral("%1 connected again").arg(Name()));
            return;
        }
        if (!tcp_.Active())
            tcp_.Connect(tcp_.Address(), tcp_.Port());
        return;
    }
    if (device_.isEmpty())
        return;
    // The operator chose a name, not a device node: the line comes back only when that name
    // leads again to the device it was connected to. A node the kernel gave to another program
    // meanwhile, or a port link that now points elsewhere, is not the operator's line.
    const QString now = TCOMSocket::StableDeviceOf(portName_);
    if (now != device_) {
        WaitFor(now.isEmpty() ? QStringLiteral("%1 leads to no device now; waiting for %2")
                                    .arg(portName_, device_)
                              : QStringLiteral("%1 now leads to %2, not to %3 it was connected "
                                               "to; waiting")
                                    .arg(portName_, now, device_));
        return;
    }
    if (!serial_.Open(portName_, format_))
        return;
    if (serial_.StableDevice() != device_) {
        // The name moved between the look and the open.
        serial_.Close();
        return;
    }
    waitingFor_.clear();
    SetState(LinkState::Up);
    emit Reconnected(QStringLiteral("%1 connected again").arg(Name()));
}

void LinkKeeper::WaitFor(const QString& why) {
    if (why == waitingFor_)
        return;
    waitingFor_ = why;
    emit Notice(why);
}
