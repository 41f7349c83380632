// Finding and loading the window module.
#include "cli/window_module.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <dlfcn.h>

namespace {

void PrintError(const QString& error) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(error));
}

} // namespace

// The module beside the program wins over the installed one, so a build tree uses its own module.
// The installed path is returned even when that file is missing, so the caller's error names where
// it was looked for.
QString WindowModulePath(const QString& exePath) {
    const QString exeDir = QFileInfo(exePath).absolutePath();
    const QString beside = exeDir + QLatin1Char('/') + QLatin1String(kWindowModuleName);
    const QString installed =
        QDir::cleanPath(exeDir + QStringLiteral("/" RELAYPANEL_WINDOW_MODULE_FROM_BIN "/") +
                        QLatin1String(kWindowModuleName));
    if (QFileInfo(beside).isFile())
        return beside;
    return installed;
}

// Each of the three failures prints a message and returns kNoWindowExit. On success the entry's
// own return value becomes the exit status, and argc goes by reference so the entry may change it.
int RunWindowModule(int& argc, char** argv, CommandLine& commandLine) {
    // The program's own file, whatever name or link it was started by.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    const QString path = WindowModulePath(exe);
    if (!QFileInfo(path).isFile()) {
        PrintError(QStringLiteral("the window part is not installed: %1").arg(path));
        return kNoWindowExit;
    }
    // Never closed: the window's Qt objects and exit handlers live in it until the end.
    void* module = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        PrintError(QStringLiteral("the window part %1 cannot be loaded: %2")
                       .arg(path, QString::fromLocal8Bit(dlerror())));
        return kNoWindowExit;
    }
    // A file that loads but lacks the entry symbol is treated as some other library.
    const auto entry = reinterpret_cast<WindowEntry>(dlsym(module, kWindowEntryName));
    if (!entry) {
        PrintError(QStringLiteral("the window part %1 is not this program's").arg(path));
        return kNoWindowExit;
    }
    return entry(argc, argv, commandLine);
}
