// The serial port as a link the panel's event loop drives: opened by its COM name at a speed,
// watched by a socket notifier while open, and looked at for a hang-up.
#pragma once

#include "link/modbus_line.h"
#include "link/serial_link.h"
#include "link/tcomsocket.h"
#include "panel/line_link.h"

#include <QString>

#include <cstdint>
#include <memory>

class QSocketNotifier;

class SerialLine : public LineLink {
    Q_OBJECT
public:
    explicit SerialLine(QObject* parent = nullptr);
    ~SerialLine() override;

    // Opens the port `name` ("COM1", a device path or a /dev/serial/by-id/ link) exclusively
    // and sets the line up for Modbus RTU in `format`. False when it cannot: the port is closed
    // again and OpenFailure says why.
    [[nodiscard]] bool Open(const QString& name, const LineFormat& format);
    // The device the open port is, by the name that stays when numbers move: its by-id link
    // when it has one, else its device path. Empty while closed.
    QString StableDevice() const;
    // The device `name` leads to as things stand, by the same stable name; empty when it leads
    // to none.
    static QString StableDeviceOf(const QString& name);
    // What the driver made of low latency and of RS-485 mode, for the trace.
    const PortFeatureResult& LowLatency() const { return port_.LowLatency; }
    const PortFeatureResult& Rs485() const { return port_.Rs485; }
    void Close();
    bool IsOpen() const { return port_.IsOpen(); }
    // Why the last Open failed, in words a person can act on.
    QString OpenFailure(const QString& name) const;
    // "COM1 (/dev/ttyUSB0)", with the speed and format once open: "COM1 (/dev/pts/3) 9600 8E1".
    QString Describe(const QString& name) const;
    // Notices a hang-up, an I/O error or a device node that is gone. False when the line is down.
    bool Probe() { return link_.Probe(); }

    bool IsUp() const override { return link_.IsUp(); }
    void DiscardInput() override { link_.DiscardInput(); }
    int WriteBytes(const std::uint8_t* data, int count) override {
        return link_.WriteBytes(data, count);
    }
    bool WaitReadable(int timeoutMs) override { return link_.WaitReadable(timeoutMs); }
    int ReadBytes(std::uint8_t* dest, int count) override { return link_.ReadBytes(dest, count); }
    int Baud() const override { return link_.Baud(); }
    int CharacterBits() const override { return link_.CharacterBits(); }

private:
    TCOMSocket port_;
    SerialLink link_{port_};
    std::unique_ptr<QSocketNotifier> notifier_;
    LineFormat format_;
};
