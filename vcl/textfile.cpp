#include "vcl/textfile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void SetError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

} // namespace

FileBytes ReadRegularFile(const QString& path, qint64 maxSize) {
    FileBytes result;
    if (path.startsWith(QLatin1Char(':'))) {
        // Built into the program.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            result.error = file.errorString();
            return result;
        }
        result.bytes = file.read(maxSize);
        result.ok = true;
        return result;
    }
    // Opened without blocking and looked at through the descriptor, so what is read is what
    // was looked at.
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd == -1 && errno == EINTR);
    if (fd == -1) {
        result.error = QString::fromLocal8Bit(std::strerror(errno));
        return result;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > maxSize) {
        ::close(fd);
        result.notRegular = true;
        result.error = QStringLiteral("not a regular file of at most %1 bytes").arg(maxSize);
        return result;
    }
    QFile file;
    if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        // As much as the file held when looked at, and a byte more to see it grow; only a file
        // that did grow is read on, up to the limit. Asking for the limit at once makes Qt
        // reserve it: 128 MiB of address space for every settings file and 32 for every icon.
        result.bytes = file.read(std::min(maxSize, static_cast<qint64>(st.st_size)) + 1);
        if (result.bytes.size() > st.st_size && result.bytes.size() <= maxSize)
            result.bytes += file.read(maxSize + 1 - result.bytes.size());
        result.ok = file.error() == QFileDevice::NoError && result.bytes.size() <= maxSize;
        if (!result.ok)
            result.error = file.errorString();
    }
    ::close(fd);
    return result;
}

TextFileRead ReadTextFile(const QString& path) {
    TextFileRead result;
    FileBytes file = ReadRegularFile(path, kMaxTextFileSize);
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

bool SaveLinesAtomically(const QString& path, const QStringList& lines, const QString& lineEnd,
                         QString* error) {
    QSaveFile file(path);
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
    QStringEncoder utf8(QStringEncoder::Utf8);
    QByteArray bytes;
    for (const QString& line : lines) {
        bytes += utf8.encode(line);
        bytes += utf8.encode(lineEnd);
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
