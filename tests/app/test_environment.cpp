// Where a copy of the program finds its defaults and keeps its files, decided from the place
// of its executable: a build tree, an install prefix wherever it was moved, a bare copy.
#include "form_fixture.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <vector>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

void Touch(const QString& path) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

void WriteIcon(const QString& path, QRgb color) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(68, 64, QImage::Format_RGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "BMP")) << path.toStdString();
}

QString Canonical(const QString& path) {
    return QFileInfo(path).canonicalFilePath();
}

const QRgb kPrefixOff = qRgb(10, 120, 200);

class EnvironmentTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        previousConfig_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", (Root() + "/config").toLocal8Bit());
    }
    void TearDown() override {
        qputenv("XDG_CONFIG_HOME", previousConfig_);
        FormTest::TearDown();
    }

    QString Root() const { return Q(dir.Path()); }
    QString UserSettings() const { return Root() + "/config/relaypanel/relaypanel.ini"; }

    // An install prefix as the package or `cmake --install --prefix` lays it out, with icons
    // of a colour of its own so a test can tell them from every other set.
    QString MakePrefix(const QString& prefix) {
        Touch(prefix + "/bin/relaypanel");
        const QString data = prefix + "/share/relaypanel";
        QDir().mkpath(data);
        EXPECT_TRUE(QFile::copy(QStringLiteral(RELAYPANEL_SOURCE_DIR "/resources/relaypanel.ini"),
                                data + "/relaypanel.ini"));
        WriteIcon(data + "/Icons/relay_off.bmp", kPrefixOff);
        WriteIcon(data + "/Icons/relay_on.bmp", qRgb(250, 200, 0));
        return prefix + "/bin/relaypanel";
    }

private:
    QByteArray previousConfig_;
};

TEST_F(EnvironmentTest, InstalledCopyKeepsItsFilesInTheUsersFolder) {
    const QString exe = MakePrefix(Root() + "/moved/prefix");
    const FormEnvironment env = FormEnvironment::ForExecutablePath(exe);
    const QString bin = Root() + "/moved/prefix/bin";
    const QString data = Canonical(Root() + "/moved/prefix/share/relaypanel");

    // Even where the program's folder can be written (as root), an installed copy writes
    // nothing there.
    ASSERT_TRUE(QFileInfo(bin).isWritable());
    EXPECT_EQ(env.settingsPath, UserSettings());
    EXPECT_EQ(env.historyPath, Root() + "/config/relaypanel/Ip addresses.txt");
    EXPECT_EQ(env.portsDir, Root() + "/config/relaypanel/ports");
    EXPECT_EQ(Canonical(env.defaultSettingsPath), data + "/relaypanel.ini");
    // Icons below the current folder first, then beside the executable, then the data
    // folder, and the built-in set last of all.
    ASSERT_GE(env.iconRoots.size(), 4);
    EXPECT_EQ(env.iconRoots[0], QDir::currentPath());
    EXPECT_EQ(env.iconRoots[1], bin);
    EXPECT_EQ(env.iconRoots[2], data);
    EXPECT_EQ(env.iconRoots.last(), kBuiltInDataDir);
}

