// A channel's modes, and how its mode and icons are written: its mode letter and icon paths.
#pragma once

#include <QString>

// Icon paths are this prefix followed by the file name the settings file stores.
inline const QString kIconPrefix = QStringLiteral("Icons/");

// What a press on a channel's output does. The settings file may hold any other number: such a
// channel is shown as of an unknown mode, and a press on it sends nothing and says why, until
// the operator chooses a mode.
enum class ChannelMode : int {
    Monostable = 0, // on while the button is held
    Bistable = 1,   // each press toggles
    Time = 2,       // a press switches on for the channel's time
};

inline bool IsKnownMode(int mode) {
    return mode >= static_cast<int>(ChannelMode::Monostable) &&
           mode <= static_cast<int>(ChannelMode::Time);
}

// "M", "B" or "T" for the three modes; "?" for any other number.
inline QString ModeLetter(int mode) {
    switch (static_cast<ChannelMode>(mode)) {
    case ChannelMode::Monostable:
        return QStringLiteral("M");
    case ChannelMode::Bistable:
        return QStringLiteral("B");
    case ChannelMode::Time:
        return QStringLiteral("T");
    }
    return QStringLiteral("?");
}

// What the mode letter's tooltip says: the mode's name, or what is wrong with it.
inline QString ModeDescription(int mode) {
    switch (static_cast<ChannelMode>(mode)) {
    case ChannelMode::Monostable:
        return QStringLiteral("MONOSTABIL: on while held");
    case ChannelMode::Bistable:
        return QStringLiteral("BISTABIL: each press toggles");
    case ChannelMode::Time:
        return QStringLiteral("TIME: a press switches on for the channel's time");
    }
    return QStringLiteral("Unknown mode %1 in the settings file: a press sends nothing. Choose "
                          "a mode in the channel settings.")
        .arg(mode);
}

// The file name of an icon path: the path without its first six characters, the prefix;
// empty when the path is no longer than that.
inline QString IconName(const QString& path) {
    return path.mid(kIconPrefix.size());
}
