// The TCP client of the LAN link: connect to a gateway's address and port, send raw frames.
// It connects asynchronously, sends only while connected, and signals a failed or lost
// connection with its reason. It is also the byte link replies come back on.
#pragma once

#include "panel/line_link.h"

#include <QString>

#include <functional>

class QTcpSocket;
class QTimer;

class TcpLink : public LineLink {
    Q_OBJECT
public:
    explicit TcpLink(QObject* parent = nullptr);
    ~TcpLink() override;

    // The gateway last asked for.
    QString Address() const { return address_; }
    int Port() const { return port_; }

    // Starts a connection to a numeric IPv4 address and port, closing any earlier one first.
    // An address or port that cannot even be tried fails as a refused connection does.
    void Connect(const QString& address, int port);
    // Closes the connection, or gives up the attempt.
    void Disconnect();
    // True from Connect until Disconnect or a failed attempt: connected or connecting.
    bool Active() const { return active_; }

    bool IsUp() const override;
    // Received bytes held and not yet read.
    qint64 Buffered() const;
    void DiscardInput() override;
    // Hands the bytes to the connection in one send; nothing is sent while it is not up.
    int WriteBytes(const std::uint8_t* data, int count) override;
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    // A LAN gateway's line speed is not known here.
    int Baud() const override { return 0; }
    bool MayEcho() const override { return false; }

signals:
    // The connection is up.
    void ConnectionMade();
    // A connection attempt ended without a connection: refused, unreachable, timed out.
    void ConnectionFailed(const QString& reason);
    // An established connection ended: closed or reset by the peer.
    void ConnectionLost(const QString& reason);

private:
    class InCall;

    // Drops what Qt holds of received bytes.
    void DropUnasked();
    void OnError();
    // Tells `news` now, or, when it comes from inside one of this link's own calls (Qt reports a
    // closed or reset connection from within the write or the wait that found it), once that
    // call has returned and only if the connection it concerns is still the current one.
    void Tell(const std::function<void()>& news);

    QTcpSocket* socket_;
    QTimer* connectTimer_;
    // Nesting of this link's own calls into the socket, and the connection attempt they belong
    // to: news held back from inside a call is dropped when the link has been reconnected since.
    int callDepth_ = 0;
    quint64 attempt_ = 0;
    bool wasConnected_ = false;
    QString address_;
    int port_ = 0;
    bool active_ = false;
};
