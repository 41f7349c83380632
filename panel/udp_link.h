// The LAN link over UDP: a datagram per request to the gateway's address and port, and replies
// taken only from there. There is no connection: the link is up once its socket is bound.
#pragma once

#include "panel/line_link.h"

#include <QHostAddress>
#include <QString>

#include <cstdint>
#include <vector>

class QUdpSocket;

class UdpLink : public LineLink {
    Q_OBJECT
public:
    explicit UdpLink(QObject* parent = nullptr);
    ~UdpLink() override;

    // Binds a socket of its own for the gateway at host:port (a numeric IPv4 address): true, or
    // false with the reason in `error`.
    bool Open(const QString& host, int port, QString& error);
    void Close();

    bool IsUp() const override { return open_; }
    void DiscardInput() override;
    // One datagram: all of it, or nothing.
    int WriteBytes(const std::uint8_t* data, int count) override;
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    int Baud() const override { return 0; }
    bool MayEcho() const override { return false; }

private:
    // Takes every datagram waiting: the gateway's into the buffer, anyone else's dropped.
    // True when the buffer grew.
    bool Receive();

    QUdpSocket* socket_;
    QHostAddress host_;
    quint16 port_ = 0;
    bool open_ = false;
    int callDepth_ = 0;
    std::vector<std::uint8_t> buffer_;
};
