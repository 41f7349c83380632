// The operator's files: what a read reports about the node at a path, saves that replace only
// regular files (a link's target, never the link), the history's distinct newest lines, and
// the check of a file named on the command line.
#include "support/file_bytes.h"
#include "support/temp_dir.h"
#include "vcl/textfile.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>

#include <filesystem>
#include <functional>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Everything in a folder, hidden files included: a save leaves no temporary file behind.
QStringList Entries(const std::string& folder) {
    return QDir(Q(folder)).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// The nodes the tests put at a path, each made in the test's own folder; a name starting
// with '/' is a node of the system that is only looked at.
std::string Make(const TempDir& dir, const std::string& kind) {
    if (kind.starts_with('/'))
        return kind;
    const std::string path = dir.File("node");
    const std::string target = dir.File("target");
    const auto fifo = [](const std::string& at) { EXPECT_EQ(::mkfifo(at.c_str(), 0644), 0); };
    if (kind == "regular") {
        WriteBytes(path, "127.0.10.1\r\n");
    } else if (kind == "empty") {
        WriteBytes(path, "");
    } else if (kind == "folder") {
        fs::create_directory(path);
    } else if (kind == "fifo") {
        fifo(path);
    } else if (kind == "link to regular") {
        WriteBytes(target, "127.0.10.1\r\n");
        fs::create_symlink("target", path);
    } else if (kind == "link to fifo") {
        fifo(target);
        fs::create_symlink("target", path);
    } else if (kind == "link to folder") {
        fs::create_directory(target);
        fs::create_symlink("target", path);
    } else if (kind == "link to /dev/null") {
        fs::create_symlink("/dev/null", path);
    } else if (kind == "link to /dev/zero") {
        fs::create_symlink("/dev/zero", path);
    } else if (kind == "link to nothing") {
        fs::create_symlink("target", path);
    } else if (kind == "below a regular file") {
        WriteBytes(dir.File("plain"), "x");
        return dir.File("plain/node");
    } else if (kind == "in a missing folder") {
        return dir.File("absent/node");
    } else if (kind != "absent") {
        ADD_FAILURE() << "no such kind of node: " << kind;
    }
    return path;
}

// --- what a read found ---

struct ReadCase {
    const char* name;
    const char* kind; // as Make takes it
    FileReadStatus status;
    const char* reason; // a part of the error; "" for none
};

class ReadStatusTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadStatusTest, SaysWhatIsAtThePath) {
    const ReadCase& c = GetParam();
    TempDir dir;
    const std::string path = Make(dir, c.kind);
    const TextFileRead read = ReadTextFile(Q(path));
    EXPECT_EQ(read.status, c.status) << read.error.toStdString();
    EXPECT_EQ(read.ok, c.status == FileReadStatus::Read);
    EXPECT_EQ(read.MayReplace(),
              c.status == FileReadStatus::Read || c.status == FileReadStatus::Missing);
    EXPECT_TRUE(read.error.contains(QLatin1String(c.reason))) << read.error.toStdString();
    EXPECT_EQ(read.error.isEmpty(), read.ok) << read.error.toStdString();

