// Whole-file text reading and writing for the settings file and the address history:
// reading accepts UTF-8 or, failing that, Latin-1; writing is UTF-8 and all or nothing.
#pragma once

#include <QString>
#include <QStringList>

struct TextFileRead {
    bool ok = false;     // false: the file could not be opened or read
    QString text;        // the decoded contents, a leading byte-order mark removed
    bool latin1 = false; // the bytes were not valid UTF-8 and were taken as Latin-1
    QString error;       // why the file could not be read, when !ok
};

// Reads a regular file of at most maxSize bytes. Anything else (a FIFO or a device, which would
// block or never end, a folder, a larger file) fails at once with ok false: nothing the program
// reads can block it or grow its memory without limit.
struct FileBytes {
    bool ok = false;
    QByteArray bytes;
    bool notRegular = false; // it exists, but is no regular file or is too large
    QString error;
};
FileBytes ReadRegularFile(const QString& path, qint64 maxSize);

// Settings and history are a few kilobytes; a hand-edited one may hold megabyte values.
inline constexpr qint64 kMaxTextFileSize = 64 * 1024 * 1024;

// Reads the whole file at path and decodes it: UTF-8 when the bytes are valid UTF-8,
// otherwise Latin-1 (files written by the system's 8-bit code page on Windows).
TextFileRead ReadTextFile(const QString& path);

// Writes lines to path in UTF-8, each ended by lineEnd. The text goes to a temporary file
// in the same folder that is then renamed over the old file, so the file at path is either
// the old one, byte for byte, or the complete new one. Returns false on any failure and,
// when error is given, stores the reason there.
[[nodiscard]] bool SaveLinesAtomically(const QString& path, const QStringList& lines,
                                       const QString& lineEnd = QStringLiteral("\r\n"),
                                       QString* error = nullptr);
