// Where the program's files are: the settings file beside the executable (or in the user's
// configuration folder), and the default settings and icons found from the executable's
// own place, so a build tree, an installed copy and a moved prefix all start alike.
#include "panel/environment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

Q_LOGGING_CATEGORY(lcFiles, "relaypanel.files", QtWarningMsg)

// The built-in defaults live in a static library; register them before the first use.
// (Outside any namespace: the macro declares the registration function.)
static void InitDefaultResources() {
    Q_INIT_RESOURCE(defaults);
}

namespace {

const QString kDataName = QStringLiteral("relaypanel");
const QString kDefaultSettingsName = QStringLiteral("relaypanel.ini");

// Folders that may hold the default settings and the Icons folder, best first. The build
// puts a copy of both at build/share/relaypanel, so the build tree and every install prefix,
// wherever it has been moved, are found by the same rule relative to the executable. The
// folder the build was configured for comes last: it holds only when the copy was installed
// where it was meant to go.
QStringList DataFolders(const QString& exeDir) {
    QStringList candidates = {QDir::cleanPath(exeDir + "/../share/" + kDataName)};
#ifdef RELAYPANEL_DATADIR
    candidates << QStringLiteral(RELAYPANEL_DATADIR);
#endif
    QStringList found;
    for (const QString& candidate : candidates) {
        const QFileInfo info(candidate);
        if (!info.isDir())
            continue;
        const QString canonical = info.canonicalFilePath();
        if (!found.contains(canonical))
            found << canonical;
    }
    return found;
}

// An installed copy: a bin folder beside the share folder that holds the program's data, as
// every install prefix has it. The build tree and the demo keep their programs elsewhere.
bool IsInstalled(const QFileInfo& exe) {
    const QString exeDir = exe.absolutePath();
    return QFileInfo(exeDir).fileName() == QLatin1String("bin") &&
           QFileInfo(exeDir + "/../share/" + kDataName).isDir();
}

QString SettingsPathFor(const QFileInfo& exe) {
    const QString besideExe = exe.absolutePath() + "/" + exe.completeBaseName() + ".ini";
    // An installed copy keeps its settings in the user's folder: it often cannot write beside
    // itself, and even where it can (as root) a folder such as /usr/bin belongs to the package
    // manager. A file already beside the executable is used wherever it is.
    if (QFileInfo::exists(besideExe) ||
        (!IsInstalled(exe) && QFileInfo(exe.absolutePath()).isWritable()))
        return besideExe;
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QDir().mkpath(config + "/" + kDataName);
    return config + "/" + kDataName + "/" + kDefaultSettingsName;
}

} // namespace

void FormEnvironment::UseSettingsFile(const QString& path) {
    settingsPath = QFileInfo(path).absoluteFilePath();
    const QString settingsDir = QFileInfo(settingsPath).absolutePath();
    // The history belongs with the settings it was used with, not with whatever folder the
    // program happened to be started from.
    historyPath = settingsDir + "/Ip addresses.txt";
    eventStorePath = settingsDir + "/relaypanel-history.db";
    portsDir = settingsDir + "/ports";
}

FormEnvironment FormEnvironment::InFolder(const QString& folder) {
    FormEnvironment env;
    env.UseSettingsFile(folder + "/relaypanel.ini");
    env.iconRoots = {folder};
    return env;
}

FormEnvironment FormEnvironment::ForExecutable(const QString& explicitSettingsPath) {
    return ForExecutablePath(QCoreApplication::applicationFilePath(), explicitSettingsPath);
}

FormEnvironment FormEnvironment::ForExecutablePath(const QString& exePath,
                                                   const QString& explicitSettingsPath) {
    InitDefaultResources();
    const QFileInfo exe(exePath);
    FormEnvironment env;
    env.UseSettingsFile(explicitSettingsPath.isEmpty() ? SettingsPathFor(exe)
                                                       : explicitSettingsPath);

    const QStringList data = DataFolders(exe.absolutePath());
    env.iconRoots = {QDir::currentPath(), exe.absolutePath()};
    for (const QString& folder : data)
        if (!env.iconRoots.contains(folder))
            env.iconRoots << folder;
    env.iconRoots << kBuiltInDataDir;

    env.defaultSettingsPath = kBuiltInDataDir + "/" + kDefaultSettingsName;
    for (const QString& folder : data) {
        const QString candidate = folder + "/" + kDefaultSettingsName;
        if (QFileInfo(candidate).isFile()) {
            env.defaultSettingsPath = candidate;
            break;
        }
    }

    qCDebug(lcFiles).noquote() << "settings file:" << env.settingsPath;
    qCDebug(lcFiles).noquote() << "default settings:" << env.defaultSettingsPath;
    qCDebug(lcFiles).noquote() << "address history:" << env.historyPath;
    qCDebug(lcFiles).noquote() << "ports folder:" << env.portsDir;
    qCDebug(lcFiles).noquote() << "icon folders:" << env.iconRoots.join(QStringLiteral(", "));
    return env;
}

QString FormEnvironment::SettingsSource() const {
    return QFileInfo::exists(settingsPath) ? settingsPath : defaultSettingsPath;
}