    const FileBytes bytes = ReadRegularFile(Q(path), kMaxTextFileSize);
    EXPECT_EQ(bytes.status, c.status);
    EXPECT_EQ(bytes.ok, c.status == FileReadStatus::Read);
    // What the icon loader tells apart: a file that is no picture, and one that is not there.
    EXPECT_EQ(bytes.notRegular,
              c.status == FileReadStatus::NotRegular || c.status == FileReadStatus::TooLarge);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, ReadStatusTest,
    ::testing::Values(
        ReadCase{"regular", "regular", FileReadStatus::Read, ""},
        ReadCase{"empty", "empty", FileReadStatus::Read, ""},
        ReadCase{"link_to_regular", "link to regular", FileReadStatus::Read, ""},
        ReadCase{"absent", "absent", FileReadStatus::Missing, ""},
        ReadCase{"in_a_missing_folder", "in a missing folder", FileReadStatus::Missing, ""},
        ReadCase{"folder", "folder", FileReadStatus::NotRegular, "folder"},
        // Never opened: a FIFO with no writer would otherwise block, and with one never end.
        ReadCase{"fifo", "fifo", FileReadStatus::NotRegular, "FIFO"},
        ReadCase{"link_to_fifo", "link to fifo", FileReadStatus::NotRegular, "link to a FIFO"},
        ReadCase{"link_to_folder", "link to folder", FileReadStatus::NotRegular, "folder"},
        ReadCase{"dev_zero", "/dev/zero", FileReadStatus::NotRegular, "device"},
        ReadCase{"link_to_dev_null", "link to /dev/null", FileReadStatus::NotRegular, "device"},
        ReadCase{"link_to_nothing", "link to nothing", FileReadStatus::NotRegular,
                 "does not exist"},
        ReadCase{"below_a_regular_file", "below a regular file", FileReadStatus::Unreadable, ""},
        // A regular file whose read fails whoever reads it: the first page of the process's
        // memory is never mapped, so reading it gives an I/O error, even for root.
        ReadCase{"read_error", "/proc/self/mem", FileReadStatus::Unreadable, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReadStatus, FileWithoutReadPermissionIsUnreadable) {
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not stop root";
    TempDir dir;
    WriteBytes(dir.File("h.txt"), "x");
    ASSERT_EQ(chmod(dir.File("h.txt").c_str(), 0), 0);
    const TextFileRead read = ReadTextFile(Q(dir.File("h.txt")));
    EXPECT_EQ(read.status, FileReadStatus::Unreadable);
    EXPECT_FALSE(read.MayReplace());
}

// Over the limit by its size, or by what it held when read: at the limit is still read.
TEST(ReadStatus, FileOverTheLimitIsTooLarge) {
    TempDir dir;
    WriteBytes(dir.File("at.txt"), QByteArray(100, 'x'));
    WriteBytes(dir.File("over.txt"), QByteArray(101, 'x'));
    const TextFileRead at = ReadTextFile(Q(dir.File("at.txt")), 100);
    EXPECT_EQ(at.status, FileReadStatus::Read);
    EXPECT_EQ(at.text.size(), 100);
    const TextFileRead over = ReadTextFile(Q(dir.File("over.txt")), 100);
    EXPECT_EQ(over.status, FileReadStatus::TooLarge);
    EXPECT_TRUE(over.error.contains("100 bytes")) << over.error.toStdString();
    EXPECT_TRUE(over.text.isEmpty());
    EXPECT_FALSE(over.MayReplace());

    // A sparse file past the default limit is judged by its size, without reading 64 MiB.
    const std::string huge = dir.File("huge.txt");
    WriteBytes(huge, "");
    fs::resize_file(huge, kMaxTextFileSize + 1);
    EXPECT_EQ(ReadTextFile(Q(huge)).status, FileReadStatus::TooLarge);
}

// --- saves that replace only regular files ---

TEST(SaveLines, ThroughALinkReplacesTheTargetAndKeepsTheLink) {
    TempDir dir;
    fs::create_directory(dir.File("real"));
    fs::create_directory(dir.File("config"));
    const std::string target = dir.File("real/Ip addresses.txt");
    WriteBytes(target, "old\r\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    // A relative link, and a link to that link: the chain ends at the same file.
    const std::string link = dir.File("config/Ip addresses.txt");
    fs::create_symlink("../real/Ip addresses.txt", link);
    const std::string linkToLink = dir.File("config/again.txt");
    fs::create_symlink("Ip addresses.txt", linkToLink);

    QString error;
    ASSERT_TRUE(SaveLinesAtomically(Q(link), {"127.0.10.1", "127.0.10.2"}, "\r\n", &error))
        << error.toStdString();
    EXPECT_EQ(ReadBytes(target), QByteArray("127.0.10.1\r\n127.0.10.2\r\n"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path("../real/Ip addresses.txt"));
    EXPECT_EQ(ModeOf(target) & 07777, 0640u);

    ASSERT_TRUE(SaveLinesAtomically(Q(linkToLink), {"127.0.10.3"}, "\n", &error))
        << error.toStdString();
    EXPECT_EQ(ReadBytes(target), QByteArray("127.0.10.3\n"));
    EXPECT_TRUE(fs::is_symlink(linkToLink));
    EXPECT_TRUE(fs::is_symlink(link));
    // The temporary file went into the target's folder and is gone; the links' folder holds
    // only the links.
    EXPECT_EQ(Entries(dir.File("real")), QStringList{"Ip addresses.txt"});
    EXPECT_EQ(Entries(dir.File("config")), (QStringList{"Ip addresses.txt", "again.txt"}));
}

TEST(SaveLines, ReplacedFileKeepsItsMode) {
    for (const mode_t mode : {0600u, 0640u, 0644u, 0664u}) {
        TempDir dir;
        const std::string path = dir.File("history.txt");
        WriteBytes(path, "old\r\n");
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        QString error;
        ASSERT_TRUE(SaveLinesAtomically(Q(path), {"new"}, "\r\n", &error))
            << std::oct << mode << ": " << error.toStdString();
        EXPECT_EQ(ModeOf(path) & 07777, mode) << std::oct << mode;
        EXPECT_EQ(ReadBytes(path), QByteArray("new\r\n"));
    }
}

// A file its owner made read-only stays as it is, though its folder would allow replacing it.
TEST(SaveLines, ReadOnlyFileIsNotReplaced) {
    if (geteuid() == 0)
        GTEST_SKIP() << "file permissions do not stop root";
    TempDir dir;
    const std::string path = dir.File("history.txt");
    WriteBytes(path, "old\r\n");
    ASSERT_EQ(chmod(path.c_str(), 0444), 0);
    QString error;
    EXPECT_FALSE(SaveLinesAtomically(Q(path), {"new"}, "\r\n", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(ReadBytes(path), QByteArray("old\r\n"));
    EXPECT_EQ(Entries(dir.Path()), QStringList{"history.txt"});
}

TEST(SaveLines, NewFileGetsTheUsualMode) {
    TempDir dir;
    const mode_t mask = ::umask(022);
    const bool saved = SaveLinesAtomically(Q(dir.File("new.txt")), {"a"});
    ::umask(mask);
    ASSERT_TRUE(saved);
    EXPECT_EQ(ModeOf(dir.File("new.txt")), S_IFREG | 0644u);
}

struct RefuseCase {
    const char* name;
    const char* kind;   // as Make takes it
    const char* reason; // a part of the error
};

class SaveRefusedTest : public ::testing::TestWithParam<RefuseCase> {};

// Refused at once, with a reason, and the node is as it was: the same kind of node, the same
// link, no file made where a link points to nothing, and nothing written into a device.
TEST_P(SaveRefusedTest, LeavesTheNodeAlone) {
    const RefuseCase& c = GetParam();
    TempDir dir;
    const std::string path = Make(dir, c.kind);
    const mode_t before = ModeOf(path);
    const fs::path linkBefore = fs::is_symlink(path) ? fs::read_symlink(path) : fs::path();
    const QStringList entriesBefore = Entries(dir.Path());

    QString error;
    EXPECT_FALSE(SaveLinesAtomically(Q(path), {"127.0.10.1"}, "\r\n", &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(error.contains(QLatin1String(c.reason))) << error.toStdString();

    EXPECT_EQ(ModeOf(path), before);
    if (!linkBefore.empty()) {
        EXPECT_EQ(fs::read_symlink(path), linkBefore);
    }
    EXPECT_EQ(Entries(dir.Path()), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, SaveRefusedTest,
    ::testing::Values(RefuseCase{"folder", "folder", "folder"}, RefuseCase{"fifo", "fifo", "FIFO"},
                      RefuseCase{"link_to_fifo", "link to fifo", "link to a FIFO"},
                      RefuseCase{"link_to_folder", "link to folder", "folder"},
                      RefuseCase{"link_to_dev_null", "link to /dev/null", "character device"},
                      RefuseCase{"link_to_dev_zero", "link to /dev/zero", "character device"},
                      RefuseCase{"dev_full", "/dev/full", "character device"},
                      RefuseCase{"link_to_nothing", "link to nothing", "does not exist"},
                      RefuseCase{"below_a_regular_file", "below a regular file", ""},
                      RefuseCase{"in_a_missing_folder", "in a missing folder", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// --- a full disk ---

// A save onto a full file system (a 64 KiB tmpfs, mounted in a mount namespace of a child
// process so nothing outside sees it) fails and leaves the old file whole, or none, and no
// temporary file. Skipped where the tests may not make a mount namespace or mount.
TEST(SaveBytes, FullDiskLeavesNoPartialFile) {
    TempDir dir;
    const std::string mountPoint = dir.File("small");
    fs::create_directory(mountPoint);
    enum : int { kPassed = 0, kSkipped = 77, kNewFileFailed, kOldFileFailed };
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
            ::_exit(kSkipped);
        const QByteArray big(200 * 1024, 'x');
        const QString fresh = Q(mountPoint + "/traffic.txt");
        QString error;
        if (SaveBytesAtomically(fresh, big, &error) || error.isEmpty() ||
            !Entries(mountPoint).isEmpty())
            ::_exit(kNewFileFailed);
        const QString old = Q(mountPoint + "/old.txt");
        if (!SaveBytesAtomically(old, "old\n") || SaveBytesAtomically(old, big, &error) ||
            ReadBytes(mountPoint + "/old.txt") != "old\n" ||
            Entries(mountPoint) != QStringList{"old.txt"})
            ::_exit(kOldFileFailed);
        ::_exit(kPassed);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "cannot mount a tmpfs in a mount namespace here";
    EXPECT_NE(WEXITSTATUS(status), kNewFileFailed) << "a new file on a full disk";
    EXPECT_NE(WEXITSTATUS(status), kOldFileFailed) << "an old file on a full disk";
    EXPECT_EQ(WEXITSTATUS(status), kPassed);
}

// --- links in a folder every user may write ---

struct SharedLinkCase {
    const char* name;
    bool sharedFolder;  // the links' folder is sticky and world-writable, like /tmp
    bool linkOfOther;   // the link belongs to another user
    bool targetOfOther; // the file it leads to belongs to another user
    bool followed;
};

class SharedLinkTest : public ::testing::TestWithParam<SharedLinkCase> {};

// In a shared folder a link is followed only when the user (or root) made it and it leads to
// the user's own file, as the kernel's protected_symlinks has it; elsewhere as ever. A refused
// save says why and touches neither the link nor the file.
TEST_P(SharedLinkTest, IsFollowedOnlyWhenTheUsersOwn) {
    const SharedLinkCase& c = GetParam();
    TempDir dir;
    const std::string shared = dir.File("shared");
    const std::string home = dir.File("home");
    fs::create_directory(shared);
    fs::create_directory(home);
    ASSERT_EQ(::chmod(shared.c_str(), c.sharedFolder ? 01777 : 0755), 0);
    const std::string target = home + "/settings.ini";
    const std::string link = shared + "/relaypanel.ini";
    WriteBytes(target, "old\r\n");
    fs::create_symlink(target, link);
    // Another user's files can be made only by root; "nobody" owns them.
    const uid_t other = 65534;
    if ((c.linkOfOther && ::lchown(link.c_str(), other, other) != 0) ||
        (c.targetOfOther && ::chown(target.c_str(), other, other) != 0))
        GTEST_SKIP() << "cannot give files to another user here";

    QString error;
    const bool saved = SaveLinesAtomically(Q(link), {"new"}, "\r\n", &error);
    EXPECT_EQ(saved, c.followed) << error.toStdString();
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), fs::path(target));
    EXPECT_EQ(Entries(shared), QStringList{"relaypanel.ini"});
    if (c.followed) {
        EXPECT_EQ(ReadBytes(target), QByteArray("new\r\n"));
        return;
    }
    EXPECT_EQ(ReadBytes(target), QByteArray("old\r\n"));
    EXPECT_TRUE(error.contains("another user") || error.contains("denied")) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Links, SharedLinkTest,
    ::testing::Values(SharedLinkCase{"own_link_to_own_file", true, false, false, true},
                      SharedLinkCase{"others_link", true, true, false, false},
                      SharedLinkCase{"own_link_to_others_file", true, false, true, false},
                      SharedLinkCase{"others_link_in_a_private_folder", false, true, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the history's distinct newest lines ---

struct DistinctCase {
    const char* name;
    const char* text;
    qsizetype newest;
    QStringList known;
    QStringList expected;
};

class DistinctLinesTest : public ::testing::TestWithParam<DistinctCase> {};

TEST_P(DistinctLinesTest, KeepsOrderAndTheNewest) {
    const DistinctCase& c = GetParam();
    EXPECT_EQ(NewestDistinctLines(QString::fromUtf8(c.text), c.newest, c.known), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Histories, DistinctLinesTest,
    ::testing::Values(
        DistinctCase{"empty", "", 50, {}, {}},
        DistinctCase{"in_file_order", "c\r\na\r\nb\r\n", 50, {}, {"c", "a", "b"}},
        DistinctCase{"first_of_equal_lines_stands", "a\nb\na\nc\nb\n", 50, {}, {"a", "b", "c"}},
        DistinctCase{
            "blanks_and_line_ends_trimmed", "  a \r\n\r\n\t\nb\r\n a\n", 50, {}, {"a", "b"}},
        DistinctCase{"no_final_line_end", "a\nb", 50, {}, {"a", "b"}},
        DistinctCase{"known_lines_left_out",
                     "127.0.0.1\n127.0.10.1\n127.168.0.7\n",
                     50,
                     {"127.0.0.1", "127.168.0.7"},
                     {"127.0.10.1"}},
        DistinctCase{"the_last_are_the_newest", "a\nb\nc\nd\n", 2, {}, {"c", "d"}},
        DistinctCase{
            "repeats_do_not_count_toward_the_newest", "a\nb\nb\nc\nb\n", 2, {}, {"b", "c"}},
        DistinctCase{"none_wanted", "a\nb\n", 0, {}, {}},
        DistinctCase{"negative_wanted", "a\nb\n", -1, {}, {}},
        DistinctCase{"case_counts", "A\na\n", 50, {}, {"A", "a"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A history of a million distinct lines and one of a million repeats: every distinct line is
// found, in order. (A search of the list for every line would take hours here.)
TEST(DistinctLines, MillionLineHistory) {
    constexpr int kLines = 1000000;
    QString distinct;
    QString repeated;
    for (int i = 0; i < kLines; ++i) {
        const QString address =
            QStringLiteral("127.%1.%2.%3\r\n").arg(i >> 16).arg((i >> 8) & 0xff).arg(i & 0xff);
        distinct += address;
        repeated += (i % 2 ? QStringLiteral("127.0.10.1\r\n") : QStringLiteral("127.0.10.2\r\n"));
    }

    const QStringList all = NewestDistinctLines(distinct, kLines);
    ASSERT_EQ(all.size(), kLines);
    EXPECT_EQ(all.first(), "127.0.0.0");
    EXPECT_EQ(all[257], "127.0.1.1");
    EXPECT_EQ(all.last(), "127.15.66.63");

    EXPECT_EQ(NewestDistinctLines(distinct, 3),
              (QStringList{"127.15.66.61", "127.15.66.62", "127.15.66.63"}));
    EXPECT_EQ(NewestDistinctLines(repeated, 50), (QStringList{"127.0.10.2", "127.0.10.1"}));
}

// --- files named on the command line ---

struct ArgumentCase {
    const char* name;
    const char* kind; // as Make takes it
    bool ok;
    const char* reason; // a part of the error
};

class FileArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(FileArgumentTest, AcceptsOnlyFilesTheProgramMayReadAndWrite) {
    const ArgumentCase& c = GetParam();
    TempDir dir;
    const std::string path = Make(dir, c.kind);
    const mode_t before = ModeOf(path);
    const QStringList entriesBefore = Entries(dir.Path());

    const FileArgumentCheck check = CheckFileArgument(Q(path), "--log");
    EXPECT_EQ(check.ok, c.ok) << check.error.toStdString();
    if (c.ok) {
        EXPECT_TRUE(check.error.isEmpty());
    } else {
        // The option and the path, then why.
        EXPECT_TRUE(check.error.startsWith("--log: '" + Q(path) + "' "))
            << check.error.toStdString();
        EXPECT_TRUE(check.error.contains(QLatin1String(c.reason))) << check.error.toStdString();
    }
    // Only looked at: nothing made, nothing changed.
    EXPECT_EQ(ModeOf(path), before);
    EXPECT_EQ(Entries(dir.Path()), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Nodes, FileArgumentTest,
    ::testing::Values(
        ArgumentCase{"regular", "regular", true, ""},
        ArgumentCase{"link_to_regular", "link to regular", true, ""},
        ArgumentCase{"new_file", "absent", true, ""},
        ArgumentCase{"folder", "folder", false, "is a folder"},
        ArgumentCase{"fifo", "fifo", false, "is a FIFO"},
        ArgumentCase{"link_to_fifo", "link to fifo", false, "is a link to a FIFO"},
        ArgumentCase{"dev_zero", "/dev/zero", false, "is a character device"},
        ArgumentCase{"dev_full", "/dev/full", false, "is a character device"},
        ArgumentCase{"dev_null", "/dev/null", false, "is a character device"},
        ArgumentCase{"link_to_dev_zero", "link to /dev/zero", false, "character device"},
        ArgumentCase{"link_to_nothing", "link to nothing", false, "does not exist"},
        ArgumentCase{"in_a_missing_folder", "in a missing folder", false, "its folder '"},
        ArgumentCase{"below_a_regular_file", "below a regular file", false, "cannot be used"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FileArgument, EmptyNameIsRefused) {
    const FileArgumentCheck check = CheckFileArgument("", "--settings");
    EXPECT_FALSE(check.ok);
    EXPECT_EQ(check.error, "--settings needs a file name");
}

TEST(FileArgument, FilesAndFoldersWithoutPermissionAreRefused) {
    if (geteuid() == 0)
        GTEST_SKIP() << "permissions do not stop root";
    TempDir dir;
    WriteBytes(dir.File("unreadable.ini"), "x");
    ASSERT_EQ(chmod(dir.File("unreadable.ini").c_str(), 0200), 0);
    WriteBytes(dir.File("readonly.ini"), "x");
    ASSERT_EQ(chmod(dir.File("readonly.ini").c_str(), 0400), 0);
    fs::create_directory(dir.File("locked"));
    ASSERT_EQ(chmod(dir.File("locked").c_str(), 0555), 0);

    EXPECT_TRUE(CheckFileArgument(Q(dir.File("unreadable.ini")), "--settings")
                    .error.contains("cannot be read"));
    EXPECT_TRUE(CheckFileArgument(Q(dir.File("readonly.ini")), "--settings")
                    .error.contains("cannot be written"));
    EXPECT_TRUE(CheckFileArgument(Q(dir.File("locked/new.ini")), "--settings")
                    .error.contains("not writable"));
}

} // namespace
