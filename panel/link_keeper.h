// Keeping the link: connecting the port or the LAN gateway the operator chose, noticing when it
// is lost (an adapter unplugged, a connection closed) and connecting again while the operator
// still wants it, and naming it for the status line.
#pragma once

#include "modbus/mbap.h"
#include "panel/clock.h"
#include "panel/gateway_link.h"
#include "panel/tcomsocket.h"
#include "panel/tcp_link.h"
#include "panel/udp_link.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

enum class LinkState { Down, Connecting, Up, Lost };

class LinkKeeper : public QObject {
    Q_OBJECT
public:
    explicit LinkKeeper(Clock& clock, QObject* parent = nullptr);
    ~LinkKeeper() override;

    // Opens a serial port ("COM1", a device path or a by-id link) in a line format: up at once,
    // or false with the reason reported.
    bool ConnectSerial(const QString& name, const LineFormat& format);
    // Starts a TCP connection to the gateway (up at once over UDP); its end comes as Up or
    // ConnectFailed, also for an address or port that cannot even be tried.
    void ConnectLan(const QString& host, int port, LanProtocol protocol = kDefaultLanProtocol);
    // Closes whatever was connected.
    void Disconnect();
    // An exchange found the line gone.
    void LineLost(const QString& reason);

    LinkState State() const { return state_; }
    // The link requests go out on while connected (or being connected); null otherwise.
    LineLink* Active() const { return active_; }
    // The name of the port last connected: "COM1", "LAN"; empty before the first connect.
    const QString& PortName() const { return portName_; }
    // The device a serial connect reached, by its stable name (by-id link, else device path):
    // a reconnection goes there and nowhere else.
    const QString& ConnectedDevice() const { return device_; }
    // "COM1 (/dev/ttyUSB0) 9600 8N1", "LAN 127.0.0.1:8090" (RTU over TCP), or with the protocol
    // named: "LAN 127.0.0.1:502 Modbus TCP".
    QString Name() const;
    // The status line's text for the link: "... connected", "not connected".
    QString StateText() const;

signals:
    void StateChanged(LinkState state);
    // The operator's connect did not come about: why, in words a person can act on.
    void ConnectFailed(const QString& text);
    // A connected link went away, and why.
    void Lost(const QString& text);
    // The link came back by itself.
    void Reconnected(const QString& text);
    // Something the operator should know that is no failure of the link (a driver without
    // RS-485 mode).
    void Notice(const QString& text);

private:
    void SetState(LinkState state);
    // Looks at a connected line, or tries a lost one again.
    void Tend();

    Clock& clock_;
    TCOMSocket serial_;
    TcpLink tcp_;
    UdpLink udp_;
    // What the queue sees of either LAN transport.
    GatewayLink gateway_;
    LanProtocol protocol_ = kDefaultLanProtocol;
    QString lanHost_;
    int lanPort_ = 0;
    // The gateway closed the connection while nothing was asked of it: no failure, and the
    // next request brings a new one.
    bool ClosedWhileIdle(const QString& reason) const;
    // Why a connection ended, in the gateway's terms where they can be told.
    QString LossReason(const QString& reason) const;
    LineLink* active_ = nullptr;
    LinkState state_ = LinkState::Down;
    // Reports what the driver made of the features the port asked for.
    void TraceFeatures();
    // Tells once why a lost line is not taken back.
    void WaitFor(const QString& why);

    QString portName_;
    QString device_;
    LineFormat format_;
    std::unique_ptr<PanelTimer> tendTimer_;
    // Why a lost serial line is not taken back yet, as last told; empty while nothing stands in
    // its way.
    QString waitingFor_;
};
