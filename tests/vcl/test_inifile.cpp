// The settings file: Windows reading rules, writes that keep what the program does not know,
// and saves that leave the old file alone when they fail.
#include "support/file_bytes.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "vcl/inifile.h"
#include "vcl/textfile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// --- reading rules ---

const QByteArray kReadFixture = "; settings of the relay panel\r\n"
                                "[Settings]\r\n"
                                "outName0=Pump\r\n"
                                "  OUTNAME1  =   Fan  \r\n"
                                "outName2=\r\n"
                                "outName0=Second\r\n"
                                "# outName3=hash comment\r\n"
                                ";outName4=semicolon comment\r\n"
                                "outMode0 = 1\r\n"
                                "not a key line\r\n"
                                "devName0=A = B\r\n"
                                "\r\n"
                                "[ Other ]\r\n"
                                "outName5=elsewhere\r\n"
                                "[SETTINGS]\r\n"
                                "outName6=second section of the same name\r\n"
                                "outName1=also ignored\r\n";

struct ReadCase {
    const char* name;
    const char* section;
    const char* key;
    const char* defaultValue;
    const char* expected;
};

class IniReadTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(IniReadTest, FollowsProfileRules) {
    const ReadCase& c = GetParam();
    TempDir dir;
    WriteBytes(dir.File("relaypanel.ini"), kReadFixture);
    TIniFile ini(Q(dir.File("relaypanel.ini")));
    EXPECT_FALSE(ini.ReadFailed());
    EXPECT_EQ(ini.ReadString(c.section, c.key, c.defaultValue), QString(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadTest,
    ::testing::Values(ReadCase{"plain", "Settings", "outName0", "0", "Pump"},
                      ReadCase{"section_case", "sEtTiNgS", "outName0", "0", "Pump"},
                      ReadCase{"key_case", "Settings", "OUTNAME0", "0", "Pump"},
                      ReadCase{"blanks_in_file", "Settings", "outName1", "0", "Fan"},
                      ReadCase{"blanks_in_query", " Settings ", " outName1 ", "0", "Fan"},
                      ReadCase{"blanks_around_equals", "Settings", "outMode0", "0", "1"},
                      ReadCase{"empty_value_is_empty", "Settings", "outName2", "0", ""},
                      ReadCase{"missing_key_gives_default", "Settings", "outName9", "0", "0"},
                      ReadCase{"missing_section_gives_default", "Nowhere", "outName0", "dflt",
                               "dflt"},
                      ReadCase{"hash_comment", "Settings", "# outName3", "0", "0"},
                      ReadCase{"hash_commented_key", "Settings", "outName3", "0", "0"},
                      ReadCase{"semicolon_commented_key", "Settings", "outName4", "0", "0"},
                      ReadCase{"line_without_equals", "Settings", "not a key line", "0", "0"},
                      ReadCase{"value_keeps_later_equals", "Settings", "devName0", "0", "A = B"},
                      ReadCase{"other_section_not_seen", "Settings", "outName5", "0", "0"},
                      ReadCase{"other_section_blank_name", "other", "outName5", "0", "elsewhere"},
                      ReadCase{"first_section_of_a_name_wins", "Settings", "outName6", "0", "0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, MissingFileReadsDefaults) {
    TempDir dir;
    TIniFile ini(Q(dir.File("absent.ini")));
    EXPECT_FALSE(ini.ReadFailed());
    EXPECT_FALSE(ini.SectionExists("Settings"));
    EXPECT_EQ(ini.ReadString("Settings", "outName0", "0"), "0");
}

TEST(IniFile, ExistsQueries) {
    TempDir dir;
    WriteBytes(dir.File("s.ini"), kReadFixture);
    TIniFile ini(Q(dir.File("s.ini")));
    EXPECT_TRUE(ini.SectionExists("settings"));
    EXPECT_TRUE(ini.ValueExists("Settings", "outName2"));
    EXPECT_FALSE(ini.ValueExists("Settings", "outName3"));
    EXPECT_FALSE(ini.ValueExists("Absent", "outName0"));
}

TEST(IniFile, Latin1FileIsReadAndKeptUntilItsValueChanges) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    const QByteArray latin1 = "[Settings]\r\noutName0=K\xFChler \xB0"
                              "C\r\n";
    WriteBytes(path, latin1);
    TIniFile ini(Q(path));
    EXPECT_EQ(ini.ReadString("Settings", "outName0", "0"), QString::fromUtf8("Kühler °C"));
    // Written with the value it had: nothing changed, the bytes stay.
    ini.WriteString("Settings", "outName0", QString::fromUtf8("Kühler °C"));
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(ReadBytes(path), latin1);
    // A new value is written as UTF-8.
    ini.WriteString("Settings", "outName0", QString::fromUtf8("Kühler °F"));
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(ReadBytes(path), QByteArray("[Settings]\r\noutName0=K\xC3\xBChler \xC2\xB0"
                                          "F\r\n"));
}

// One name in an old 8-bit code page, another in UTF-8 with a line separator, a quote and a
// backslash: each reads as written, and a save that changes another key keeps both byte for
// byte, with the file's odd blanks and its missing last line end.
TEST(IniFile, MixedEncodingsAreReadLineByLineAndKeptByteForByte) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    const QByteArray utf8Name = "Pumpe\xE2\x80\xA8\"Nord\" C:\\x";
    QByteArray before = "\xEF\xBB\xBF; made by hand\r\n"
                        "[Settings]\r\n"
                        "outName0 = K\xFChler\r\n"
                        "outName1=";
    before += utf8Name + "\r\noutName2=old\r\noutMode0=1";
    WriteBytes(path, before);
    TIniFile ini(Q(path));
    EXPECT_EQ(ini.ReadString("Settings", "outName0", ""), QString::fromUtf8("Kühler"));
    EXPECT_EQ(ini.ReadString("Settings", "outName1", ""), QString::fromUtf8(utf8Name));
    EXPECT_EQ(ini.ReadString("Settings", "outName1", "").count(QChar(0x2028)), 1);

    for (int n = 0; n < 2; ++n)
        ini.WriteString("Settings", QString("outName%1").arg(n),
                        ini.ReadString("Settings", QString("outName%1").arg(n), ""));
    ini.WriteString("Settings", "outMode0", "1");
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    EXPECT_EQ(ReadBytes(path), before);

    ini.WriteString("Settings", "outName2", "new");
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    QByteArray after = before;
    after.replace("outName2=old", "outName2=new");
    EXPECT_EQ(ReadBytes(path), after);
}

// --- two documents on one file ---

// Each document writes only what it changed, over the file as it is at the save: two windows
// renaming different channels keep both names, in either order of saving and saving again.
TEST(IniFile, TwoDocumentsOnOneFileKeepEachOthersChanges) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, "[Settings]\r\noutName0=A\r\noutName1=B\r\noutName2=C\r\n");
    TIniFile first(Q(path));
    TIniFile second(Q(path));
    // Each writes every key, as a window's save does, with the one it renamed changed.
    auto save = [](TIniFile& ini, const QStringList& names) {
        for (int n = 0; n < names.size(); ++n)
            ini.WriteString("Settings", QString("outName%1").arg(n), names[n]);
        return ini.UpdateFile();
    };
    ASSERT_TRUE(save(first, {"Pump", "B", "C"}));
    ASSERT_TRUE(save(second, {"A", "Fan", "C"}));
    EXPECT_EQ(ReadBytes(path), QByteArray("[Settings]\r\noutName0=Pump\r\noutName1=Fan\r\n"
                                          "outName2=C\r\n"));
    // Saved again with nothing new (a close): still both.
    ASSERT_TRUE(save(first, {"Pump", "B", "C"}));
    ASSERT_TRUE(save(second, {"A", "Fan", "C"}));
    EXPECT_EQ(ReadBytes(path), QByteArray("[Settings]\r\noutName0=Pump\r\noutName1=Fan\r\n"
                                          "outName2=C\r\n"));
    // A name set back to what the document read is a change once it has saved another.
    ASSERT_TRUE(save(first, {"A", "B", "C"}));
    EXPECT_EQ(ReadBytes(path), QByteArray("[Settings]\r\noutName0=A\r\noutName1=Fan\r\n"
                                          "outName2=C\r\n"));
}

