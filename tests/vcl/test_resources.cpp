// The shipped pictures and default settings: every file is a picture of the size the window
// expects, and the default settings name icons that exist.
#include "vcl/inifile.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QImage>
#include <QString>

namespace {

// Adjacent string literals join at compile time, so RELAYPANEL_SOURCE_DIR must expand to a string
// literal; the trailing slash lets each path be appended directly.
const QString kResources = QStringLiteral(RELAYPANEL_SOURCE_DIR "/resources/");

// Path under the resources folder, and the pixel size the picture must have.
struct Picture {
    const char* path;
    int width;
    int height;
};

class ShippedPictureTest : public ::testing::TestWithParam<Picture> {};

TEST_P(ShippedPictureTest, Is24BitBmpOfItsSize) {
    const Picture& p = GetParam();
    QFile file(kResources + p.path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << p.path;
    const QByteArray bytes = file.readAll();
    // 54 bytes is the 14-byte BMP file header plus the 40-byte info header; offset 28 holds bits
    // per pixel and offset 30 the compression, and only their low bytes are compared.
    ASSERT_GE(bytes.size(), 54);
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    EXPECT_EQ(bytes[28], 24) << "bits per pixel";
    EXPECT_EQ(bytes[30], 0) << "uncompressed";
    // Rows are padded to whole 4-byte units: 42 px gives 126 bytes, padded to 128, so the file
    // must be 54 + 128 × 36 = 4662 bytes. The 96 and 68 px widths need no padding. The exact size
    // also rules out a palette or any extra header.
    const int rowBytes = (p.width * 3 + 3) / 4 * 4;
    EXPECT_EQ(bytes.size(), 54 + rowBytes * p.height);

    QImage image;
    // Qt's decoder checks the header's own width and height.
    ASSERT_TRUE(image.loadFromData(bytes, "BMP")) << p.path;
    EXPECT_EQ(image.width(), p.width);
    EXPECT_EQ(image.height(), p.height);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ShippedPictureTest,
    ::testing::Values(Picture{"form/button_up.bmp", 96, 36},
                      Picture{"form/button_down.bmp", 96, 36},
                      Picture{"form/button_small.bmp", 42, 36},
                      Picture{"form/lamp_off.bmp", 68, 64}, Picture{"form/lamp_on.bmp", 68, 64},
                      Picture{"Icons/relay_on.bmp", 68, 64}, Picture{"Icons/relay_off.bmp", 68, 64},
                      Picture{"Icons/lamp_on.bmp", 68, 64}, Picture{"Icons/lamp_off.bmp", 68, 64},
                      Picture{"Icons/fan_on.bmp", 68, 64}, Picture{"Icons/fan_off.bmp", 68, 64},
                      Picture{"Icons/pump_on.bmp", 68, 64}, Picture{"Icons/pump_off.bmp", 68, 64},
                      Picture{"Icons/valve_on.bmp", 68, 64}, Picture{"Icons/valve_off.bmp", 68, 64},
                      Picture{"Icons/door_on.bmp", 68, 64}, Picture{"Icons/door_off.bmp", 68, 64}));

// Default settings give each of 16 channels the relay pair; every icon named must exist under
// Icons/.
TEST(DefaultSettings, EveryChannelGetsTheRelayPair) {
    const TIniFile ini(kResources + "relaypanel.ini");
    ASSERT_TRUE(ini.SectionExists("Settings"));
    for (int n = 0; n < 16; ++n) {
        // Keys carry the bare channel number (ImgOffName0 to ImgOffName15); the "" fallback makes
        // a missing key fail the comparison rather than pass.
        const QString off = ini.ReadString("Settings", QString("ImgOffName%1").arg(n), "");
        const QString on = ini.ReadString("Settings", QString("ImgOnName%1").arg(n), "");
        EXPECT_EQ(off, "relay_off.bmp") << n;
        EXPECT_EQ(on, "relay_on.bmp") << n;
        EXPECT_TRUE(QFile::exists(kResources + "Icons/" + off));
        EXPECT_TRUE(QFile::exists(kResources + "Icons/" + on));
        EXPECT_EQ(ini.ReadString("Settings", QString("outName%1").arg(n), ""),
                  QString("OUT%1").arg(n));
        EXPECT_EQ(ini.ReadString("Settings", QString("outMode%1").arg(n), ""), "1");
        EXPECT_EQ(ini.ReadString("Settings", QString("outTime%1").arg(n), ""), "5");
    }
    // Only two devices are checked, by ID and name.
    EXPECT_EQ(ini.ReadString("Settings", "ID0", ""), "1");
    EXPECT_EQ(ini.ReadString("Settings", "ID1", ""), "2");
    EXPECT_EQ(ini.ReadString("Settings", "devName0", ""), "OUTPUTS 0");
    EXPECT_EQ(ini.ReadString("Settings", "devName1", ""), "OUTPUTS 1");
}

} // namespace
