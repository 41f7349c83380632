// The serial port as a link the panel's event loop drives: opened by its COM name at a speed,
// watched by a socket notifier while open, and looked at for a hang-up.
#pragma once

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

    // Opens the port `name` ("COM1") exclusively and sets the line up for Modbus RTU at `baud`.
    // False when it cannot: the port is closed again and OpenFailure says why.
    [[nodiscard]] bool Open(const QString& name, std::uint32_t baud);
    void Close();
    bool IsOpen() const { return port_.IsOpen(); }
    // Why the last Open failed, in words a person can act on.
    QString OpenFailure(const QString& name) const;
    // "COM1 (/dev/ttyUSB0)", with the speed and format once open: "COM1 (/dev/pts/3) 9600 8N1".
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

private:
    TCOMSocket port_;
    SerialLink link_{port_};
    std::unique_ptr<QSocketNotifier> notifier_;
};