// A text editor's change, and keys it added or removed, survive a document that changed
// nothing; a default is written only where the file still lacks the key.
TEST(IniFile, EditorsChangeSurvivesADocumentThatChangedNothing) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, "[Settings]\r\noutName0=A\r\ngone=1\r\n");
    TIniFile ini(Q(path));
    const QByteArray edited = "[Settings]\r\noutName0=Edited\r\ninName0=Door\r\n";
    WriteBytes(path, edited);
    ini.WriteString("Settings", "outName0", "A");
    ini.WriteString("Settings", "gone", "1");
    ini.WriteDefault("Settings", "inName0", "");
    ini.WriteDefault("Settings", "inName1", "");
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    EXPECT_EQ(ReadBytes(path), edited + "inName1=\r\n");
    // The document reads what it saved.
    EXPECT_EQ(ini.ReadString("Settings", "outName0", ""), "Edited");
    EXPECT_EQ(ini.ReadString("Settings", "inName0", ""), "Door");

    // Nothing changed at all: the file is not written.
    WriteBytes(path, "[Settings]\r\nby=hand\r\n");
    ini.WriteString("Settings", "outName0", "A");
    ini.WriteDefault("Settings", "inName1", "");
    ASSERT_TRUE(ini.UpdateFile());
    EXPECT_EQ(ReadBytes(path), QByteArray("[Settings]\r\nby=hand\r\n"));
}

