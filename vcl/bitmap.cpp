#include "vcl/bitmap.h"

#include "vcl/exceptions.h"
#include "vcl/textfile.h"

namespace {

// Far above any icon (a 68 x 64 picture at 24 bits is 13 KiB), far below trouble.
constexpr qint64 kMaxBitmapFileSize = 16 * 1024 * 1024;

} // namespace

void TBitmap::LoadFromFile(const QString& path) {
    // Only a regular file of a sane size: a FIFO or a device named as an icon must not block
    // the window or fill its memory.
    const FileBytes file = ReadRegularFile(path, kMaxBitmapFileSize);
    if (!file.ok && !file.notRegular)
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(path));
    if (!file.ok)
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    const QByteArray& data = file.bytes;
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
