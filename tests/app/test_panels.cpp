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
    const TGroupBox* connection = Find<TGroupBox>(form, "GroupBox5");
    const TGroupBox* settings = Find<TGroupBox>(form, "GroupBox1");
    return {connection->Height(), settings->Top(), settings->Height(),
            Find<TGroupBox>(form, "GroupBox2")->Top()};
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
        TGroupBox* panel = Find<TGroupBox>(form, c.connectionPanel ? "GroupBox5" : "GroupBox1");
        Click(panel, c.button, {kFreeX, c.y});
        ExpectTops(form, c.after);
        // A second press in the same place undoes the first.
        Click(panel, c.button, {kFreeX, c.y});
        ExpectTops(form, kUnfolded);
    }
}

TEST_F(FormTest, BothPanelsFoldAndComeBackInEitherOrder) {
    TForm1& form = Form();
    TGroupBox* connection = Find<TGroupBox>(form, "GroupBox5");
    TGroupBox* settings = Find<TGroupBox>(form, "GroupBox1");
    const QPoint strip{kFreeX, 10};
    for (bool connectionFirst : {true, false}) {
        SCOPED_TRACE(connectionFirst ? "unfold connection first" : "unfold settings first");
        Click(connection, Qt::LeftButton, strip);
        Click(settings, Qt::LeftButton, strip);
        ExpectTops(form, {20, 35, 20, 63});
        // Controls inside a folded panel stay where they were; the edge cuts them off.
        EXPECT_EQ(Find(form, "Edit3")->pos(), QPoint(8, 20));
        if (connectionFirst) {
            Click(connection, Qt::LeftButton, strip);
            ExpectTops(form, {185, 200, 20, 228});
            Click(settings, Qt::LeftButton, strip);
        } else {
            Click(settings, Qt::LeftButton, strip);
            ExpectTops(form, {20, 35, 280, 323});
            Click(connection, Qt::LeftButton, strip);
        }
        ExpectTops(form, kUnfolded);
    }
}

TEST_F(FormTest, ImageButtonsShowThePressedFaceWhileHeld) {
    struct Case {
        const char* name;
        const char* image;
        const char* label;
        bool pressOnLabel;
        Qt::MouseButton button;
        QPoint labelAt;
    };
    const std::vector<Case> cases = {
        {"Read Adrress, on its caption", "Image4", "Label4", true, Qt::LeftButton, {28, 36}},
        {"Read Adrress, on the image", "Image4", "Label4", false, Qt::LeftButton, {28, 36}},
        {"Set Adrress, right button", "Image5", "Label5", true, Qt::RightButton, {28, 76}},
        {"Set speed, on its caption", "Image6", "Label6", true, Qt::RightButton, {28, 116}},
        {"Change with nothing selected",
         "ChangeButtonImage",
         "ChangeLabel",
         true,
         Qt::LeftButton,
         {60, 244}},
        {"Change, on the image",
         "ChangeButtonImage",
         "ChangeLabel",
         false,
         Qt::MiddleButton,
         {60, 244}},
    };
    TForm1& form = Form();
    // The device buttons talk to the first board: it has an address. The new address is one a
    // device can have (the form's 0 is every device's, which no device is given).
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Find<TEdit>(form, "Edit1")->SetText("9");
    const QImage up = Shown(ButtonUpFace(form), {96, 33});
    const QImage down = Shown(ButtonDownFace(form), {96, 33});
    ASSERT_NE(up, down);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImage* image = Find<TImage>(form, c.image);
        TLabel* label = Find<TLabel>(form, c.label);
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
    // Nothing was connected: nothing to read, so the field keeps its text once the commands
    // have come to their end.
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Find<TEdit>(form, "Edit1")->Text(), "9");
}

TEST_F(FormTest, FailedCommandReleasesTheFaceAtOnce) {
    struct Case {
        const char* image;
        const char* label;
        const char* boardAddress; // the first board's, which the device buttons talk to
        const char* field;        // the new address
    };
    // Set Adrress fails on the new address, Set speed on the board's (it takes no field).
    const std::vector<Case> cases = {{"Image5", "Label5", "1", "abc"},
                                     {"Image6", "Label6", "abc", "1"}};
    TForm1& form = Form();
    const QImage up = Shown(ButtonUpFace(form), {96, 33});
    for (const Case& c : cases) {
        TLabel* label = Find<TLabel>(form, c.label);
        SCOPED_TRACE(label->Caption().toStdString());
        TImage* image = Find<TImage>(form, c.image);
        Find<TComboBox>(form, "AddressCombo", 0)->SetText(c.boardAddress);
        Find<TEdit>(form, "Edit1")->SetText(c.field);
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
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    TLabel* label4 = Find<TLabel>(form, "Label4");
    TImage* image4 = Find<TImage>(form, "Image4");
    Release(label4);
    Release(Find(form, "ChangeButtonImage"));
    EXPECT_EQ(label4->pos(), QPoint(28, 36));
    EXPECT_EQ(Find(form, "ChangeLabel")->pos(), QPoint(60, 244));
    // Two presses before one release still move the caption by one pixel only.
    Press(label4);
    Press(image4);
    EXPECT_EQ(label4->pos(), QPoint(29, 37));
    Release(image4);
    EXPECT_EQ(label4->pos(), QPoint(28, 36));
}