// A file removed since the load is made again from the whole document.
TEST(IniFile, FileRemovedSinceTheLoadIsWrittenWhole) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, "; mine\r\n[Settings]\r\na=1\r\n");
    TIniFile ini(Q(path));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ini.WriteString("Settings", "a", "1");
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    EXPECT_EQ(ReadBytes(path), QByteArray("; mine\r\n[Settings]\r\na=1\r\n"));
}

TEST(IniFile, Utf8FileIsReadAsUtf8) {
    TempDir dir;
    const std::string path = dir.File("s.ini");
    WriteBytes(path, "\xEF\xBB\xBF[Settings]\noutName0=K\xC3\xBChler\n");
    TIniFile ini(Q(path));
    EXPECT_EQ(ini.ReadString("Settings", "outName0", "0"), QString::fromUtf8("Kühler"));
}

// --- writing ---

struct Write {
    const char* section;
    const char* key;
    const char* value;
};

struct WriteCase {
    const char* name;
    const char* before; // nullptr: no file yet
    std::vector<Write> writes;
    const char* after;
};

class IniWriteTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(IniWriteTest, ChangesOnlyWhatIsWritten) {
    const WriteCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    if (c.before)
        WriteBytes(path, c.before);
    TIniFile ini(Q(path));
    for (const Write& w : c.writes)
        ini.WriteString(w.section, w.key, w.value);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    EXPECT_EQ(ReadBytes(path).toStdString(), std::string(c.after));
}

