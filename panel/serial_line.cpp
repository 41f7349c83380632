// The serial port under the event loop.
#include "panel/serial_line.h"

#include "link/com_map.h"
#include "link/port_errors.h"
#include "link/port_names.h"

#include <QSocketNotifier>

SerialLine::SerialLine(QObject* parent) : LineLink(parent) {}

SerialLine::~SerialLine() {
    Close();
}

bool SerialLine::Open(const QString& name, const LineFormat& format) {
    Close();
    // Cleared first, so that when the name is rejected below, OpenFailure cannot report the errno
    // of an earlier failed open.
    port_.LastError = 0;
    format_ = format;
    // Each step runs only if the one before it succeeded, and a failure at any step closes the
    // port again.
    const bool opened = port_.SetPortName(name.toStdString()) && port_.Open() &&
                        port_.ReadState() && ConfigureModbusLine(port_, format);
    if (!opened) {
        // The earlier Close already dropped any notifier, and none is made on this path, so
        // closing the port alone is enough.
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
    const bool path = name.startsWith(QLatin1Char('/'));
    // A name that is not a path, like "LAN", or a COM name with no number gets the naming hint
    // before any errno is looked at.
    if (!path && (!name.startsWith(QStringLiteral("COM")) || port_.PortNumber == 0))
        return QStringLiteral("\"%1\" is not a port name: choose COM1, COM2, ..., a device such "
                              "as /dev/ttyUSB0, or LAN")
            .arg(name);
    if (port_.LastError != 0)
        return QString::fromStdString(OpenFailureText(port_, name.toStdString()));
    // Reached when no errno was left, as when the line settings were refused.
    return QStringLiteral("%1 (%2): the line could not be set up")
        .arg(name, QString::fromStdString(port_.DevicePath));
}

QString SerialLine::Describe(const QString& name) const {
    QString text = name;
    const QString device = QString::fromStdString(port_.DevicePath);
    if (!device.isEmpty())
        text += QStringLiteral(" (%1)").arg(device);
    // The speed comes from the port's own state; the format name comes from the format_ kept at
    // Open.
    if (port_.IsOpen())
        text += QStringLiteral(" %1 %2")
                    .arg(port_.Dcb.BaudRate)
                    .arg(QString::fromStdString(LineFormatName(format_)));
    return text;
}

namespace {

QString StableNameOf(const std::string& device) {
    const std::string stable = StableDeviceName(device);
    // Falls back to the device path when the device has no stable name.
    return QString::fromStdString(stable.empty() ? device : stable);
}

} // namespace

QString SerialLine::StableDevice() const {
    if (!port_.IsOpen())
        return {};
    return StableNameOf(port_.DevicePath);
}

QString SerialLine::StableDeviceOf(const QString& name) {
    // The probe is never opened; it only parses the name the same way Open does.
    TCOMSocket probe;
    if (!probe.SetPortName(name.toStdString()))
        return {};
    // A path is resolved as given; otherwise the COM number is looked up in the COM map.
    const PortTarget target =
        probe.PortPath.empty() ? ResolveComName(probe.PortNumber) : ResolvePortPath(probe.PortPath);
    return target.device.empty() ? QString() : StableNameOf(target.device);
}
