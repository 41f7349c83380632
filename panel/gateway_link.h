// The LAN link as the exchange queue sees it: RTU frames out and in, whatever the gateway speaks.
// Over Modbus TCP and Modbus UDP each request gets an MBAP header with a transaction id of its
// own, and only the reply with that id and the request's unit id is handed on, turned back into
// the RTU frame the reply checks expect; a late reply to an earlier request is dropped. It also
// notices what suggests the gateway speaks the other framing.
#pragma once

#include "modbus/mbap.h"
#include "panel/clock.h"
#include "panel/line_link.h"

#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <vector>

class GatewayLink : public LineLink {
    Q_OBJECT
public:
    explicit GatewayLink(Clock& clock, QObject* parent = nullptr);

    // The transport (a TcpLink or a UdpLink) and what it speaks; null when nothing is connected.
    void Attach(LineLink* transport, LanProtocol protocol);
    LineLink* Transport() const { return transport_; }
    LanProtocol Protocol() const { return protocol_; }

    // A new connection of the transport began: its counts start afresh.
    void ConnectionBegan();
    // The gateway closed an idle connection: the link stays up, and the next request is held
    // until `reconnect` has brought a new connection (SendHeld).
    void SetDormant(std::function<void()> reconnect);
    bool Dormant() const { return dormant_; }
    // The new connection is up: what was held goes out.
    void SendHeld();
    // The new connection did not come: what was held is dropped.
    void DropHeld();

    // Since the current connection began: requests written and bytes received.
    int RequestsSent() const { return requests_; }
    qint64 BytesReceived() const { return received_; }
    // When a request last went out, or the connection began, on the clock.
    qint64 LastActivityMs() const { return lastActivityMs_; }
    // The bytes of the last request as they went on the network (MBAP header included).
    const std::vector<std::uint8_t>& LastSent() const { return lastSent_; }

    bool IsUp() const override;
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    int Baud() const override { return 0; }
    bool MayEcho() const override { return false; }
    // Over Modbus TCP and UDP: the ADU with the header the request is about to get, and the
    // ADU its reply came in.
    std::vector<std::uint8_t> WireRequest(const Frame& request) const override;
    std::vector<std::uint8_t> WireReply(const ReplyBuffer& reply) const override;

signals:
    // Something the operator should know that is no failure: a reply dropped and why, a hint
    // that the gateway speaks the other framing.
    void Notice(const QString& text);

private:
    // Reads what the transport holds and sorts it: RTU bytes as they come, MBAP replies whole
    // and checked.
    void Pump();
    void SortAdus();
    void Hint(const QString& text);

    Clock& clock_;
    QPointer<LineLink> transport_;
    QMetaObject::Connection readable_;
    LanProtocol protocol_ = kDefaultLanProtocol;
    std::uint16_t transactionId_ = 0;
    std::uint8_t unitId_ = 0;
    bool awaiting_ = false;
    std::vector<std::uint8_t> raw_; // received, not yet sorted (MBAP)
    std::vector<std::uint8_t> out_; // RTU bytes ready for the reader
    std::vector<std::uint8_t> lastSent_;
    // The ADU the current request's reply came in; empty until it came.
    std::vector<std::uint8_t> replyAdu_;
    bool dormant_ = false;
    std::vector<std::uint8_t> held_;
    std::function<void()> reconnect_;
    int requests_ = 0;
    qint64 received_ = 0;
    qint64 lastActivityMs_ = 0;
    bool hinted_ = false;
};