INSTANTIATE_TEST_SUITE_P(
    Documents, IniWriteTest,
    ::testing::Values(WriteCase{"new_file_gets_crlf",
                                nullptr,
                                {{"Settings", "outName0", "OUT0"}, {"Settings", "ID0", "-1"}},
                                "[Settings]\r\noutName0=OUT0\r\nID0=-1\r\n"},
                      WriteCase{"keeps_unknown_section_key_and_comment",
                                "; written by hand\r\n"
                                "[Settings]\r\n"
                                "outName0=old\r\n"
                                "; keep me\r\n"
                                "colour=blue\r\n"
                                "\r\n"
                                "[Network]\r\n"
                                "proxy=none\r\n",
                                {{"Settings", "outName0", "new"}, {"Settings", "outMode0", "2"}},
                                "; written by hand\r\n"
                                "[Settings]\r\n"
                                "outName0=new\r\n"
                                "; keep me\r\n"
                                "colour=blue\r\n"
                                "outMode0=2\r\n"
                                "\r\n"
                                "[Network]\r\n"
                                "proxy=none\r\n"},
                      WriteCase{"replaces_in_place_keeping_key_spelling",
                                "[settings]\r\n  OUTNAME0 = old  \r\nx=1\r\n",
                                {{"Settings", "outname0", "new"}},
                                "[settings]\r\nOUTNAME0=new\r\nx=1\r\n"},
                      WriteCase{"first_duplicate_is_replaced",
                                "[Settings]\r\nk=1\r\nk=2\r\n",
                                {{"Settings", "k", "3"}},
                                "[Settings]\r\nk=3\r\nk=2\r\n"},
                      WriteCase{"lf_file_stays_lf",
                                "[Settings]\nk=1\n",
                                {{"Settings", "k", "2"}, {"Settings", "n", "x"}},
                                "[Settings]\nk=2\nn=x\n"},
                      WriteCase{"section_created_at_end",
                                "[Other]\r\na=1",
                                {{"Settings", "k", "v"}},
                                "[Other]\r\na=1\r\n\r\n[Settings]\r\nk=v\r\n"},
                      WriteCase{"empty_value_written_as_empty",
                                nullptr,
                                {{"Settings", "ImgOnName3", ""}},
                                "[Settings]\r\nImgOnName3=\r\n"},
                      WriteCase{"value_cannot_break_the_line",
                                nullptr,
                                {{"Settings", "outName0", "two\r\nlines"}},
                                "[Settings]\r\noutName0=two  lines\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, RoundTripKeepsExistingOrderAndAppendsInCallOrder) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, "[Settings]\r\noutMode3=0\r\nfoo=bar\r\noutName1=x\r\n");

    std::vector<std::pair<QString, QString>> written;
    {
        TIniFile ini(Q(path));
        for (int n = 0; n < 32; ++n)
            written.emplace_back(QString("outName%1").arg(n), QString("Name %1").arg(n));
        for (int n = 0; n < 16; ++n)
            written.emplace_back(QString("outMode%1").arg(n), QString::number(n % 3));
        for (int n = 0; n < 16; ++n)
            written.emplace_back(QString("outTime%1").arg(n), QString::number(-n));
        for (const auto& [key, value] : written)
            ini.WriteString("Settings", key, value);
        ASSERT_TRUE(ini.UpdateFile());
    }

    // Existing keys where they were, then every new key in the order it was written.
    QStringList expected{"[Settings]", "outMode3=0", "foo=bar", "outName1=Name 1"};
    for (const auto& [key, value] : written) {
        if (key == "outName1" || key == "outMode3")
            continue;
        expected.append(key + "=" + value);
    }
    const QString text = QString::fromUtf8(ReadBytes(path));
    QStringList lines = text.split("\r\n");
    ASSERT_EQ(lines.takeLast(), "");
    EXPECT_EQ(lines, expected);

    TIniFile again(Q(path));
    for (const auto& [key, value] : written)
        EXPECT_EQ(again.ReadString("Settings", key, "<missing>"), value) << key.toStdString();
    EXPECT_EQ(again.ReadString("Settings", "foo", "0"), "bar");
}

// Writes that add lines move every line after them; what the same object reads afterwards must
// be what a fresh read of the saved file gives, odd names included.
TEST(IniFile, ReadsAfterWritesMatchAFreshRead) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, "; top\r\n[Settings]\r\na=1\r\n\r\n[Other]\r\nb=2\r\n"
                     "[SETTINGS]\r\nc=hidden\r\n");
    const QStringList sections{"Settings", "settings", "Other", "New", "NEW", "x]y", "c"};
    const QStringList keys{"a", "A", "b", "c", "k1", "K1", "k2", ";note", "[c]", "p=q", " k2 "};

    TIniFile ini(Q(path));
    std::mt19937 random(7);
    for (int step = 0; step < 300; ++step) {
        const QString& section = sections[random() % sections.size()];
        const QString& key = keys[random() % keys.size()];
        ini.WriteString(section, key, QString::number(step));
        if (step % 10 != 9)
            continue;
        ASSERT_TRUE(ini.UpdateFile());
        TIniFile fresh(Q(path));
        for (const QString& s : sections) {
            ASSERT_EQ(ini.SectionExists(s), fresh.SectionExists(s)) << step;
            for (const QString& k : keys)
                ASSERT_EQ(ini.ReadString(s, k, "<none>"), fresh.ReadString(s, k, "<none>"))
                    << "step " << step << " [" << s.toStdString() << "] " << k.toStdString();
        }
    }
}

// --- failed saves ---

const QByteArray kOldFile = "; do not lose me\r\n[Settings]\r\noutName0=old\r\n";

