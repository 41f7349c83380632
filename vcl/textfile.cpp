#include "vcl/textfile.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSet>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringTokenizer>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void SetError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

QString SystemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// What a node that is not a regular file is, in words an operator knows.
QString KindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO (named pipe)");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("no regular file");
}

// "A FIFO (named pipe), not a regular file", or for a link "A link to a FIFO ...".
QString NotRegular(mode_t mode, bool link) {
    return link ? QStringLiteral("A link to %1, not to a regular file").arg(KindOf(mode))
                : QStringLiteral("%1, not a regular file").arg(KindOf(mode)).replace(0, 1, u'A');
}

const QString kLinkToNothing = QStringLiteral("A link to a file that does not exist");

QByteArray Native(const QString& path) {
    return QFile::encodeName(path);
}

bool IsSymLink(const QByteArray& name) {
    struct stat st {};
    return ::lstat(name.constData(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The kernel's protected_symlinks rule, applied by the program itself where the system does
// not: a link in a folder everybody may write and nobody may clean up after others (sticky,
// like /tmp) is followed only when its owner is the user, root, or the folder's owner.
// Otherwise anyone could plant "relaypanel.ini" there pointing at a file of the user's and
// have the program write into it.
bool InSharedFolder(const QString& link, struct stat* folder) {
    const QByteArray name = Native(QFileInfo(link).absolutePath());
    return ::stat(name.constData(), folder) == 0 && (folder->st_mode & S_ISVTX) != 0 &&
           (folder->st_mode & S_IWOTH) != 0;
}

// Where a save to path goes: path itself when it is a regular file or nothing is there yet,
// the target of a link when that is a regular file; otherwise nowhere, with the reason.
bool SaveTarget(const QString& path, QString* target, QString* reason) {
    const QByteArray name = Native(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) {
        if (errno != ENOENT) {
            *reason = SystemError(errno);
            return false;
        }
        *target = path; // a new file
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        *target = path;
        return true;
    }
    if (!S_ISLNK(st.st_mode)) {
        *reason = NotRegular(st.st_mode, false);
        return false;
    }
    if (::stat(name.constData(), &st) != 0) {
        *reason = errno == ENOENT ? kLinkToNothing : SystemError(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = NotRegular(st.st_mode, true);
        return false;
    }
    // Each link of the chain is judged where it lies; the end of a chain that passed through
    // a shared folder must be the user's own file.
    const uid_t user = ::geteuid();
    bool shared = false;
    QString link = QFileInfo(path).absoluteFilePath();
    for (int hop = 0; hop < 40; ++hop) {
        struct stat linkStat {};
        if (::lstat(Native(link).constData(), &linkStat) != 0 || !S_ISLNK(linkStat.st_mode))
            break;
        struct stat folder {};
        if (InSharedFolder(link, &folder)) {
            shared = true;
            if (linkStat.st_uid != user && linkStat.st_uid != 0 &&
                linkStat.st_uid != folder.st_uid) {
                *reason = QStringLiteral("%1 is a link made by another user in a folder every "
                                         "user may write; not following it")
                              .arg(link);
                return false;
            }
        }
        link = QFileInfo(link).symLinkTarget();
    }
    if (shared && st.st_uid != user) {
        *reason = QStringLiteral("%1 is a link in a folder every user may write, to a file of "
                                 "another user; not following it")
                      .arg(path);
        return false;
    }
    // The file itself, wherever the chain of links ends: its folder gets the temporary file,
    // and the link stays a link.
    *target = QFileInfo(path).canonicalFilePath();
    if (target->isEmpty()) {
        *reason = kLinkToNothing;
        return false;
    }
    return true;
}

FileBytes Failed(FileReadStatus status, const QString& error) {
    FileBytes result;
    result.status = status;
    result.notRegular = status == FileReadStatus::NotRegular || status == FileReadStatus::TooLarge;
    result.error = error;
    return result;
}

QString TooLargeReason(qint64 maxSize) {
    return QStringLiteral("Larger than %1 bytes").arg(maxSize);
}

} // namespace

FileBytes ReadRegularFile(const QString& path, qint64 maxSize) {
    if (path.startsWith(QLatin1Char(':'))) {
        // Built into the program.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return Failed(FileReadStatus::Missing, file.errorString());
        FileBytes result;
        result.bytes = file.read(maxSize);
        result.ok = true;
        result.status = FileReadStatus::Read;
        return result;
    }
    // Looked at before it is opened: opening a device can have effects of its own (a serial
    // line raises DTR, a tape rewinds).
    const QByteArray name = Native(path);
    struct stat st {};
    if (::stat(name.constData(), &st) != 0) {
        if (errno != ENOENT)
            return Failed(FileReadStatus::Unreadable, SystemError(errno));
        if (IsSymLink(name))
            return Failed(FileReadStatus::NotRegular, kLinkToNothing);
        return Failed(FileReadStatus::Missing, SystemError(ENOENT));
    }
    if (!S_ISREG(st.st_mode))
        return Failed(FileReadStatus::NotRegular, NotRegular(st.st_mode, IsSymLink(name)));
    if (st.st_size > maxSize)
        return Failed(FileReadStatus::TooLarge, TooLargeReason(maxSize));

    // Opened without blocking and looked at again through the descriptor, so what is read is
    // what was looked at, even if the name was given to something else in between.
    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        const int error = errno;
        return Failed(error == ENOENT ? FileReadStatus::Missing : FileReadStatus::Unreadable,
                      SystemError(error));
    }
    const auto closeAndFail = [fd](FileReadStatus status, const QString& reason) {
        ::close(fd);
        return Failed(status, reason);
    };
    if (fstat(fd, &st) != 0)
        return closeAndFail(FileReadStatus::Unreadable, SystemError(errno));
    if (!S_ISREG(st.st_mode))
        return closeAndFail(FileReadStatus::NotRegular, NotRegular(st.st_mode, false));
    if (st.st_size > maxSize)
        return closeAndFail(FileReadStatus::TooLarge, TooLargeReason(maxSize));
    FileBytes result;
    QFile file;
    if (!file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
        return closeAndFail(FileReadStatus::Unreadable, file.errorString());
    // As much as the file held when looked at, and a byte more to see it grow; only a file that
    // did grow is read on, up to the limit. Asking for the limit at once makes Qt reserve it:
    // 128 MiB of address space for every settings file and 32 for every icon.
    result.bytes = file.read(std::min(maxSize, static_cast<qint64>(st.st_size)) + 1);
    if (result.bytes.size() > st.st_size && result.bytes.size() <= maxSize)
        result.bytes += file.read(maxSize + 1 - result.bytes.size());
    if (file.error() != QFileDevice::NoError)
        result = Failed(FileReadStatus::Unreadable, file.errorString());
    else if (result.bytes.size() > maxSize)
        result = Failed(FileReadStatus::TooLarge, TooLargeReason(maxSize));
    else
        result.status = FileReadStatus::Read;
    result.ok = result.status == FileReadStatus::Read;
    ::close(fd);
    return result;
}

TextFileRead ReadTextFile(const QString& path, qint64 maxSize) {
    TextFileRead result;
    FileBytes file = ReadRegularFile(path, maxSize);
    result.status = file.status;
    if (!file.ok) {
        result.error = file.error;
        return result;
    }
    const QByteArray bytes = std::move(file.bytes);

    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (utf8.hasError()) {
        // Not UTF-8: an older copy written in an 8-bit code page. Latin-1 maps every byte,
        // so nothing is lost and the file can be saved back as UTF-8.
        text = QString::fromLatin1(bytes);
        result.latin1 = true;
    }
    result.ok = true;
    result.text = std::move(text);
    return result;
}

bool ResolveSaveTarget(const QString& path, QString* target, QString* error) {
    QString reason;
    if (SaveTarget(path, target, &reason))
        return true;
    SetError(error, reason);
    return false;
}

bool SaveBytesAtomically(const QString& path, const QByteArray& bytes, QString* error) {
    QString target;
    if (!ResolveSaveTarget(path, &target, error))
        return false;
    QSaveFile file(target);
    // Never fall back to writing the old file in place: a half-written settings file is
    // worse than an unchanged one.
    file.setDirectWriteFallback(false);
    // Unbuffered, so a short write (a full disk) shows in write()'s count: when the buffer is
    // flushed at commit instead, Qt loses the error of a partial write and commits a cut-off
    // file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
        SetError(error, file.errorString());
        return false;
    }
    // The new file takes the old one's place with its permissions: a history the operator made
    // private stays private.
    struct stat old {};
    if (::stat(Native(target).constData(), &old) == 0 &&
        ::fchmod(file.handle(), old.st_mode & 07777) != 0) {
        SetError(error, SystemError(errno));
        file.cancelWriting();
        return false;
    }
    if (file.write(bytes) != bytes.size()) {
        SetError(error, file.error() != QFileDevice::NoError
                            ? file.errorString()
                            : QStringLiteral("%1: not all of the text could be written").arg(path));
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        SetError(error, file.errorString());
        return false;
    }
    return true;
}

bool SaveLinesAtomically(const QString& path, const QStringList& lines, const QString& lineEnd,
                         QString* error) {
    QStringEncoder utf8(QStringEncoder::Utf8);
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += utf8.encode(line);
        bytes += utf8.encode(lineEnd);
    }
    return SaveBytesAtomically(path, bytes, error);
}

FileLock::FileLock(const QString& path) {
    const QByteArray name = Native(path);
    // The file is replaced by a rename at every save: a lock won on a file that is no longer
    // at the path guards nothing, so it is taken again on the file that is there now.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd;
        do
            fd = ::open(name.constData(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        while (fd == -1 && errno == EINTR);
        // Read access is enough for a lock on a local disk; writing is asked first for the
        // network file systems that want it.
        if (fd == -1 && (errno == EACCES || errno == EROFS)) {
            do
                fd = ::open(name.constData(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
            while (fd == -1 && errno == EINTR);
        }
        if (fd == -1)
            return;
        struct stat held {};
        if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
            ::close(fd);
            return;
        }
        int locked;
        do
            locked = ::flock(fd, LOCK_EX);
        while (locked == -1 && errno == EINTR);
        struct stat now {};
        if (locked == 0 && ::lstat(name.constData(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino) {
            fd_ = fd;
            return;
        }
        ::close(fd);
        if (locked != 0)
            return;
    }
}

FileLock::~FileLock() {
    // Closing the descriptor lets the lock go.
    if (fd_ >= 0)
        ::close(fd_);
}

QStringList NewestDistinctLines(QStringView text, qsizetype newest, const QStringList& known) {
    if (newest <= 0)
        return {};
    // Views into text and known, both alive for the whole call: no copy of a line is made
    // until it is known to be among the newest.
    QSet<QStringView> seen;
    seen.reserve(known.size() + text.count(u'\n') + 1);
    for (const QString& line : known)
        seen.insert(QStringView(line));
    std::vector<QStringView> distinct;
    for (QStringView line : qTokenize(text, u'\n')) {
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        const qsizetype before = seen.size();
        seen.insert(line);
        if (seen.size() != before)
            distinct.push_back(line);
    }
    const size_t first = distinct.size() > static_cast<size_t>(newest)
                             ? distinct.size() - static_cast<size_t>(newest)
                             : 0;
    QStringList result;
    result.reserve(static_cast<qsizetype>(distinct.size() - first));
    for (size_t i = first; i < distinct.size(); ++i)
        result.append(distinct[i].toString());
    return result;
}

FileArgumentCheck CheckFileArgument(const QString& path, const QString& option) {
    const auto refuse = [&](const QString& why) {
        return FileArgumentCheck{false, QStringLiteral("%1: '%2' %3").arg(option, path, why)};
    };
    if (path.isEmpty())
        return {false, QStringLiteral("%1 needs a file name").arg(option)};
    const QByteArray name = Native(path);
    struct stat st {};
    if (::stat(name.constData(), &st) == 0) {
        const bool link = IsSymLink(name);
        if (!S_ISREG(st.st_mode))
            return refuse(
                link ? QStringLiteral("is a link to %1, not to a regular file")
                           .arg(KindOf(st.st_mode))
                     : QStringLiteral("is %1, not a regular file").arg(KindOf(st.st_mode)));
        if (::access(name.constData(), R_OK) != 0)
            return refuse(QStringLiteral("cannot be read: %1").arg(SystemError(errno)));
        if (::access(name.constData(), W_OK) != 0)
            return refuse(QStringLiteral("cannot be written: %1").arg(SystemError(errno)));
        return {true, {}};
    }
    if (errno != ENOENT)
        return refuse(QStringLiteral("cannot be used: %1").arg(SystemError(errno)));
    if (IsSymLink(name))
        return refuse(QStringLiteral("is a link to a file that does not exist"));
    // A new file: made when the program first writes it, so its folder must take it.
    const QString folder = QFileInfo(path).absolutePath();
    const QByteArray folderName = Native(folder);
    if (::stat(folderName.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return refuse(QStringLiteral("cannot be made: its folder '%1' does not exist").arg(folder));
    if (::access(folderName.constData(), W_OK | X_OK) != 0)
        return refuse(QStringLiteral("cannot be made: its folder '%1' is not writable (%2)")
                          .arg(folder, SystemError(errno)));
    return {true, {}};
}
