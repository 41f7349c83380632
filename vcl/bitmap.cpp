#include "vcl/bitmap.h"

#include "vcl/exceptions.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Far above any icon (a 68 x 64 picture at 24 bits is 13 KiB), far below trouble.
constexpr qint64 kMaxBitmapFileSize = 16 * 1024 * 1024;

// The bytes of a picture file. Only a regular file of a sane size is read: a FIFO or a device
// named as an icon would block the window or fill its memory. Opened without blocking and
// looked at through the descriptor, so what is read is what was looked at.
QByteArray ReadPictureFile(const QString& path) {
    if (path.startsWith(QLatin1Char(':'))) {
        // Built into the program.
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw EFOpenError(QStringLiteral("Cannot open file %1").arg(path));
        return file.readAll();
    }
    const QByteArray name = QFile::encodeName(path);
    int fd;
    do
        fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    while (fd == -1 && errno == EINTR);
    if (fd == -1)
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(path));
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                         st.st_size <= kMaxBitmapFileSize;
    QByteArray data;
    if (regular) {
        QFile file;
        if (file.open(fd, QIODevice::ReadOnly, QFileDevice::DontCloseHandle))
            data = file.read(kMaxBitmapFileSize + 1);
    }
    ::close(fd);
    if (!regular || data.size() > kMaxBitmapFileSize)
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    return data;
}

} // namespace

void TBitmap::LoadFromFile(const QString& path) {
    const QByteArray data = ReadPictureFile(path);
    QImage image;
    // Only Windows bitmaps: a PNG renamed to .bmp is not a valid icon here.
    if (!data.startsWith("BM") || !image.loadFromData(data, "BMP"))
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    image_ = image.convertToFormat(QImage::Format_RGB32);
}

TBitmap TBitmap::FromResource(const QString& path) {
    QImage image(path, "BMP");
    return TBitmap(image.convertToFormat(QImage::Format_RGB32));
}