// The file size limit stops a write for every user, root included, the way a full disk
// would: the new text cannot be written whole.
TEST(IniFile, SaveThatCannotBeWrittenLeavesOldFile) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, kOldFile);
    TIniFile ini(Q(path));
    for (int n = 0; n < 200; ++n)
        ini.WriteString("Settings", QString("outName%1").arg(n), "a long enough name");

    bool saved = true;
    {
        const FileSizeLimit limit(256);
        ASSERT_TRUE(limit.Ok());
        saved = ini.UpdateFile();
    }

    EXPECT_FALSE(saved);
    EXPECT_FALSE(ini.LastError().isEmpty());
    EXPECT_EQ(ReadBytes(path), kOldFile);
    // No temporary file is left behind beside it.
    EXPECT_EQ(QDir(Q(dir.Path())).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

TEST(IniFile, SaveIntoReadOnlyFolderLeavesOldFile) {
    if (geteuid() == 0)
        GTEST_SKIP() << "folder permissions do not stop root";
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    WriteBytes(path, kOldFile);
    TIniFile ini(Q(path));
    ini.WriteString("Settings", "outName0", "new");
    ASSERT_EQ(chmod(dir.Path().c_str(), 0555), 0);
    EXPECT_FALSE(ini.UpdateFile());
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    EXPECT_EQ(ReadBytes(path), kOldFile);
}

TEST(IniFile, SaveBelowARegularFileFails) {
    TempDir dir;
    WriteBytes(dir.File("plain"), "x");
    TIniFile ini(Q(dir.File("plain/relaypanel.ini")));
    ini.WriteString("Settings", "outName0", "new");
    EXPECT_FALSE(ini.UpdateFile());
    EXPECT_EQ(ReadBytes(dir.File("plain")), QByteArray("x"));
}

TEST(IniFile, UnreadableFileIsNotReplaced) {
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0); // exists, but cannot be read as a file
    TIniFile ini(Q(path));
    EXPECT_TRUE(ini.ReadFailed());
    ini.WriteString("Settings", "outName0", "new");
    EXPECT_FALSE(ini.UpdateFile());
}

// Whatever is at the path but could not be read stays as it is: the same kind of node, the
// same size, the same link. Only a missing file is a fresh start.
struct UnreadCase {
    const char* name;
    FileReadStatus status;
    std::function<void(const std::string& path)> make;
};

class IniUnreadTest : public ::testing::TestWithParam<UnreadCase> {};

