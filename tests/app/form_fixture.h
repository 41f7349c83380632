// A window of the program for one test: its settings, history and ports folder in a
// temporary folder, the exception box recorded instead of shown, and real mouse input.
#pragma once

#include "app/unit1.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <gtest/gtest.h>

#include <memory>

class FormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window; a test may write a settings file first.
    TForm1& Form();
    FormEnvironment Environment() const;

    // Real mouse input on a control, at a point in its own coordinates (default: its middle).
    static void Press(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {-1, -1});
    static void Release(QWidget* w, Qt::MouseButton button = Qt::LeftButton,
                        QPoint at = {-1, -1});
    static void Click(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {-1, -1});

    // What the exception box would have shown, in order.
    QStringList shownErrors;
    TempDir dir;

private:
    std::unique_ptr<TForm1> form_;
    QString previousCwd_;
};

// What an image shows of a face: the top of it, cut at the image's edge.
QImage Shown(const TBitmap* face, QSize size);
// What a picture control shows: its picture within the control's bounds.
QImage PictureOf(const TImage* image);
