// A channel's modes, and how its mode and icons are written: its mode letter and icon paths.
#pragma once

#include <QString>

// Icon paths are this prefix followed by the file name the settings file stores.
inline const QString kIconPrefix = QStringLiteral("Icons/");

// What a press on a channel's output does. The settings file may hold any other number: such a
// channel only selects itself.
enum class ChannelMode : int {
    Monostable = 0, // on while the button is held
    Bistable = 1,   // each press toggles
    Time = 2,       // a press switches on for the channel's time
};

// "M", "B" or "T" for the three modes; empty for any other number, whose letter stays.
inline QString ModeLetter(int mode) {
    switch (static_cast<ChannelMode>(mode)) {
    case ChannelMode::Monostable:
        return QStringLiteral("M");
    case ChannelMode::Bistable:
        return QStringLiteral("B");
    case ChannelMode::Time:
        return QStringLiteral("T");
    }
    return QString();
}

// The file name of an icon path: the path without its first six characters, the prefix;
// empty when the path is no longer than that.
inline QString IconName(const QString& path) {
    return path.mid(kIconPrefix.size());
}
