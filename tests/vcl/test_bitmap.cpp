// Windows bitmaps: the plain uncompressed pictures are read directly, everything else by Qt, and
// either way the window gets exactly the pixels Qt's reader makes of the file.
#include "vcl/bitmap.h"
#include "vcl/exceptions.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Both helpers store the value little-endian, low byte first, as the bitmap format requires.
void Put16(QByteArray& bytes, int at, quint16 value) {
    for (int i = 0; i < 2; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

void Put32(QByteArray& bytes, int at, quint32 value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>(value >> (8 * i));
}

// The defaults describe an uncompressed 24-bit picture with the 40-byte info header.
struct Layout {
    int width;
    int height; // negative: the first row in the file is the top one
    int bits = 24;
    int headerSize = 40;
    quint32 compression = 0;
    QByteArray betweenHeaderAndPixels = {}; // palette, masks, or an unused gap
};

// A bitmap whose pixel bytes, row padding and unused fourth bytes included, all differ from
// their neighbours, so that a wrong stride, row order or byte order changes the picture.
QByteArray BuildBmp(const Layout& l) {
    const int rows = l.height < 0 ? -l.height : l.height;
    // Each row is padded to a multiple of four bytes; for width 5 at 24 bits, (120 + 31) / 32 * 4
    // = 16, so 15 pixel bytes plus one padding byte.
    const int stride = (l.width * l.bits + 31) / 32 * 4;
    // The 14-byte file header comes first, then the info header, then the palette, masks or gap.
    const int pixelOffset = 14 + l.headerSize + static_cast<int>(l.betweenHeaderAndPixels.size());
    QByteArray bytes(pixelOffset + stride * rows, '\0');
    bytes[0] = 'B';
    bytes[1] = 'M';
    // Offset 2 holds the file size and offset 10 the pixel offset; the info header starts at 14.
    Put32(bytes, 2, static_cast<quint32>(bytes.size()));
    Put32(bytes, 10, static_cast<quint32>(pixelOffset));
    Put32(bytes, 14, static_cast<quint32>(l.headerSize));
    Put32(bytes, 18, static_cast<quint32>(l.width));
    Put32(bytes, 22, static_cast<quint32>(l.height));
    Put16(bytes, 26, 1);
    Put16(bytes, 28, static_cast<quint16>(l.bits));
    Put32(bytes, 30, l.compression);
    Put32(bytes, 34, static_cast<quint32>(stride * rows));
    // Offsets 38 and 42 are the horizontal and vertical resolution fields.
    Put32(bytes, 38, 2835);
    Put32(bytes, 42, 2835);
    // Offset 54 is just past a 40-byte header, so the masks land inside the header only when it is
    // at least 108 bytes long.
    if (l.headerSize >= 108) {
        // Masks and an alpha mask, which an uncompressed picture does not use.
        Put32(bytes, 54, 0x00ff0000);
        Put32(bytes, 58, 0x0000ff00);
        Put32(bytes, 62, 0x000000ff);
        Put32(bytes, 66, 0xff000000);
    }
    bytes.replace(14 + l.headerSize, l.betweenHeaderAndPixels.size(), l.betweenHeaderAndPixels);
    for (int i = pixelOffset; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>((i - pixelOffset) * 151 + 7);
    return bytes;
}

// Builds 256 four-byte entries, enough for every index an 8-bit picture can use.
QByteArray Palette256() {
    QByteArray palette(256 * 4, '\0');
    for (int i = 0; i < palette.size(); ++i)
        palette[i] = static_cast<char>(i * 29 + 3);
    return palette;
}

// Puts red in the lowest byte and blue in the third, the reverse of the usual order; it is used
// with compression 3, which reads these masks after a 40-byte header.
QByteArray SwappedMasks() {
    QByteArray masks(12, '\0');
    Put32(masks, 0, 0x000000ff);
    Put32(masks, 4, 0x0000ff00);
    Put32(masks, 8, 0x00ff0000);
    return masks;
}

const QString kResources = QStringLiteral(RELAYPANEL_SOURCE_DIR "/resources/");

struct DecodeCase {
    std::string name;
    QByteArray bytes;
};

// gtest then prints the case name instead of dumping the bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// Adds every .bmp file from the two resource folders to the built cases. A file that cannot be
// opened is skipped. Dots become underscores because gtest does not allow them in test names, so
// form/a.bmp becomes form_a_bmp.
std::vector<DecodeCase> DecodeCases() {
    std::vector<DecodeCase> cases = {
        {"Width1", BuildBmp({1, 3})},
        {"Width2", BuildBmp({2, 3})},
        {"Width3", BuildBmp({3, 2})},
        {"Width5", BuildBmp({5, 4})},
        {"TopDown", BuildBmp({5, -4})},
        {"GapBeforePixels", BuildBmp({3, 2, 24, 40, 0, QByteArray(6, '\x5a')})},
        {"Bits32", BuildBmp({3, 3, 32})},
        {"Bits32TopDown", BuildBmp({2, -3, 32})},
        {"V4Header", BuildBmp({3, 2, 24, 108})},
        {"V5Header", BuildBmp({5, 3, 24, 124})},
        // Qt takes the fourth byte as alpha here; the window shows the picture opaque.
        {"V5HeaderBits32AlphaMask", BuildBmp({5, -3, 32, 124})},
        {"Palette8", BuildBmp({5, 3, 8, 40, 0, Palette256()})},
        {"BitfieldsSwapped", BuildBmp({3, 2, 32, 40, 3, SwappedMasks()})},
    };
    for (const QString& folder : {QStringLiteral("form"), QStringLiteral("Icons")}) {
        const QDir dir(kResources + folder);
        for (const QString& name : dir.entryList({QStringLiteral("*.bmp")}, QDir::Files)) {
            QFile file(dir.filePath(name));
            if (!file.open(QIODevice::ReadOnly))
                continue;
            QString testName = folder + "_" + name;
            testName.replace('.', '_');
            cases.push_back({testName.toStdString(), file.readAll()});
        }
    }
    return cases;
}

::testing::AssertionResult SamePixels(const QImage& ours, const QImage& expected) {
    // The format must be exactly RGB32. The first pixel that differs is reported in hex.
    if (ours.format() != QImage::Format_RGB32)
        return ::testing::AssertionFailure() << "format " << ours.format();
    if (ours.size() != expected.size())
        return ::testing::AssertionFailure() << ours.width() << "x" << ours.height() << " for "
                                             << expected.width() << "x" << expected.height();
    for (int y = 0; y < expected.height(); ++y) {
        for (int x = 0; x < expected.width(); ++x) {
            if (ours.pixel(x, y) != expected.pixel(x, y))
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << "): " << std::hex << ours.pixel(x, y)
                       << " for " << expected.pixel(x, y);
        }
    }
    return ::testing::AssertionSuccess();
}

class BitmapDecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(BitmapDecodeTest, GivesQtsPixels) {
    const QByteArray& bytes = GetParam().bytes;
    QImage qt;
    ASSERT_TRUE(qt.loadFromData(bytes, "BMP"));
    // The expected pixels are Qt's own decoding of the same bytes, in the same format the window's
    // image must have.
    const QImage expected = qt.convertToFormat(QImage::Format_RGB32);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("picture.bmp");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // TBitmap loads only from a path, so the bytes must reach the file whole first.
    ASSERT_EQ(file.write(bytes), bytes.size());
    file.close();

    TBitmap loaded;
    loaded.LoadFromFile(path);
    EXPECT_TRUE(SamePixels(loaded.Image(), expected)) << "LoadFromFile";
    EXPECT_TRUE(SamePixels(TBitmap::FromResource(path).Image(), expected)) << "FromResource";
}

INSTANTIATE_TEST_SUITE_P(Files, BitmapDecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& info) { return info.param.name; });

// The array is taken by value, so the caller's copy stays unchanged.
QByteArray WithField(QByteArray bytes, int at, quint32 value) {
    Put32(bytes, at, value);
    return bytes;
}

class BrokenBitmapTest : public ::testing::TestWithParam<DecodeCase> {};

// A good 3x2 picture is loaded first so that a failed load can be shown to keep it. FromResource
// must give an empty bitmap rather than throw.
TEST_P(BrokenBitmapTest, IsNotValidAndKeepsThePicture) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString good = dir.filePath("good.bmp");
    const QString broken = dir.filePath("broken.bmp");
    for (const auto& [path, bytes] :
         {std::pair{good, BuildBmp({3, 2})}, std::pair{broken, GetParam().bytes}}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Each QFile is closed at the end of its pass, so both files are complete before any load.
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    TBitmap bitmap;
    bitmap.LoadFromFile(good);
    try {
        bitmap.LoadFromFile(broken);
        // This is reached only if no exception was thrown. Any other exception type propagates and
        // fails the test.
        ADD_FAILURE() << "no exception";
    } catch (const EInvalidGraphic& e) {
        EXPECT_EQ(e.Message(), "Bitmap image is not valid");
    }
    EXPECT_EQ(bitmap.Width(), 3);
    EXPECT_EQ(bitmap.Height(), 2);
    EXPECT_TRUE(TBitmap::FromResource(broken).Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenBitmapTest,
    ::testing::Values(
        // Qt would take these two and show whatever its memory held for the missing rows.
        DecodeCase{"OneBytePixelArrayShort", BuildBmp({5, 4}).chopped(1)},
        DecodeCase{"PixelOffsetPastTheEnd", WithField(BuildBmp({5, 4}), 10, 1000)},
        DecodeCase{"HugeAndTruncated", WithField(WithField(BuildBmp({5, 4}), 18, 30000), 22,
                                                 static_cast<quint32>(-30000))},
        DecodeCase{"HeaderOnly", BuildBmp({5, 4}).left(54)},
        DecodeCase{"ZeroWidth", WithField(BuildBmp({5, 4}), 18, 0)},
        DecodeCase{"ZeroHeight", WithField(BuildBmp({5, 4}), 22, 0)},
        DecodeCase{"AbsurdDimensions",
                   WithField(WithField(BuildBmp({5, 4}), 18, 100000), 22, 100000)},
        // A header size Qt does not read.
        DecodeCase{"Header56", BuildBmp({3, 2, 24, 56})},
        DecodeCase{"BmAndGarbage", "BM" + QByteArray(60, 'x')},
        DecodeCase{"BmOnly", QByteArray("BM")}),
    [](const auto& info) { return info.param.name; });

} // namespace
