// The LAN link over QTcpSocket.
#include "panel/tcp_link.h"

#include "panel/lan_address.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

namespace {

// A connection attempt to an address that does not answer ends after this, not after the
// system's minutes of retries.
constexpr int kConnectTimeoutMs = 4000;
// What Qt may hold of received bytes; a reply is a few bytes. A peer that sends unasked
// fills this and is then held back by TCP itself, so it costs no more memory than this; what
// it sent is dropped before the next request.
constexpr qint64 kReadBufferSize = 64 * 1024;

QString ReasonOf(QAbstractSocket::SocketError error, const QString& fallback) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused (nothing listens on that port?)");
    case QAbstractSocket::RemoteHostClosedError:
        return QStringLiteral("closed by the peer");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("host not found");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("network unreachable or connection reset by the peer");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out");
    default:
        return fallback;
    }
}

} // namespace

// Marks a call into the socket: whatever the socket reports meanwhile waits until it returns.
class TcpLink::InCall {
public:
    explicit InCall(TcpLink& link) : link_(link) { ++link_.callDepth_; }
    ~InCall() { --link_.callDepth_; }
    InCall(const InCall&) = delete;
    InCall& operator=(const InCall&) = delete;

private:
    TcpLink& link_;
};

void TcpLink::Tell(const std::function<void()>& news) {
    if (callDepth_ == 0) {
        news();
        return;
    }
    QMetaObject::invokeMethod(
        this,
        [this, news, attempt = attempt_] {
            if (attempt == attempt_)
                news();
        },
        Qt::QueuedConnection);
}

TcpLink::TcpLink(QObject* parent)
    : LineLink(parent), socket_(new QTcpSocket(this)), connectTimer_(new QTimer(this)) {
    socket_->setReadBufferSize(kReadBufferSize);
    // Bytes that come during one of this link's own waits are the caller's to read; a drain
    // must not start the next step of an exchange from inside itself.
    connect(socket_, &QTcpSocket::readyRead, this, [this] { Tell([this] { emit Readable(); }); });
    connectTimer_->setSingleShot(true);
    connect(connectTimer_, &QTimer::timeout, this, [this] {
        if (socket_->state() == QAbstractSocket::ConnectedState)
            return;
        socket_->abort();
        active_ = false;
        emit ConnectionFailed(QStringLiteral("timed out"));
    });
    connect(socket_, &QTcpSocket::connected, this, [this] {
        connectTimer_->stop();
        wasConnected_ = true;
        Tell([this] { emit ConnectionMade(); });
    });
    connect(socket_, &QTcpSocket::disconnected, this, [this] {
        if (!wasConnected_)
            return;
        wasConnected_ = false;
        Tell([this] { emit ConnectionLost(QStringLiteral("closed by the peer")); });
    });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this] { OnError(); });
}

void TcpLink::OnError() {
    const QAbstractSocket::SocketError error = socket_->error();
    const QString reason = ReasonOf(error, socket_->errorString());
    if (wasConnected_) {
        // A reset: the connection is gone, and "disconnected" may not follow.
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            wasConnected_ = false;
            Tell([this, reason] { emit ConnectionLost(reason); });
        }
        return;
    }
    // A time-out is only the reply wait giving up on a silent device.
    if (error == QAbstractSocket::SocketTimeoutError)
        return;
    connectTimer_->stop();
    active_ = false;
    Tell([this, reason] { emit ConnectionFailed(reason); });
}

void TcpLink::DropUnasked() {
    char sink[4096];
    while (socket_->read(sink, sizeof sink) > 0) {
    }
}

TcpLink::~TcpLink() {
    // Closing here is no news for anyone: the owner is going too.
    socket_->disconnect(this);
    socket_->abort();
}

void TcpLink::Disconnect() {
    if (!active_)
        return;
    ++attempt_;
    connectTimer_->stop();
    wasConnected_ = false;
    socket_->abort();
    active_ = false;
}

void TcpLink::Connect(const QString& address, int port) {
    Disconnect();
    // Kept even when refused below, so the link is named by what was asked.
    address_ = address;
    port_ = port;
    ++attempt_;
    if (const QString error = LanAddressError(address_, port_); !error.isEmpty()) {
        // Told after the call, as a refused connection is: the owner has not yet taken note
        // that a connection is under way.
        const InCall call(*this);
        Tell([this, error] { emit ConnectionFailed(error); });
        return;
    }
    const QHostAddress host(address_);
    active_ = true;
    wasConnected_ = false;
    connectTimer_->start(kConnectTimeoutMs);
    // An address that cannot be reached at all may fail inside this call: the owner hears of it
    // once it has taken note that the connection is under way.
    const InCall call(*this);
    socket_->connectToHost(host, static_cast<quint16>(port_));
}

bool TcpLink::IsUp() const {
    return socket_->state() == QAbstractSocket::ConnectedState;
}

int TcpLink::WriteBytes(const std::uint8_t* data, int count) {
    if (!IsUp() || data == nullptr || count <= 0)
        return 0;
    const InCall call(*this);
    const qint64 written = socket_->write(reinterpret_cast<const char*>(data), count);
    socket_->flush();
    return written < 0 ? 0 : static_cast<int>(written);
}

qint64 TcpLink::Buffered() const {
    return socket_->bytesAvailable();
}

void TcpLink::DiscardInput() {
    const InCall call(*this);
    DropUnasked();
    // Also what the system has received and Qt has not yet looked at; bounded, so a peer that
    // never stops sending cannot hold the request back.
    for (int i = 0; i < 64 && IsUp() && socket_->waitForReadyRead(0); ++i)
        DropUnasked();
}

bool TcpLink::WaitReadable(int timeoutMs) {
    if (socket_->bytesAvailable() > 0)
        return true;
    if (!IsUp())
        return false;
    const InCall call(*this);
    return socket_->waitForReadyRead(timeoutMs);
}

int TcpLink::ReadBytes(std::uint8_t* dest, int count) {
    if (dest == nullptr || count <= 0)
        return 0;
    const qint64 got = socket_->read(reinterpret_cast<char*>(dest), count);
    return got < 0 ? 0 : static_cast<int>(got);
}
