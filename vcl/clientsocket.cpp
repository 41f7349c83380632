/*
 * Wraps a QTcpSocket behind an address and port that may change only while the socket is inactive.
 * SetActive(true) checks both, then starts a connect that completes later: the connected signal
 * runs OnConnect through Dispatch, and socket errors other than a remote close or a time-out go to
 * the exception box. SendBuf, WaitReadable, ReadBytes and DiscardInput then move bytes
 * synchronously, returning 0 instead of a negative count on failure.
 */
#include "vcl/clientsocket.h"

#include "vcl/application.h"
#include "vcl/exceptions.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

const QString kCantChangeWhileActive = QStringLiteral("Can't change value while socket is active");

} // namespace

TClientSocket::TClientSocket(QObject* parent) : QObject(parent), socket_(new QTcpSocket(this)) {
    connect(socket_, &QTcpSocket::connected, this, [this] {
        if (OnConnect)
            Dispatch(OnConnect);
    });
    connect(socket_, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        // A closed connection is no error, and a time-out is only the reply wait
        // giving up on a silent device: both are reported by their results.
        if (error == QAbstractSocket::RemoteHostClosedError ||
            error == QAbstractSocket::SocketTimeoutError)
            return;
        Application().ShowException(QStringLiteral("Socket error: %1 (%2:%3)")
                                        .arg(socket_->errorString(), address_)
                                        .arg(port_));
    });
}

// abort drops the connection at once, without writing out data still buffered.
TClientSocket::~TClientSocket() { socket_->abort(); }

void TClientSocket::SetAddress(const QString& address) {
    if (address == address_)
        return;
    // Setting the value it already has passes even while active, because the equality check
    // returns first.
    if (active_)
        throw ESocketError(kCantChangeWhileActive);
    address_ = address;
}

void TClientSocket::SetPort(int port) {
    if (port == port_)
        return;
    if (active_)
        throw ESocketError(kCantChangeWhileActive);
    port_ = port;
}

void TClientSocket::SetActive(bool active) {
    if (active == active_)
        return;
    // Deactivating works whether or not the connect ever completed.
    if (!active) {
        socket_->abort();
        active_ = false;
        return;
    }
    QHostAddress host;
    // Only a literal IPv4 address: a host name such as "localhost", or an IPv6 address such as
    // "::1", is refused.
    if (!host.setAddress(address_) || host.protocol() != QAbstractSocket::IPv4Protocol)
        throw ESocketError(QStringLiteral("'%1' is not an IPv4 address").arg(address_));
    if (port_ <= 0 || port_ > 65535)
        throw ESocketError(QStringLiteral("%1 is not a TCP port").arg(port_));
    socket_->connectToHost(host, static_cast<quint16>(port_));
    // Active means connecting or connected; Connected() tells the two apart by the socket's state.
    active_ = true;
}

bool TClientSocket::Connected() const {
    return socket_->state() == QAbstractSocket::ConnectedState;
}

int TClientSocket::SendBuf(const std::uint8_t* data, int count) {
    if (!Connected() || data == nullptr || count <= 0)
        return 0;
    const qint64 written = socket_->write(reinterpret_cast<const char*>(data), count);
    socket_->flush();
    return written < 0 ? 0 : static_cast<int>(written);
}

void TClientSocket::DiscardInput() {
    socket_->readAll();
    // Also what the system has received and Qt has not yet looked at.
    while (Connected() && socket_->waitForReadyRead(0))
        socket_->readAll();
}

bool TClientSocket::WaitReadable(int timeoutMs) {
    // Data already buffered answers at once, even after the peer has closed.
    if (socket_->bytesAvailable() > 0)
        return true;
    if (!Connected())
        return false;
    return socket_->waitForReadyRead(timeoutMs);
}

int TClientSocket::ReadBytes(std::uint8_t* dest, int count) {
    if (dest == nullptr || count <= 0)
        return 0;
    const qint64 got = socket_->read(reinterpret_cast<char*>(dest), count);
    return got < 0 ? 0 : static_cast<int>(got);
}