TEST_P(IniUnreadTest, IsNeverReplaced) {
    const UnreadCase& c = GetParam();
    TempDir dir;
    const std::string path = dir.File("relaypanel.ini");
    c.make(path);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);

    TIniFile ini(Q(path));
    EXPECT_TRUE(ini.ReadFailed());
    EXPECT_EQ(ini.ReadStatus(), c.status);
    EXPECT_FALSE(ini.SectionExists("Settings"));
    ini.WriteString("Settings", "outName0", "new");
    EXPECT_FALSE(ini.UpdateFile());
    EXPECT_TRUE(ini.LastError().contains("not replacing it")) << ini.LastError().toStdString();

    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(QDir(Q(dir.Path()))
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{"relaypanel.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, IniUnreadTest,
    ::testing::Values(
        // A settings file past the size limit, made sparse so the test writes nothing.
        UnreadCase{"too_large", FileReadStatus::TooLarge,
                   [](const std::string& path) {
                       WriteBytes(path, "[Settings]\r\n");
                       std::filesystem::resize_file(path, kMaxTextFileSize + 1);
                   }},
        UnreadCase{"fifo", FileReadStatus::NotRegular,
                   [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }},
        UnreadCase{"link_to_nothing", FileReadStatus::NotRegular,
                   [](const std::string& path) {
                       std::filesystem::create_symlink("elsewhere.ini", path);
                   }},
        UnreadCase{
            "link_to_dev_null", FileReadStatus::NotRegular,
            [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, MissingFileIsNoReadFailure) {
    TempDir dir;
    TIniFile ini(Q(dir.File("absent.ini")));
    EXPECT_EQ(ini.ReadStatus(), FileReadStatus::Missing);
    EXPECT_FALSE(ini.ReadFailed());
}

// The settings kept elsewhere through a link (a shared folder, a dotfiles repository): the
// save replaces the file the link points to, and the link stays.
TEST(IniFile, SaveThroughALinkKeepsTheLink) {
    TempDir dir;
    const std::string target = dir.File("shared.ini");
    const std::string link = dir.File("relaypanel.ini");
    WriteBytes(target, kOldFile);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    std::filesystem::create_symlink("shared.ini", link);

    TIniFile ini(Q(link));
    EXPECT_EQ(ini.ReadStatus(), FileReadStatus::Read);
    EXPECT_EQ(ini.ReadString("Settings", "outName0", ""), "old");
    ini.WriteString("Settings", "outName0", "new");
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), std::filesystem::path("shared.ini"));
    EXPECT_EQ(ReadBytes(target), QByteArray("; do not lose me\r\n[Settings]\r\noutName0=new\r\n"));
    struct stat st {};
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// --- text files ---

TEST(TextFile, SaveLinesWritesCrLfUtf8AndReplacesWhole) {
    TempDir dir;
    const std::string path = dir.File("Ip addresses.txt");
    WriteBytes(path, "a much longer old content that must vanish completely\n");
    ASSERT_TRUE(SaveLinesAtomically(Q(path), {"127.0.0.1", QString::fromUtf8("Gerät"), ""}));
    EXPECT_EQ(ReadBytes(path), QByteArray("127.0.0.1\r\nGer\xC3\xA4t\r\n\r\n"));
    ASSERT_TRUE(SaveLinesAtomically(Q(path), {}));
    EXPECT_EQ(ReadBytes(path), QByteArray());
}

TEST(TextFile, SaveLinesReportsFailure) {
    TempDir dir;
    WriteBytes(dir.File("plain"), "x");
    QString error;
    EXPECT_FALSE(SaveLinesAtomically(Q(dir.File("plain/history.txt")), {"a"}, "\r\n", &error));
    EXPECT_FALSE(error.isEmpty());
}

// A file is read whole up to the limit whatever size it claims: exactly as large as the limit,
// one byte over it, and a file that says it is empty but is not (as /proc files do, and as
// a file still being written may).
TEST(TextFile, RegularFileIsReadWholeUpToTheLimit) {
    TempDir dir;
    const QByteArray limit(4096, 'x');
    WriteBytes(dir.File("at.txt"), limit);
    WriteBytes(dir.File("over.txt"), limit + "y");
    const FileBytes at = ReadRegularFile(Q(dir.File("at.txt")), limit.size());
    ASSERT_TRUE(at.ok) << at.error.toStdString();
    EXPECT_EQ(at.bytes, limit);
    EXPECT_FALSE(ReadRegularFile(Q(dir.File("over.txt")), limit.size()).ok);

    QFile proc("/proc/self/status");
    ASSERT_TRUE(proc.open(QIODevice::ReadOnly));
    ASSERT_EQ(proc.size(), 0);
    const QByteArray status = proc.readAll();
    const FileBytes read = ReadRegularFile("/proc/self/status", 1 << 20);
    ASSERT_TRUE(read.ok) << read.error.toStdString();
    // The process's own figures change between two reads; its name and first lines do not.
    EXPECT_GT(read.bytes.size(), 100);
    EXPECT_EQ(read.bytes.left(read.bytes.indexOf("\nUmask")),
              status.left(status.indexOf("\nUmask")));
}

TEST(TextFile, ReadDecodesUtf8OrLatin1) {
    TempDir dir;
    WriteBytes(dir.File("u.txt"), "Ger\xC3\xA4t");
    WriteBytes(dir.File("l.txt"), "Ger\xE4t");
    const TextFileRead utf8 = ReadTextFile(Q(dir.File("u.txt")));
    const TextFileRead latin1 = ReadTextFile(Q(dir.File("l.txt")));
    ASSERT_TRUE(utf8.ok);
    ASSERT_TRUE(latin1.ok);
    EXPECT_FALSE(utf8.latin1);
    EXPECT_TRUE(latin1.latin1);
    EXPECT_EQ(utf8.text, QString::fromUtf8("Gerät"));
    EXPECT_EQ(latin1.text, QString::fromUtf8("Gerät"));
    const TextFileRead missing = ReadTextFile(Q(dir.File("absent.txt")));
    EXPECT_FALSE(missing.ok);
    EXPECT_FALSE(missing.error.isEmpty());
}

} // namespace
