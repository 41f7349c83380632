#include "vcl/bitmap.h"

#include "vcl/exceptions.h"

#include <QFile>

void TBitmap::LoadFromFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(path));
    const QByteArray data = file.readAll();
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
