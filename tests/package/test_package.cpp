// The Debian package: built from this build tree, unpacked into a temporary folder, and
// its program started there on the offscreen platform. The unpacked copy must find the
// default settings and icons it carries, by its own place, as an installed copy does.
#include "support/temp_dir.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <gtest/gtest.h>

#include <memory>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Runs a command to its end and gives its standard output; a failure names the command and
// what it printed.
QByteArray RunCommand(const QString& program, const QStringList& args) {
    QProcess process;
    process.start(program, args);
    const bool finished = process.waitForFinished(300000);
    const QByteArray err = process.readAllStandardError();
    EXPECT_TRUE(finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        << program.toStdString() << " " << args.join(' ').toStdString() << ":\n"
        << err.toStdString();
    return process.readAllStandardOutput();
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One package for all tests of this program: building it is the slow part.
class PackageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = std::make_unique<TempDir>();
        const QString root = Q(dir_->Path());
        RunCommand(CPACK_COMMAND, {"-G", "DEB", "--config", CPACK_CONFIG, "-B", root + "/out"});
        const QStringList debs =
            QDir(root + "/out").entryList({"relaypanel_*_amd64.deb"}, QDir::Files);
        ASSERT_EQ(debs.size(), 1) << debs.join(' ').toStdString();
        deb_ = root + "/out/" + debs[0];
        RunCommand(DPKG_DEB_COMMAND, {"-x", deb_, root + "/unpacked"});
    }
    static void TearDownTestSuite() { dir_.reset(); }

    static QString Unpacked(const QString& path) { return Q(dir_->Path()) + "/unpacked/" + path; }

    static std::unique_ptr<TempDir> dir_;
    static QString deb_;
};

std::unique_ptr<TempDir> PackageTest::dir_;
QString PackageTest::deb_;

TEST_F(PackageTest, HoldsTheProgramsAndWhatTheDesktopNeeds) {
    ASSERT_FALSE(deb_.isEmpty());
    const QStringList files = {
        "usr/bin/relaypanel",
        "usr/bin/relaysim",
        "usr/share/relaypanel/relaypanel.ini",
        "usr/share/relaypanel/Icons/relay_off.bmp",
        "usr/share/relaypanel/Icons/relay_on.bmp",
        "usr/share/applications/relaypanel.desktop",
        "usr/share/icons/hicolor/16x16/apps/relaypanel.png",
        "usr/share/icons/hicolor/48x48/apps/relaypanel.png",
        "usr/share/icons/hicolor/256x256/apps/relaypanel.png",
        "usr/share/man/man1/relaypanel.1.gz",
        "usr/share/man/man1/relaysim.1.gz",
        "usr/share/doc/relaypanel/copyright",
        "usr/share/doc/relaypanel/changelog.gz",
        "usr/share/doc/relaypanel/README.Debian",
    };
    for (const QString& file : files)
        EXPECT_TRUE(QFileInfo(Unpacked(file)).isFile()) << file.toStdString();
    EXPECT_TRUE(QFileInfo(Unpacked("usr/bin/relaypanel")).isExecutable());
    EXPECT_TRUE(ReadFile(Unpacked("usr/share/applications/relaypanel.desktop"))
                    .contains("\nIcon=relaypanel\n"));
    EXPECT_TRUE(ReadFile(Unpacked("usr/share/doc/relaypanel/README.Debian")).contains("dialout"));

    // The dependencies are those of the libraries the programs link.
    const QByteArray depends = RunCommand(DPKG_DEB_COMMAND, {"-f", deb_, "Depends"});
    for (const char* library : {"libqt6widgets6", "libqt6network6", "libc6", "qt6-qpa-plugins"})
        EXPECT_TRUE(depends.contains(library)) << library << " in " << depends.toStdString();
}

TEST_F(PackageTest, UnpackedProgramStartsWithTheSettingsAndIconsItCarries) {
    ASSERT_FALSE(deb_.isEmpty());
    const QString home = Q(dir_->Path()) + "/home";
    ASSERT_TRUE(QDir().mkpath(home));
    const QString data = QFileInfo(Unpacked("usr/share/relaypanel")).canonicalFilePath();
    ASSERT_FALSE(data.isEmpty());

    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("QT_LOGGING_RULES", "relaypanel.files.debug=true;qt.qpa.*=false");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    program.setProcessEnvironment(env);
    // An empty folder to start in, so no icon can come from below the current folder.
    program.setWorkingDirectory(home);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(Unpacked("usr/bin/relaypanel"), {});
    ASSERT_TRUE(program.waitForStarted());

    // The load ends with a line naming where the settings came from; wait for it, bounded.
    QByteArray output;
    const QDeadlineTimer deadline(60000);
    while (!output.contains("settings loaded from") && !deadline.hasExpired() &&
           program.state() == QProcess::Running) {
        program.waitForReadyRead(int(deadline.remainingTime()));
        output += program.readAll();
    }
    output += program.readAll();
    const bool running = program.state() == QProcess::Running;
    program.terminate();
    program.waitForFinished();
    ASSERT_TRUE(running) << output.toStdString();

    const QString text = QString::fromUtf8(output);
    // An installed copy writes its settings to the user's folder, never beside itself.
    EXPECT_TRUE(text.contains("settings file: " + home + "/.config/relaypanel/relaypanel.ini\n"))
        << output.toStdString();
    EXPECT_TRUE(text.contains("default settings: " + data + "/relaypanel.ini\n"))
        << output.toStdString();
    EXPECT_TRUE(text.contains("settings loaded from " + data + "/relaypanel.ini\n"))
        << output.toStdString();
    // The channels' two icons, from the package's own icon set, each file read once and
    // shared by every channel that shows it; no icon comes from anywhere else.
    EXPECT_EQ(text.count("icon Icons/relay_off.bmp from " + data + "/Icons/relay_off.bmp\n"), 1)
        << output.toStdString();
    EXPECT_EQ(text.count("icon Icons/relay_on.bmp from " + data + "/Icons/relay_on.bmp\n"), 1)
        << output.toStdString();
    EXPECT_EQ(text.count("icon Icons/"), 2) << output.toStdString();
}

} // namespace
