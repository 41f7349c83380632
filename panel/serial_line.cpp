// The serial port under the event loop.
#include "panel/serial_line.h"

#include "link/modbus_line.h"
#include "link/port_errors.h"

#include <QSocketNotifier>

SerialLine::SerialLine(QObject* parent) : LineLink(parent) {}

SerialLine::~SerialLine() {
    Close();
}

bool SerialLine::Open(const QString& name, std::uint32_t baud) {
    Close();
    port_.LastError = 0;
    const bool opened = port_.SetPortName(name.toStdString()) && port_.Open() &&
                        port_.ReadState() && ConfigureModbusLine(port_, baud);
    if (!opened) {
        port_.Close();
        return false;
    }
    // Bytes that come while no exchange runs, and a hang-up, are seen as they happen.
    notifier_ = std::make_unique<QSocketNotifier>(port_.Fd(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &LineLink::Readable);
    return true;
}

void SerialLine::Close() {
    // The notifier goes before the descriptor it watches.
    notifier_.reset();
    port_.Close();
}

QString SerialLine::OpenFailure(const QString& name) const {
    if (!name.startsWith(QStringLiteral("COM")) || port_.PortNumber == 0)
        return QStringLiteral("\"%1\" is not a port name: choose COM1, COM2, ... or LAN").arg(name);
    if (port_.LastError != 0)
        return QString::fromStdString(
            OpenFailureText(name.toStdString(), port_.DevicePath, port_.LastError));
    return QStringLiteral("%1 (%2): the line could not be set up")
        .arg(name, QString::fromStdString(port_.DevicePath));
}

QString SerialLine::Describe(const QString& name) const {
    QString text = name;
    const QString device = QString::fromStdString(port_.DevicePath);
    if (!device.isEmpty())
        text += QStringLiteral(" (%1)").arg(device);
    if (port_.IsOpen())
        text += QStringLiteral(" %1 8N1").arg(port_.Dcb.BaudRate);
    return text;
}
