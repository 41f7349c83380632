// Drawing on a picture control: a bitmap drawn over the whole control shares its pixels, and
// nothing drawn later reaches the bitmap it came from.
#include "vcl/bitmap.h"
#include "vcl/controls.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QWidget>

#include <vector>

namespace {

TBitmap Filled(int width, int height, QRgb colour) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return TBitmap(image);
}

struct Draw {
    int x;
    int y;
    TBitmap bitmap;
};

struct CanvasCase {
    const char* name;
    std::vector<Draw> draws;
};

// What the picture must hold: white where nothing was drawn, each bitmap cut at the edges.
QImage Expected(QSize size, const std::vector<Draw>& draws) {
    QImage expected(size, QImage::Format_RGB32);
    expected.fill(Qt::white);
    for (const Draw& d : draws)
        for (int y = 0; y < d.bitmap.Height(); ++y)
            for (int x = 0; x < d.bitmap.Width(); ++x)
                if (QRect(QPoint(), size).contains(d.x + x, d.y + y))
                    expected.setPixel(d.x + x, d.y + y, d.bitmap.Image().pixel(x, y));
    return expected;
}

TEST(Canvas, DrawsBitmapsCutToThePictureAndLeavesThemAlone) {
    const TBitmap whole = Filled(68, 64, qRgb(10, 20, 30));
    const TBitmap small = Filled(20, 10, qRgb(200, 0, 0));
    const TBitmap large = Filled(100, 100, qRgb(0, 200, 0));
    const std::vector<CanvasCase> cases = {
        {"whole", {{0, 0, whole}}},
        {"small at the corner", {{0, 0, small}}},
        {"small inside", {{30, 40, small}}},
        {"large, cut", {{0, 0, large}}},
        {"whole, off by one", {{1, 0, whole}}},
        {"small over whole", {{0, 0, whole}, {5, 5, small}}},
        {"whole over small", {{5, 5, small}, {0, 0, whole}}},
        {"whole, then whole again", {{0, 0, whole}, {0, 0, whole}, {60, 60, small}}},
    };
    for (const CanvasCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        TImage image(&parent);
        image.resize(68, 64);
        for (const Draw& d : c.draws)
            image.Canvas().Draw(d.x, d.y, d.bitmap);
        EXPECT_EQ(image.Picture(), Expected(image.size(), c.draws));
    }
    // Drawing over a shared picture copied it first: the bitmaps are as they were made.
    EXPECT_EQ(whole.Image(), Filled(68, 64, qRgb(10, 20, 30)).Image());
    EXPECT_EQ(small.Image(), Filled(20, 10, qRgb(200, 0, 0)).Image());
}

} // namespace
