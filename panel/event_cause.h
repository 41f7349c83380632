// Who or what made a relay or an input change: kept with each record of what happened, so an
// operator can tell a script's switch-off from a pulse's end or a poll's discovery.
#pragma once

#include <QString>

enum class Cause { Operator, Script, PulseEnd, BoardCommand, Read, Poll };

inline QString CauseName(Cause cause) {
    switch (cause) {
    case Cause::Operator:
        return QStringLiteral("operator");
    case Cause::Script:
        return QStringLiteral("script");
    case Cause::PulseEnd:
        return QStringLiteral("pulse end");
    case Cause::BoardCommand:
        return QStringLiteral("board command");
    case Cause::Read:
        return QStringLiteral("read");
    case Cause::Poll:
        return QStringLiteral("poll");
    }
    return QString();
}
