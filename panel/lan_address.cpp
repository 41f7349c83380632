/*
 * Checks a gateway's host and port before a connect is tried, giving the reason text or an empty
 * string.
 */
#include "panel/lan_address.h"

#include <QHostAddress>

QString LanAddressError(const QString& host, int port) {
    QHostAddress address;
    if (!address.setAddress(host) || address.protocol() != QAbstractSocket::IPv4Protocol)
        return QStringLiteral("'%1' is not an IPv4 address").arg(host);
    if (port <= 0 || port > 65535)
        return QStringLiteral("%1 is not a TCP port").arg(port);
    return {};
}
