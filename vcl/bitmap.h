// A picture loaded from a Windows BMP file, and the drawing rule of the window.
#pragma once

#include <QImage>
#include <QString>

class TBitmap {
public:
    TBitmap() = default;
    explicit TBitmap(QImage image) : image_(std::move(image)) {}

    // Loads a BMP file. Raises EFOpenError "Cannot open file <path>" when the file cannot
    // be opened, EInvalidGraphic "Bitmap image is not valid" when it is no BMP picture.
    // On failure the bitmap keeps what it held.
    void LoadFromFile(const QString& path);
    // Loads from a Qt resource or any readable file, for the pictures built into the program.
    static TBitmap FromResource(const QString& path);

    bool Empty() const { return image_.isNull(); }
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    const QImage& Image() const { return image_; }

private:
    QImage image_;
};
