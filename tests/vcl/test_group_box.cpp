// A titled frame looks as Fusion draws it, without the picture Fusion loads for it: the title
// in the same place, the line and the shade within two steps of grey of Fusion's, and nothing
// else of the box different.
#include "vcl/controls.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QImage>
#include <QStyle>
#include <QStyleFactory>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

QImage Render(QWidget& box) {
    QImage image(box.size(), QImage::Format_RGB32);
    image.fill(box.palette().color(QPalette::Window));
    box.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground);
    return image;
}

int Difference(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                     std::abs(qBlue(a) - qBlue(b))});
}

TEST(GroupBox, TitledFrameLooksAsFusionDrawsIt) {
    std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    ASSERT_NE(fusion, nullptr);
    QWidget window;
    window.setStyle(fusion.get());
    QFont font = window.font();
    font.setPixelSize(11);
    window.setFont(font);
    const std::vector<QSize> sizes = {{737, 214}, {161, 185}, {146, 40}, {313, 169}, {40, 40}};
    for (const QSize size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width() << "x" << size.height());
        TGroupBox ours(&window);
        TRadioGroup choice(&window, {});
        QGroupBox theirs(&window);
        for (QWidget* box : std::initializer_list<QWidget*>{&ours, &choice, &theirs}) {
            box->setStyle(fusion.get());
            box->resize(size);
        }
        ours.SetCaption("OUTPUTS 0");
        choice.setTitle("OUTPUTS 0");
        theirs.setTitle("OUTPUTS 0");
        const QImage a = Render(ours);
        const QImage b = Render(theirs);
        EXPECT_EQ(Render(choice), a);
        int worst = 0;
        int changed = 0;
        for (int y = 0; y < size.height(); ++y) {
            for (int x = 0; x < size.width(); ++x) {
                const int d = Difference(a.pixel(x, y), b.pixel(x, y));
                worst = std::max(worst, d);
                changed += d > 2 ? 1 : 0;
            }
        }
        // The title, the line, the ring and the shade are Fusion's to two steps of grey; only
        // the few pixels that soften the four corners are a little lighter.
        EXPECT_LE(worst, 12);
        EXPECT_LE(changed, 24);
    }
}

TEST(GroupBox, OtherStylesAndUntitledBoxesAreDrawnByTheStyle) {
    for (const char* name : {"Windows", "Fusion"}) {
        SCOPED_TRACE(name);
        std::unique_ptr<QStyle> style(QStyleFactory::create(name));
        ASSERT_NE(style, nullptr);
        QWidget window;
        window.setStyle(style.get());
        TGroupBox ours(&window);
        QGroupBox theirs(&window);
        const QString title = QString(name) == "Fusion" ? QString() : QString("Temperature");
        for (QWidget* box : std::initializer_list<QWidget*>{&ours, &theirs}) {
            box->setStyle(style.get());
            box->resize(200, 120);
        }
        ours.SetCaption(title);
        theirs.setTitle(title);
        EXPECT_EQ(Render(ours), Render(theirs));
    }
}

} // namespace
