#include "vcl/textfile.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

namespace {

void SetError(QString* error, const QString& text) {
    if (error)
        *error = text;
}

} // namespace

TextFileRead ReadTextFile(const QString& path) {
    TextFileRead result;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.error = file.errorString();
        return result;
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        result.error = file.errorString();
        return result;
    }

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
