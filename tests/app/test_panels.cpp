// Folding side panels and the pressed faces of the image buttons, driven by real mouse input.
#include "form_fixture.h"

#include <QTest>

namespace {

struct PanelTops {
    int box5Height;
    int box1Top;
    int box1Height;
    int box2Top;
};

PanelTops Tops(TForm1& form) {
    return {form.GroupBox5->Height(), form.GroupBox1->Top(), form.GroupBox1->Height(),
            form.GroupBox2->Top()};
}

void ExpectTops(TForm1& form, PanelTops expected) {
    const PanelTops now = Tops(form);
    EXPECT_EQ(now.box5Height, expected.box5Height);
    EXPECT_EQ(now.box1Top, expected.box1Top);
    EXPECT_EQ(now.box1Height, expected.box1Height);
    EXPECT_EQ(now.box2Top, expected.box2Top);
}

constexpr PanelTops kUnfolded{185, 200, 280, 488};

// A point in a panel's own coordinates that no control of the panel covers: right of the
// fields, which end at X 153.
constexpr int kFreeX = 156;

} // namespace

TEST_F(FormTest, CaptionStripFoldsAndUnfolds) {
    struct Case {
        const char* name;
        bool connectionPanel; // GroupBox5, else GroupBox1
        int y;
        Qt::MouseButton button;
        PanelTops after;
    };
    const std::vector<Case> cases = {
        {"connection, last row of the strip", true, 19, Qt::LeftButton, {20, 35, 280, 323}},
        {"connection, top row, right button", true, 0, Qt::RightButton, {20, 35, 280, 323}},
        {"connection, first row below the strip", true, 20, Qt::LeftButton, kUnfolded},
        {"channel settings, last row of the strip", false, 19, Qt::LeftButton, {185, 200, 20, 228}},
        {"channel settings, right button", false, 5, Qt::RightButton, {185, 200, 20, 228}},
        {"channel settings, below the strip", false, 20, Qt::LeftButton, kUnfolded},
        {"channel settings, well inside", false, 150, Qt::MiddleButton, kUnfolded},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TGroupBox* panel = c.connectionPanel ? form.GroupBox5 : form.GroupBox1;
        Click(panel, c.button, {kFreeX, c.y});
        ExpectTops(form, c.after);
        // A second press in the same place undoes the first.
        Click(panel, c.button, {kFreeX, c.y});
        ExpectTops(form, kUnfolded);
    }
}

TEST_F(FormTest, BothPanelsFoldAndComeBackInEitherOrder) {
    TForm1& form = Form();
    const QPoint strip{kFreeX, 10};
    for (bool connectionFirst : {true, false}) {
        SCOPED_TRACE(connectionFirst ? "unfold connection first" : "unfold settings first");
        Click(form.GroupBox5, Qt::LeftButton, strip);
        Click(form.GroupBox1, Qt::LeftButton, strip);
        ExpectTops(form, {20, 35, 20, 63});
        // Controls inside a folded panel stay where they were; the edge cuts them off.
        EXPECT_EQ(form.Edit3->pos(), QPoint(8, 20));
        if (connectionFirst) {
            Click(form.GroupBox5, Qt::LeftButton, strip);
            ExpectTops(form, {185, 200, 20, 228});
            Click(form.GroupBox1, Qt::LeftButton, strip);
        } else {
            Click(form.GroupBox1, Qt::LeftButton, strip);
            ExpectTops(form, {20, 35, 280, 323});
            Click(form.GroupBox5, Qt::LeftButton, strip);
        }
        ExpectTops(form, kUnfolded);
    }
}

TEST_F(FormTest, ImageButtonsShowThePressedFaceWhileHeld) {
    struct Case {
        const char* name;
        TImage* (*image)(TForm1&);
        TLabel* (*label)(TForm1&);
        bool pressOnLabel;
        Qt::MouseButton button;
        QPoint labelAt;
    };
#define IMAGE(m) [](TForm1& f) { return f.m; }
    const std::vector<Case> cases = {
        {"Read Adrress, on its caption",
         IMAGE(Image4),
         IMAGE(Label4),
         true,
         Qt::LeftButton,
         {28, 36}},
        {"Read Adrress, on the image",
         IMAGE(Image4),
         IMAGE(Label4),
         false,
         Qt::LeftButton,
         {28, 36}},
        {"Set Adrress, right button",
         IMAGE(Image5),
         IMAGE(Label5),
         true,
         Qt::RightButton,
         {28, 76}},
        {"Set speed, on its caption",
         IMAGE(Image6),
         IMAGE(Label6),
         true,
         Qt::RightButton,
         {28, 116}},
        {"Change with nothing selected",
         IMAGE(ChangeButtonImage),
         IMAGE(ChangeLabel),
         true,
         Qt::LeftButton,
         {60, 244}},
        {"Change, on the image",
         IMAGE(ChangeButtonImage),
         IMAGE(ChangeLabel),
         false,
         Qt::MiddleButton,
         {60, 244}},
    };
#undef IMAGE
    TForm1& form = Form();
    const QImage up = Shown(form.ButtonUpBitmap, {96, 33});
    const QImage down = Shown(form.ButtonDownBitmap, {96, 33});
    ASSERT_NE(up, down);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImage* image = c.image(form);
        TLabel* label = c.label(form);
        QWidget* target = c.pressOnLabel ? static_cast<QWidget*>(label) : image;
        ASSERT_EQ(label->pos(), c.labelAt);
        ASSERT_EQ(PictureOf(image), up);
        Press(target, c.button);
        EXPECT_EQ(label->pos(), c.labelAt + QPoint(1, 1));
        EXPECT_EQ(PictureOf(image), down);
        Release(target, c.button);
        EXPECT_EQ(label->pos(), c.labelAt);
        EXPECT_EQ(PictureOf(image), up);
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
    // Nothing was connected: nothing to read, so the field keeps its text.
    EXPECT_EQ(form.Edit1->Text(), "0");
}

TEST_F(FormTest, FailedCommandReleasesTheFaceAtOnce) {
    TForm1& form = Form();
    const QImage up = Shown(form.ButtonUpBitmap, {96, 33});
    form.Edit1->SetText("abc");
    for (TLabel* label : {form.Label5, form.Label6}) {
        SCOPED_TRACE(label->Caption().toStdString());
        TImage* image = label == form.Label5 ? form.Image5 : form.Image6;
        const QPoint at = label->pos();
        shownErrors.clear();
        Press(label);
        EXPECT_EQ(shownErrors, QStringList{"'abc' is not a valid integer value"});
        EXPECT_EQ(label->pos(), at);
        EXPECT_EQ(PictureOf(image), up);
        // The mouse-up that follows the error box finds nothing pressed.
        Release(label);
        EXPECT_EQ(label->pos(), at);
        EXPECT_EQ(PictureOf(image), up);
    }
}

TEST_F(FormTest, ReleaseWithoutPressMovesNothing) {
    TForm1& form = Form();
    Release(form.Label4);
    Release(form.ChangeButtonImage);
    EXPECT_EQ(form.Label4->pos(), QPoint(28, 36));
    EXPECT_EQ(form.ChangeLabel->pos(), QPoint(60, 244));
    // Two presses before one release still move the caption by one pixel only.
    Press(form.Label4);
    Press(form.Image4);
    EXPECT_EQ(form.Label4->pos(), QPoint(29, 37));
    Release(form.Image4);
    EXPECT_EQ(form.Label4->pos(), QPoint(28, 36));
}
