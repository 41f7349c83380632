// How a channel's mode and icons are written: its mode letter and its icon paths.
#pragma once

#include <QString>

// Icon paths are this prefix followed by the file name the settings file stores.
inline const QString kIconPrefix = QStringLiteral("Icons/");

// "M", "B" or "T" for modes 0, 1 and 2; empty for any other mode, whose letter stays.
inline QString ModeLetter(int mode) {
    switch (mode) {
    case 0:
        return QStringLiteral("M");
    case 1:
        return QStringLiteral("B");
    case 2:
        return QStringLiteral("T");
    default:
        return QString();
    }
}

// The file name of an icon path: the path without its first six characters, the prefix;
// empty when the path is no longer than that.
inline QString IconName(const QString& path) {
    return path.mid(kIconPrefix.size());
}