TEST_F(EnvironmentTest, SettingsBesideTheExecutableWhereTheyCanBe) {
    struct Case {
        const char* name;
        QString exe;
        QString settingsDir;
    };
    // A build tree (the defaults at build/share/relaypanel, the program in build/app), a
    // copy of its own, and an installed copy beside which the user put a settings file.
    const QString build = MakePrefix(Root() + "/build");
    QDir().mkpath(Root() + "/build/app");
    ASSERT_TRUE(QFile::copy(build, Root() + "/build/app/relaypanel"));
    Touch(Root() + "/lone/relaypanel");
    const QString portable = MakePrefix(Root() + "/portable");
    Touch(Root() + "/portable/bin/relaypanel.ini");
    const std::vector<Case> cases = {
        {"build tree", Root() + "/build/app/relaypanel", Root() + "/build/app"},
        {"lone copy", Root() + "/lone/relaypanel", Root() + "/lone"},
        {"settings beside an installed copy", portable, Root() + "/portable/bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FormEnvironment env = FormEnvironment::ForExecutablePath(c.exe);
        EXPECT_EQ(env.settingsPath, c.settingsDir + "/relaypanel.ini");
        EXPECT_EQ(env.historyPath, c.settingsDir + "/Ip addresses.txt");
        EXPECT_EQ(env.portsDir, c.settingsDir + "/ports");
    }
    // The build tree finds its defaults by the same rule as an install prefix.
    EXPECT_EQ(Canonical(FormEnvironment::ForExecutablePath(Root() + "/build/app/relaypanel")
                            .defaultSettingsPath),
              Canonical(Root() + "/build/share/relaypanel/relaypanel.ini"));
}

TEST_F(EnvironmentTest, ExplicitSettingsFileTakesTheHistoryAndPortsWithIt) {
    const QString exe = MakePrefix(Root() + "/prefix");
    QDir().mkpath(Root() + "/plant");
    QDir::setCurrent(Root() + "/plant");
    const FormEnvironment env = FormEnvironment::ForExecutablePath(exe, "second line.ini");

    EXPECT_EQ(env.settingsPath, Root() + "/plant/second line.ini");
    EXPECT_EQ(env.historyPath, Root() + "/plant/Ip addresses.txt");
    EXPECT_EQ(env.portsDir, Root() + "/plant/ports");
    // The defaults still come from the program's own data folder.
    EXPECT_EQ(Canonical(env.defaultSettingsPath),
              Canonical(Root() + "/prefix/share/relaypanel/relaypanel.ini"));
}

TEST_F(EnvironmentTest, CopyWithoutADataFolderFallsBackToWhatIsBuiltIn) {
    Touch(Root() + "/lone/relaypanel");
    const FormEnvironment env = FormEnvironment::ForExecutablePath(Root() + "/lone/relaypanel");
    EXPECT_EQ(env.iconRoots.last(), kBuiltInDataDir);
    EXPECT_TRUE(QFileInfo(kBuiltInDataDir + "/relaypanel.ini").isFile());
    EXPECT_TRUE(QFileInfo(kBuiltInDataDir + "/Icons/relay_off.bmp").isFile());
    EXPECT_TRUE(QFileInfo::exists(env.defaultSettingsPath));
}

TEST_F(EnvironmentTest, FirstStartOfAMovedPrefixShowsItsIconsAndAddresses) {
    const QString exe = MakePrefix(Root() + "/moved/prefix");
    const FormEnvironment env = FormEnvironment::ForExecutablePath(exe);
    ASSERT_FALSE(QFile::exists(env.settingsPath));
    {
        TForm1 form(env);
        for (int n = 0; n < 16; ++n) {
            SCOPED_TRACE(n);
            ASSERT_TRUE(Find<TImage>(form, "OutImage", n)->HasPicture());
            EXPECT_EQ(Find<TImage>(form, "OutImage", n)->Picture().pixel(34, 32), kPrefixOff);
        }
        EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 0)->Text(), "1");
        EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 1)->Text(), "2");
        form.show();
        EXPECT_TRUE(form.close());
    }
    EXPECT_TRUE(shownErrors.isEmpty());
    // The close wrote the settings and the history to the user's folder.
    EXPECT_EQ(env.settingsPath, UserSettings());
    QFile saved(env.settingsPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    const QByteArray bytes = saved.readAll();
    EXPECT_TRUE(bytes.contains("\r\nID0=1\r\nID1=2\r\n"));
    EXPECT_TRUE(bytes.contains("\r\nImgOffName0=relay_off.bmp\r\n"));
    EXPECT_TRUE(QFile::exists(env.historyPath));
}

} // namespace
