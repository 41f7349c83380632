// Where the program keeps and finds its files: the settings file, the address history, the
// ports folder, and the folders of the default settings and icons.
#pragma once

#include <QLoggingCategory>
#include <QString>
#include <QStringList>

// Says where each file was found or is written ("relaypanel.files", off by default), for a
// user who wonders which settings or icons a copy of the program uses.
Q_DECLARE_LOGGING_CATEGORY(lcFiles)

// Where the window keeps its files. The program derives them from its executable;
// tests point them at a folder of their own.
struct FormEnvironment {
    QString settingsPath;        // the settings file
    QString defaultSettingsPath; // read instead while settingsPath does not exist; empty: none
    QString historyPath;         // the address history, "Ip addresses.txt"
    QString eventStorePath;      // what happened to the boards, "relaypanel-history.db"
    QString portsDir;            // explicit COM<n> links to serial devices
    QStringList iconRoots;       // folders below which "Icons/<name>" is looked up, in order

    // The files of the running program. An explicit settings file (a choice of the user's)
    // replaces the one the executable's place would give; the history and the ports folder
    // follow the settings file wherever it is.
    static FormEnvironment ForExecutable(const QString& explicitSettingsPath = QString());
    // The same for an executable at exePath, which need not be the one running.
    static FormEnvironment ForExecutablePath(const QString& exePath,
                                             const QString& explicitSettingsPath = QString());
    // Everything in one folder: the settings file, the history, the ports folder and the icons
    // (tests and benchmarks give each window a folder of its own).
    static FormEnvironment InFolder(const QString& folder);

    // Another settings file; the history and the ports folder go with it.
    void UseSettingsFile(const QString& path);
    // What the settings are read from: the settings file, or at a first start (no such file
    // yet) the default settings.
    QString SettingsSource() const;
};

// The default settings and icon set built into the executable, for a copy that finds no
// data folder at all.
inline const QString kBuiltInDataDir = QStringLiteral(":/defaults");
