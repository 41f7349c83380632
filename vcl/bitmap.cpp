#include "vcl/bitmap.h"

#include "vcl/exceptions.h"
#include "vcl/textfile.h"

#include <QFile>
#include <QResource>

namespace {

// Far above any icon (a 68 x 64 picture at 24 bits is 13 KiB), far below trouble.
constexpr qint64 kMaxBitmapFileSize = 16 * 1024 * 1024;

// The pictures built into the program and the icons shipped with it are all uncompressed 24-bit
// Windows bitmaps. They are read here directly: Qt's image reader costs a couple of
// milliseconds on its first use (it looks up its handlers and plugins), on the way to the first
// window. Every other kind of BMP still goes to Qt.
enum class DirectRead {
    Decoded,   // the picture is in the image
    Other,     // not the plain uncompressed case: Qt decides
    Truncated, // the plain case, but its pixels run past the end of the data
};

constexpr qint64 kFileHeaderSize = 14;
constexpr qint64 kInfoHeaderSize = 40; // BITMAPINFOHEADER; the later headers begin with it
constexpr qint32 kMaxSide = 32768;

quint16 LittleEndian16(const uchar* p) {
    return static_cast<quint16>(p[0] | p[1] << 8);
}

quint32 LittleEndian32(const uchar* p) {
    return quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24;
}

DirectRead ReadUncompressedBmp(const QByteArray& data, QImage* image) {
    if (data.size() < kFileHeaderSize + kInfoHeaderSize || !data.startsWith("BM"))
        return DirectRead::Other;
    const auto* bytes = reinterpret_cast<const uchar*>(data.constData());
    const quint32 pixelOffset = LittleEndian32(bytes + 10);
    const uchar* info = bytes + kFileHeaderSize;
    const quint32 headerSize = LittleEndian32(info);
    const auto width = static_cast<qint32>(LittleEndian32(info + 4));
    const auto height = static_cast<qint32>(LittleEndian32(info + 8));
    const quint16 planes = LittleEndian16(info + 12);
    const quint16 bitsPerPixel = LittleEndian16(info + 14);
    const quint32 compression = LittleEndian32(info + 16);
    // 40, 108 and 124 are the Windows headers, all read by Qt as such; Qt takes a 64-byte one
    // (OS/2) by another rule and rejects the rare 52- and 56-byte ones, so those stay with it.
    if (headerSize != 40 && headerSize != 108 && headerSize != 124)
        return DirectRead::Other;
    // Uncompressed (BI_RGB) 24 or 32 bits. The masks of a 108- or 124-byte header do not apply
    // to BI_RGB, and the fourth byte of a 32-bit pixel is not shown: opaque, as Qt makes it.
    if (planes != 1 || (bitsPerPixel != 24 && bitsPerPixel != 32) || compression != 0)
        return DirectRead::Other;
    if (width <= 0 || width > kMaxSide || height == 0 || height < -kMaxSide || height > kMaxSide)
        return DirectRead::Other;
    // Pixels that begin inside the header: Qt reads them from the header's end instead.
    if (pixelOffset < kFileHeaderSize + headerSize)
        return DirectRead::Other;

    const bool bottomUp = height > 0;
    const int rows = bottomUp ? height : -height;
    const qint64 stride = (qint64(width) * bitsPerPixel + 31) / 32 * 4;
    if (pixelOffset + stride * rows > data.size())
        return DirectRead::Truncated;

    QImage decoded(width, rows, QImage::Format_RGB32);
    if (decoded.isNull())
        return DirectRead::Other;
    const int pixelSize = bitsPerPixel / 8;
    for (int row = 0; row < rows; ++row) {
        const uchar* from = bytes + pixelOffset + stride * row;
        // Scan lines of a QImage are 4-byte aligned.
        auto* to = reinterpret_cast<QRgb*>(decoded.scanLine(bottomUp ? rows - 1 - row : row));
        for (int x = 0; x < width; ++x, from += pixelSize)
            to[x] = qRgb(from[2], from[1], from[0]);
    }
    decoded.setDotsPerMeterX(static_cast<qint32>(LittleEndian32(info + 24)));
    decoded.setDotsPerMeterY(static_cast<qint32>(LittleEndian32(info + 28)));
    *image = std::move(decoded);
    return DirectRead::Decoded;
}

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
    if (!data.startsWith("BM"))
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    switch (ReadUncompressedBmp(data, &image)) {
    case DirectRead::Decoded:
        image_ = std::move(image);
        return;
    case DirectRead::Truncated:
        // Qt would accept it and show whatever its memory held for the missing rows.
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    case DirectRead::Other:
        break;
    }
    if (!image.loadFromData(data, "BMP"))
        throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid"));
    image_ = image.convertToFormat(QImage::Format_RGB32);
}

TBitmap TBitmap::FromResource(const QString& path) {
    // A picture stored uncompressed in the program is read where it lies, without a copy.
    const QResource resource(path);
    QByteArray bytes;
    if (resource.isValid() && resource.compressionAlgorithm() == QResource::NoCompression)
        bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(resource.data()),
                                        static_cast<qsizetype>(resource.size()));
    else if (QFile file(path); file.open(QIODevice::ReadOnly))
        bytes = file.readAll();
    if (!bytes.isEmpty()) {
        QImage image;
        switch (ReadUncompressedBmp(bytes, &image)) {
        case DirectRead::Decoded:
            return TBitmap(std::move(image));
        case DirectRead::Truncated:
            return TBitmap();
        case DirectRead::Other:
            break;
        }
    }
    QImage image(path, "BMP");
    return TBitmap(image.convertToFormat(QImage::Format_RGB32));
}
