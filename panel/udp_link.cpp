// The LAN link over QUdpSocket.
#include "panel/udp_link.h"

#include <QLoggingCategory>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <algorithm>
#include <chrono>
#include <cstring>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

namespace {

// What is kept of received datagrams until read; a reply is a few bytes, so a peer that floods
// the port costs no more than this.
constexpr std::size_t kMaxBuffered = 64 * 1024;

} // namespace

// Outside this link's own calls, a readyRead pulls the datagrams into the buffer and signals only
// when the buffer actually grew, so a stranger's datagram or a full buffer causes no Readable.
UdpLink::UdpLink(QObject* parent) : LineLink(parent), socket_(new QUdpSocket(this)) {
    connect(socket_, &QUdpSocket::readyRead, this, [this] {
        // Inside one of this link's own waits the caller reads what came.
        if (callDepth_ > 0)
            return;
        if (Receive())
            emit Readable();
    });
}

UdpLink::~UdpLink() {
    socket_->disconnect(this);
    socket_->abort();
}

// Close comes first, so reopening drops the earlier socket binding and any buffered bytes, and
// host_ and port_ change only once every check and the bind have succeeded.
bool UdpLink::Open(const QString& host, int port, QString& error) {
    Close();
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol) {
        error = QStringLiteral("'%1' is not an IPv4 address").arg(host);
        return false;
    }
    if (port <= 0 || port > 65535) {
        error = QStringLiteral("%1 is not a UDP port").arg(port);
        return false;
    }
    // Port 0 lets the system choose the local port; replies are matched by sender in Receive, not
    // by this port.
    if (!socket_->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        error = socket_->errorString();
        return false;
    }
    host_ = address;
    port_ = static_cast<quint16>(port);
    open_ = true;
    return true;
}

void UdpLink::Close() {
    socket_->abort();
    buffer_.clear();
    open_ = false;
}

bool UdpLink::Receive() {
    bool grew = false;
    // Checking open_ each time means nothing is taken once Close has run.
    while (open_ && socket_->hasPendingDatagrams()) {
        const QNetworkDatagram datagram = socket_->receiveDatagram();
        // Only the gateway answers: a datagram from another address or port is someone else's.
        if (datagram.senderAddress() != host_ || datagram.senderPort() != static_cast<int>(port_)) {
            qCInfo(lcLink).noquote() << QStringLiteral("UDP: %1 bytes from %2:%3 ignored")
                                            .arg(datagram.data().size())
                                            .arg(datagram.senderAddress().toString())
                                            .arg(datagram.senderPort());
            continue;
        }
        const QByteArray data = datagram.data();
        // The min keeps the subtraction from going below zero. With 65530 bytes held and a 10-byte
        // datagram, room is 6 and take is 6, and the other 4 bytes of that datagram are lost.
        const std::size_t room = kMaxBuffered - std::min(kMaxBuffered, buffer_.size());
        const std::size_t take = std::min(room, static_cast<std::size_t>(data.size()));
        buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<qsizetype>(take));
        grew = grew || take > 0;
    }
    return grew;
}

// Receive runs with callDepth_ raised so its readyRead does not emit Readable; then the clear
// drops both what was held and what it just took.
void UdpLink::DiscardInput() {
    ++callDepth_;
    Receive();
    --callDepth_;
    buffer_.clear();
}

int UdpLink::WriteBytes(const std::uint8_t* data, int count) {
    if (!open_ || data == nullptr || count <= 0)
        return 0;
    const qint64 sent =
        socket_->writeDatagram(reinterpret_cast<const char*>(data), count, host_, port_);
    // A partial send counts as nothing sent.
    return sent == count ? count : 0;
}

bool UdpLink::WaitReadable(int timeoutMs) {
    if (!buffer_.empty())
        return true;
    if (!open_)
        return false;
    ++callDepth_;
    // Each wait gets only the time left before one deadline. With a 500 ms timeout, after 300 ms
    // spent on a stranger's datagram that did not grow the buffer, the next wait gets 200 ms.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool got = Receive();
    while (!got) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !socket_->waitForReadyRead(static_cast<int>(left.count())))
            break;
        got = Receive();
    }
    --callDepth_;
    return got;
}

int UdpLink::ReadBytes(std::uint8_t* dest, int count) {
    if (dest == nullptr || count <= 0)
        return 0;
    // The socket is polled only when nothing is held, so bytes already buffered are read before
    // newer datagrams.
    if (buffer_.empty()) {
        ++callDepth_;
        Receive();
        --callDepth_;
    }
    const int n = std::min(count, static_cast<int>(buffer_.size()));
    if (n == 0)
        return 0;
    std::memcpy(dest, buffer_.data(), static_cast<std::size_t>(n));
    // What was copied is removed from the front; with 10 bytes held and count 4, 6 remain for the
    // next read.
    buffer_.erase(buffer_.begin(), buffer_.begin() + n);
    return n;
}
