// Whole-file text reading and writing for the settings file and the address history, which
// are the operator's files: reading accepts UTF-8 or, failing that, Latin-1; writing is UTF-8,
// all or nothing, and only ever replaces a regular file.
#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

// What a read found at a path. Only Read and Missing leave the caller free to write the path:
// a file that is there but was not read must never be replaced by what the program guessed.
enum class FileReadStatus {
    Read,       // a regular file, read whole
    Missing,    // nothing at the path: a new file may be made there
    TooLarge,   // a regular file over the size limit
    NotRegular, // a folder, FIFO, device, socket, or a link to nothing
    Unreadable, // there, but it could not be opened or read (permissions, I/O error)
};

// Reads a regular file of at most maxSize bytes. Anything else (a FIFO or a device, which would
// block or never end, a folder, a larger file) fails at once without being opened: nothing the
// program reads can block it or grow its memory without limit, and no device is touched.
struct FileBytes {
    bool ok = false; // status == Read
    FileReadStatus status = FileReadStatus::Unreadable;
    QByteArray bytes;
    bool notRegular = false; // it exists, but is no regular file or is too large
    QString error;           // why not, for a person, naming the path
};
FileBytes ReadRegularFile(const QString& path, qint64 maxSize);

// Settings and history are a few kilobytes; a hand-edited one may hold megabyte values.
inline constexpr qint64 kMaxTextFileSize = 64 * 1024 * 1024;

struct TextFileRead {
    bool ok = false; // status == Read
    FileReadStatus status = FileReadStatus::Unreadable;
    QString text;        // the decoded contents, a leading byte-order mark removed
    bool latin1 = false; // the bytes were not valid UTF-8 and were taken as Latin-1
    QString error;       // why the file could not be read, when !ok

    // The file was read, or there was none: saving to the path loses nothing unread.
    bool MayReplace() const {
        return status == FileReadStatus::Read || status == FileReadStatus::Missing;
    }
};

// Reads the whole file at path (at most maxSize bytes) and decodes it: UTF-8 when the bytes
// are valid UTF-8, otherwise Latin-1 (files written by the system's 8-bit code page on
// Windows).
TextFileRead ReadTextFile(const QString& path, qint64 maxSize = kMaxTextFileSize);

// Writes bytes to path, all or nothing: the bytes go to a temporary file in the same folder
// that is then renamed over the old file, so the file is either the old one, byte for byte, or
// the complete new one, with the old one's permissions. A symbolic link is followed to its
// target only when that is a regular file, and the target is replaced, not the link. In a
// folder every user may write that keeps others' files apart (sticky, like /tmp) a link is
// followed only when the user, root or the folder's owner made it, and only to a file of the
// user's. A path that is (or links to) a folder, FIFO, device or socket, or a link to nothing,
// is refused untouched. Returns false on any failure and, when error is given, stores the
// reason there.
[[nodiscard]] bool SaveBytesAtomically(const QString& path, const QByteArray& bytes,
                                       QString* error = nullptr);

// Writes lines to path in UTF-8, each ended by lineEnd, as SaveBytesAtomically does.
[[nodiscard]] bool SaveLinesAtomically(const QString& path, const QStringList& lines,
                                       const QString& lineEnd = QStringLiteral("\r\n"),
                                       QString* error = nullptr);

// The file a save to path replaces: path itself, or the regular file its links lead to by the
// rules of SaveBytesAtomically. False with the reason when a save there would be refused.
[[nodiscard]] bool ResolveSaveTarget(const QString& path, QString* target,
                                     QString* error = nullptr);

// An exclusive lock on the regular file at path, held until the object goes, so that two
// copies of the program do not read and replace one file at the same time. No lock is taken
// (Locked() false) where there is no regular file yet or it cannot be opened.
class FileLock {
public:
    explicit FileLock(const QString& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool Locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The lines of text in their order, each trimmed of blanks (a CR before the LF included),
// without empty lines, without lines equal to one in `known`, and without repeats (the first
// of equal lines stands); of those, the last `newest`. For a history whose newest lines are at
// its end: linear in its length, so a file of a million lines loads in one pass.
QStringList NewestDistinctLines(QStringView text, qsizetype newest, const QStringList& known = {});

// Whether the file a command-line option names is one the program may read and write: an
// existing regular file (a link to one counts) that can be read and written, or a path where
// nothing is yet, in an existing folder the program may write. Refuses folders, FIFOs,
// devices, sockets, links to nothing and files it could not read or write, so that neither
// the program nor its operator waits on a pipe or fills a disk from /dev/zero.
struct FileArgumentCheck {
    bool ok = false;
    QString error; // for a person: "<option>: '<path>' is a FIFO, not a regular file"
};
FileArgumentCheck CheckFileArgument(const QString& path, const QString& option);
