// The Debian package: built from this build tree, unpacked into a temporary folder, and
// its program started there on the offscreen platform. The unpacked copy must find the
// default settings and icons it carries, by its own place, as an installed copy does. The
// package must also be one a Debian user can trust: its licence stated in Debian's format,
// its dates those of the release, its programs hardened as Debian builds its own, its
// AppStream metadata valid and its manual pages complete.
#include "support/temp_dir.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSet>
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

// A file the package holds compressed, as Debian keeps manual pages and changelogs.
QString ReadGzip(const QString& path) {
    return QString::fromUtf8(RunCommand("gzip", {"-dc", path}));
}

// The release the build dated the package by, as Debian's changelog and the manual pages
// write it.
QDateTime Release() {
    return QDateTime::fromSecsSinceEpoch(RELEASE_EPOCH, Qt::UTC);
}

// The paragraphs of a Debian control-style file, each as its field lines.
QList<QStringList> Paragraphs(const QString& text) {
    QList<QStringList> paragraphs;
    for (const QString& block : text.split(QRegularExpression("\n\\s*\n"), Qt::SkipEmptyParts))
        paragraphs << block.split('\n', Qt::SkipEmptyParts);
    return paragraphs;
}

// The value of a field in a paragraph, its continuation lines included.
QString Field(const QStringList& paragraph, const QString& name) {
    QStringList value;
    bool inField = false;
    for (const QString& line : paragraph) {
        if (line.startsWith(name + ":")) {
            value << line.mid(name.size() + 1).trimmed();
            inField = true;
        } else if (inField && line.startsWith(' ')) {
            value << line.mid(1);
        } else {
            inField = false;
        }
    }
    return value.join('\n');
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
        "usr/" RELAYPANEL_WINDOW_MODULE_DIR "/relaypanel-window.so",
        "usr/share/relaypanel/relaypanel.ini",
        "usr/share/relaypanel/Icons/relay_off.bmp",
        "usr/share/relaypanel/Icons/relay_on.bmp",
        "usr/share/applications/io.github.relaypanel.relaypanel.desktop",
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
    EXPECT_TRUE(ReadFile(Unpacked("usr/share/applications/io.github.relaypanel.relaypanel.desktop"))
                    .contains("\nIcon=relaypanel\n"));
    EXPECT_TRUE(ReadFile(Unpacked("usr/share/doc/relaypanel/README.Debian")).contains("dialout"));

    // The dependencies are those of the libraries the programs link, and of the plugins they
    // load: the display and the SQLite driver of the history.
    const QByteArray depends = RunCommand(DPKG_DEB_COMMAND, {"-f", deb_, "Depends"});
    for (const char* library :
         {"libqt6widgets6", "libqt6network6", "libc6", "qt6-qpa-plugins", "libqt6sql6-sqlite"})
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

// The licence is MIT: the file at the top of the tree, and the package's copyright file in
// Debian's machine-readable format (where the licence is called Expat) with the same text.
// The copyright holder and the maintainer are the project, no person.
TEST_F(PackageTest, LicenceIsMitInDebiansCopyrightFormat) {
    ASSERT_FALSE(deb_.isEmpty());
    const QString license = QString::fromUtf8(ReadFile(RELAYPANEL_SOURCE_DIR "/LICENSE"));
    ASSERT_TRUE(license.startsWith("MIT License\n\nCopyright (c) ")) << license.toStdString();
    EXPECT_TRUE(license.section('\n', 2, 2).endsWith(" the relaypanel project"));
    const qsizetype grant = license.indexOf("Permission is hereby granted");
    ASSERT_GT(grant, 0);

    const QString copyright =
        QString::fromUtf8(ReadFile(Unpacked("usr/share/doc/relaypanel/copyright")));
    const QList<QStringList> paragraphs = Paragraphs(copyright);
    ASSERT_EQ(paragraphs.size(), 3) << copyright.toStdString();
    const QStringList& header = paragraphs[0];
    EXPECT_EQ(Field(header, "Format"),
              "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_EQ(Field(header, "Upstream-Name"), "relaypanel");
    const QStringList& files = paragraphs[1];
    EXPECT_EQ(Field(files, "Files"), "*");
    EXPECT_TRUE(Field(files, "Copyright").endsWith(" the relaypanel project"));
    EXPECT_EQ(Field(files, "License"), "Expat");
    EXPECT_TRUE(Field(files, "Comment").contains("MIT"));

    // The stand-alone licence paragraph: its first line names it, the rest is the text, each
    // line indented by one blank and an empty line written as " .".
    const QStringList& licence = paragraphs[2];
    ASSERT_EQ(licence.first(), "License: Expat");
    QStringList text;
    for (const QString& line : licence.mid(1)) {
        ASSERT_TRUE(line.startsWith(' ')) << line.toStdString();
        text << (line == " ." ? QString() : line.mid(1));
    }
    EXPECT_EQ(text.join('\n') + '\n', license.mid(grant));

    const QString maintainer =
        QString::fromUtf8(RunCommand(DPKG_DEB_COMMAND, {"-f", deb_, "Maintainer"})).trimmed();
    EXPECT_EQ(maintainer, "the relaypanel project <dev@relaypanel.example>");
}

// The changelog, the manual pages and the AppStream release carry the release's date, not
// the day of the build or a date made up.
TEST_F(PackageTest, DatesAreThoseOfTheRelease) {
    ASSERT_FALSE(deb_.isEmpty());
    const QString version =
        QString::fromUtf8(RunCommand(DPKG_DEB_COMMAND, {"-f", deb_, "Version"})).trimmed();
    const QString changelog = ReadGzip(Unpacked("usr/share/doc/relaypanel/changelog.gz"));
    EXPECT_TRUE(changelog.startsWith("relaypanel (" + version + ") unstable; urgency=medium\n"))
        << changelog.toStdString();
    const QString trailer =
        " -- the relaypanel project <dev@relaypanel.example>  " +
        QLocale::c().toString(Release(), QStringLiteral("ddd, dd MMM yyyy hh:mm:ss +0000"));
    EXPECT_TRUE(changelog.endsWith(trailer + "\n")) << changelog.toStdString();

    const QString day = Release().toString(Qt::ISODate).left(10);
    for (const char* page : {"relaypanel", "relaysim"}) {
        const QString text =
            ReadGzip(Unpacked(QStringLiteral("usr/share/man/man1/%1.1.gz").arg(page)));
        EXPECT_TRUE(text.contains(
            QStringLiteral(" 1 \"%1\" \"relaypanel %2\" \"User Commands\"").arg(day, version)))
            << page;
        // Every placeholder was filled in (an @ of its own, as in relaysim's device syntax, is
        // text).
        EXPECT_FALSE(text.contains(QRegularExpression("@[A-Za-z_]+@"))) << page;
    }
    const QString metainfo = QString::fromUtf8(
        ReadFile(Unpacked("usr/share/metainfo/io.github.relaypanel.relaypanel.metainfo.xml")));
    EXPECT_TRUE(
        metainfo.contains(QStringLiteral("<release version=\"%1\" date=\"%2\">").arg(version, day)))
        << metainfo.toStdString();
}

// The metadata software centres read: its id, its licence, and the desktop entry it launches,
// which the package holds; valid as appstreamcli judges it where that is installed.
TEST_F(PackageTest, AppStreamMetadataNamesTheDesktopEntryAndIsValid) {
    ASSERT_FALSE(deb_.isEmpty());
    const QString path =
        Unpacked("usr/share/metainfo/io.github.relaypanel.relaypanel.metainfo.xml");
    const QString metainfo = QString::fromUtf8(ReadFile(path));
    ASSERT_FALSE(metainfo.isEmpty());
    EXPECT_TRUE(metainfo.contains("<id>io.github.relaypanel.relaypanel</id>"));
    EXPECT_TRUE(metainfo.contains("<project_license>MIT</project_license>"));
    const QRegularExpressionMatch launchable =
        QRegularExpression("<launchable type=\"desktop-id\">([^<]+)</launchable>").match(metainfo);
    ASSERT_TRUE(launchable.hasMatch());
    const QString desktop =
        QString::fromUtf8(ReadFile(Unpacked("usr/share/applications/" + launchable.captured(1))));
    EXPECT_TRUE(desktop.contains("\nExec=relaypanel\n")) << launchable.captured(1).toStdString();
    for (const char* binary : {"relaypanel", "relaysim"})
        EXPECT_TRUE(metainfo.contains(QStringLiteral("<binary>%1</binary>").arg(binary)));

    if (QString(APPSTREAMCLI_COMMAND).isEmpty())
        GTEST_SKIP() << "appstreamcli is not installed (apt-get install appstream)";
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(APPSTREAMCLI_COMMAND, {"validate", "--pedantic", "--no-net", path});
    ASSERT_TRUE(validate.waitForFinished(120000));
    const QString report = QString::fromUtf8(validate.readAll());
    EXPECT_EQ(validate.exitCode(), 0) << report.toStdString();
    // Not even a pedantic remark: errors, warnings, infos and pedantic notes are tagged so.
    EXPECT_FALSE(
        report.contains(QRegularExpression("^[EWIP]: ", QRegularExpression::MultilineOption)))
        << report.toStdString();
}

// Hardened as Debian builds its own programs: position-independent, relocations read-only
// and bound at start, the stack protector and the checked versions of the C library's
// string and print functions (_FORTIFY_SOURCE) in use.
TEST_F(PackageTest, ProgramsAreHardened) {
    ASSERT_FALSE(deb_.isEmpty());
    if (QString(READELF_COMMAND).isEmpty())
        GTEST_SKIP() << "readelf is not installed (apt-get install binutils)";
    for (const char* program : {"usr/bin/relaypanel", "usr/bin/relaysim"}) {
        const QString path = Unpacked(program);
        const QString header = QString::fromUtf8(RunCommand(READELF_COMMAND, {"-hW", path}));
        EXPECT_TRUE(header.contains(QRegularExpression("Type:\\s+DYN "))) << program;
        const QString dynamic = QString::fromUtf8(RunCommand(READELF_COMMAND, {"-dW", path}));
        EXPECT_TRUE(dynamic.contains(QRegularExpression("\\(FLAGS\\)\\s+BIND_NOW")))
            << program << "\n"
            << dynamic.toStdString();
        EXPECT_TRUE(dynamic.contains(QRegularExpression("\\(FLAGS_1\\)\\s+Flags: NOW PIE")))
            << program << "\n"
            << dynamic.toStdString();
        const QString segments = QString::fromUtf8(RunCommand(READELF_COMMAND, {"-lW", path}));
        EXPECT_TRUE(segments.contains("GNU_RELRO")) << program;
        const QString symbols =
            QString::fromUtf8(RunCommand(READELF_COMMAND, {"--dyn-syms", "-W", path}));
        EXPECT_TRUE(symbols.contains("__stack_chk_fail")) << program;
        QSet<QString> checked;
        for (const QRegularExpressionMatch& m :
             QRegularExpression("\\b__([a-z0-9]+)_chk\\b").globalMatch(symbols))
            checked.insert(m.captured(1));
        EXPECT_TRUE(checked.contains("snprintf") && checked.contains("fprintf"))
            << program << ": " << QStringList(checked.values()).join(' ').toStdString();
        // Stripped as dh_strip strips: no compiler version strings.
        const QString sections = QString::fromUtf8(RunCommand(READELF_COMMAND, {"-SW", path}));
        EXPECT_FALSE(sections.contains(" .comment ")) << program;
    }
}

// Every option a program's --help lists is in its manual page, written with escaped minus
// signs so a copied option works; paths are never hyphenated (.nh).
struct ManualPage {
    const char* program;
    QStringList sections;
    QStringList words; // further words the page must hold
};

TEST_F(PackageTest, ManualPagesListEveryOption) {
    ASSERT_FALSE(deb_.isEmpty());
    const QList<ManualPage> pages = {
        {"relaypanel",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "SETTINGS", "KEYS", "FILES", "ENVIRONMENT",
          "EXIT STATUS", "SEE ALSO"},
         {"[Connection]", ".B Port\n", ".B Baud\n", ".B Host\n", ".B TcpPort\n", ".B TempID\n",
          "Ctrl+T", "QT_LOGGING_RULES", "relaypanel.link", "relaypanel.files", "Ip\\ addresses.txt",
          "/usr/share/relaypanel/"}},
        {"relaysim",
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "CONTROL COMMANDS", "FAULTS", "EXIT STATUS",
          "SEE ALSO"},
         {"ready"}},
    };
    for (const ManualPage& page : pages) {
        // Without its comments, which are not printed.
        const QString source =
            ReadGzip(Unpacked(QStringLiteral("usr/share/man/man1/%1.1.gz").arg(page.program)))
                .remove(QRegularExpression("^\\.\\\\\".*\n", QRegularExpression::MultilineOption));
        ASSERT_FALSE(source.isEmpty()) << page.program;
        EXPECT_TRUE(source.contains("\n.nh\n")) << page.program;
        for (const QString& section : page.sections)
            EXPECT_TRUE(source.contains("\n.SH " + section + "\n") ||
                        source.contains("\n.SH \"" + section + "\"\n"))
                << page.program << ": " << section.toStdString();
        for (const QString& word : page.words)
            EXPECT_TRUE(source.contains(word)) << page.program << ": " << word.toStdString();
        // A bare '-' in an option may print as a hyphen that a shell does not take.
        EXPECT_FALSE(source.contains(QRegularExpression("(^|[^\\\\])--[a-z]"))) << page.program;

        const QString help = QString::fromUtf8(
            RunCommand(Unpacked(QStringLiteral("usr/bin/%1").arg(page.program)), {"--help"}));
        const QString options = QString(source).replace("\\-", "-");
        int found = 0;
        for (const QRegularExpressionMatch& m :
             QRegularExpression("(?:^|[\\s,])(--?[a-zA-Z][a-z0-9-]*)").globalMatch(help)) {
            const QString option = m.captured(1);
            if (option == "-platform") // Qt's own, in --help-all only
                continue;
            ++found;
            EXPECT_TRUE(options.contains(QRegularExpression(
                "(^|[\\s\"])" + QRegularExpression::escape(option) + "($|[\\s\",])",
                QRegularExpression::MultilineOption)))
                << page.program << " --help lists " << option.toStdString()
                << ", its manual page does not";
        }
        EXPECT_GT(found, 5) << page.program << " --help:\n" << help.toStdString();
    }
}

} // namespace
