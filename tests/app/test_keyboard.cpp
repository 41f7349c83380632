// The window without a mouse: the Tab order, the picture buttons pressed with Space and
// Enter, their names, and the form scrolling in a window that fits a small screen.
#include "form_fixture.h"

#include "app/form_layout.h"
#include "support/sim_process.h"

#include "app/window_fit.h"

#include <QApplication>
#include <QFile>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <string>
#include <vector>

namespace {

using WidgetOf = QWidget* (*)(TForm1&);
#define W(expr) [](TForm1& f) -> QWidget* { return expr; }

struct Stop {
    const char* name;
    WidgetOf widget;
};

// Makes the window the active one, so it has a focus to move.
void Activate(QWidget& window) {
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
}

void Key(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focus = QApplication::focusWidget();
    ASSERT_NE(focus, nullptr);
    QTest::keyClick(focus, static_cast<Qt::Key>(key), modifiers);
}

// Tab from the current focus until `target` has it, as an operator would; false when the
// walk came round without finding it.
bool TabTo(QWidget* target) {
    for (int i = 0; i < 100 && QApplication::focusWidget() != target; ++i) {
        QWidget* focus = QApplication::focusWidget();
        if (!focus)
            return false;
        QTest::keyClick(focus, Qt::Key_Tab);
    }
    return QApplication::focusWidget() == target;
}

// A key's repeats while held: the system sends a release and a press, both marked.
void Repeat(QWidget* w, Qt::Key key, int times) {
    for (int i = 0; i < times; ++i) {
        QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(w, &up);
        QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), true);
        QApplication::sendEvent(w, &down);
    }
}

TEST_F(FormTest, TabWalksTheWindowInReadingOrder) {
    const std::vector<Stop> expected = {
        {"port", W(f.ComboBoxPort)},
        {"IP address", W(f.HostIP)},
        {"TCP port", W(f.EditPort)},
        {"connect", W(f.CheckBoxConnect)},
        {"traffic", W(f.TrafficButton)},
        {"channel name", W(f.Edit3)},
        {"mode", W(f.RadioGroup1)},
        {"time", W(f.Edit2)},
        {"on icon", W(f.ComboBox6)},
        {"off icon", W(f.ComboBox3)},
        {"Change", W(f.ChangeButtonImage)},
        {"Read Adrress", W(f.Image4)},
        {"Set Adrress", W(f.Image5)},
        {"device address", W(f.Edit1)},
        {"Set speed", W(f.Image6)},
        {"speed", W(f.ComboBoxSetSpeed)},
        {"OUT0", W(f.OutImage[0])},
        {"OUT1", W(f.OutImage[1])},
        {"OUT2", W(f.OutImage[2])},
        {"OUT3", W(f.OutImage[3])},
        {"OUT4", W(f.OutImage[4])},
        {"OUT5", W(f.OutImage[5])},
        {"OUT6", W(f.OutImage[6])},
        {"OUT7", W(f.OutImage[7])},
        {"board 0 Read Relays State", W(f.ReadRelaysImage[0])},
        {"board 0 ALL ON", W(f.AllOnImage[0])},
        {"board 0 ALL OFF", W(f.AllOffImage[0])},
        {"board 0 Read Inputs State", W(f.ReadInputsImage[0])},
        {"board 0 address", W(f.AddressCombo[0])},
        {"board 0 poll", W(f.PollCheck[0])},
        {"OUT8", W(f.OutImage[8])},
        {"OUT9", W(f.OutImage[9])},
        {"OUT10", W(f.OutImage[10])},
        {"OUT11", W(f.OutImage[11])},
        {"OUT12", W(f.OutImage[12])},
        {"OUT13", W(f.OutImage[13])},
        {"OUT14", W(f.OutImage[14])},
        {"OUT15", W(f.OutImage[15])},
        {"board 1 Read Relays State", W(f.ReadRelaysImage[1])},
        {"board 1 ALL ON", W(f.AllOnImage[1])},
        {"board 1 ALL OFF", W(f.AllOffImage[1])},
        {"board 1 Read Inputs State", W(f.ReadInputsImage[1])},
        {"board 1 address", W(f.AddressCombo[1])},
        {"board 1 poll", W(f.PollCheck[1])},
        {"Read Temp", W(f.Button1)},
        {"sensor id", W(f.ComboBox1)},
    };
    TForm1& form = Form();
    Activate(form);
    expected.front().widget(form)->setFocus(Qt::TabFocusReason);
    auto nameOf = [&](QWidget* w) -> std::string {
        // The mode's buttons are one stop; which of them takes it is the toolkit's choice.
        if (w && w->parentWidget() == form.RadioGroup1)
            w = form.RadioGroup1;
        for (const Stop& s : expected)
            if (s.widget(form) == w)
                return s.name;
        return w ? w->metaObject()->className() : "nothing";
    };
    // Forward through every stop and round to the first again, then back the same way.
    for (std::size_t i = 1; i <= expected.size(); ++i) {
        Key(Qt::Key_Tab);
        const Stop& stop = expected[i % expected.size()];
        ASSERT_EQ(nameOf(QApplication::focusWidget()), stop.name) << "Tab number " << i;
    }
    for (std::size_t i = expected.size(); i-- > 0;) {
        Key(Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(nameOf(QApplication::focusWidget()), expected[i].name);
    }
}

// Typing into an editable list box completes from its list, case aside; a text the list does
// not hold stays as typed.
TEST_F(FormTest, TypingInAListBoxCompletesFromItsList) {
    TForm1& form = Form();
    Activate(form);
    struct Case {
        const char* typed;
        const char* shown;
    };
    for (const Case& c : {Case{"96", "9600"}, Case{"1152", "115200"}, Case{"123", "123"}}) {
        SCOPED_TRACE(c.typed);
        form.ComboBoxSetSpeed->SetText(QString());
        form.Edit1->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TabTo(form.ComboBoxSetSpeed));
        QTest::keyClicks(QApplication::focusWidget(), c.typed);
        EXPECT_EQ(form.ComboBoxSetSpeed->Text(), c.shown);
    }
    form.HostIP->AddItem("Lab-Router.local");
    form.HostIP->setFocus(Qt::TabFocusReason);
    form.HostIP->SetText(QString());
    QTest::keyClicks(QApplication::focusWidget(), "lab-r");
    EXPECT_EQ(form.HostIP->Text(), "lab-router.local");
}

TEST_F(FormTest, MouseDoesNotTakeTheFocusFromAField) {
    TForm1& form = Form();
    Activate(form);
    form.Edit1->setFocus(Qt::TabFocusReason);
    for (QWidget* w : std::initializer_list<QWidget*>{form.OutImage[2], form.AllOnImage[0],
                                                      form.Image4, form.Label4}) {
        Click(w);
        EXPECT_EQ(QApplication::focusWidget(), form.Edit1) << w->metaObject()->className();
    }
}

// Space and Enter on every kind of picture button: the handler the mouse reaches, with
// the mouse's Sender, once per key press however long the key is held.
TEST_F(FormTest, SpaceAndEnterPressPictureButtonsLikeTheMouse) {
    struct Case {
        const char* name;
        TImage* (*image)(TForm1&);
        Qt::Key key;
        int tag;
        bool hasRelease; // a mouse-up handler that must run on the key's release
    };
#define IMAGE(expr) [](TForm1& f) -> TImage* { return expr; }
    const std::vector<Case> cases = {
        // First: with an output selected, Change would apply its (missing) icons.
        {"Change, Space", IMAGE(f.ChangeButtonImage), Qt::Key_Space, 0, true},
        {"output, Space", IMAGE(f.OutImage[5]), Qt::Key_Space, 5, true},
        {"output of board 1, Enter", IMAGE(f.OutImage[13]), Qt::Key_Return, 13, true},
        {"Read Relays State, keypad Enter", IMAGE(f.ReadRelaysImage[1]), Qt::Key_Enter, 1, false},
        {"ALL ON, Space", IMAGE(f.AllOnImage[0]), Qt::Key_Space, 0, false},
        {"ALL OFF, Enter", IMAGE(f.AllOffImage[1]), Qt::Key_Return, 1, false},
        {"Read Inputs State, Space", IMAGE(f.ReadInputsImage[0]), Qt::Key_Space, 0, false},
        {"Read Adrress, Enter", IMAGE(f.Image4), Qt::Key_Return, 0, true},
        {"Set Adrress, Space", IMAGE(f.Image5), Qt::Key_Space, 0, true},
        {"Set speed, keypad Enter", IMAGE(f.Image6), Qt::Key_Enter, 0, true},
    };
#undef IMAGE
    TForm1& form = Form();
    Activate(form);
    // Addresses the board commands can read; nothing is connected, so they go nowhere.
    form.AddressCombo[0]->SetText("1");
    form.AddressCombo[1]->SetText("2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImage* image = c.image(form);
        // Watch what reaches the bound handlers, and pass it on.
        std::vector<std::string> seen;
        const TMouseEvent down = image->OnMouseDown;
        const TMouseEvent up = image->OnMouseUp;
        ASSERT_TRUE(down);
        ASSERT_EQ(static_cast<bool>(up), c.hasRelease);
        image->OnMouseDown = [&](TControl* s, TMouseButton b, TShiftState sh, int x, int y) {
            seen.push_back("down " + std::to_string(s->Tag) + (s == image ? "" : " other"));
            down(s, b, sh, x, y);
        };
        if (up)
            image->OnMouseUp = [&](TControl* s, TMouseButton b, TShiftState sh, int x, int y) {
                seen.push_back("up " + std::to_string(s->Tag) + (s == image ? "" : " other"));
                up(s, b, sh, x, y);
            };
        image->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(image->hasFocus());
        QTest::keyPress(image, c.key);
        Repeat(image, c.key, 3);
        EXPECT_EQ(seen, std::vector<std::string>{"down " + std::to_string(c.tag)});
        QTest::keyRelease(image, c.key);
        std::vector<std::string> all{"down " + std::to_string(c.tag)};
        if (c.hasRelease)
            all.push_back("up " + std::to_string(c.tag));
        EXPECT_EQ(seen, all);
        image->OnMouseDown = down;
        image->OnMouseUp = up;
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(FormTest, KeyShowsThePressedFaceWhileHeld) {
    struct Case {
        const char* name;
        TImage* (*image)(TForm1&);
        TLabel* (*label)(TForm1&);
        Qt::Key key;
    };
#define CTRL(m) [](TForm1& f) { return f.m; }
    const std::vector<Case> cases = {
        {"Change, Space", CTRL(ChangeButtonImage), CTRL(ChangeLabel), Qt::Key_Space},
        {"Read Adrress, Enter", CTRL(Image4), CTRL(Label4), Qt::Key_Return},
        {"Set Adrress, Space", CTRL(Image5), CTRL(Label5), Qt::Key_Space},
        {"Set speed, keypad Enter", CTRL(Image6), CTRL(Label6), Qt::Key_Enter},
    };
#undef CTRL
    TForm1& form = Form();
    Activate(form);
    const QImage up = Shown(form.ButtonUpBitmap, {96, 33});
    const QImage down = Shown(form.ButtonDownBitmap, {96, 33});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImage* image = c.image(form);
        TLabel* label = c.label(form);
        const QPoint at = label->pos();
        image->setFocus(Qt::TabFocusReason);
        QTest::keyPress(image, c.key);
        EXPECT_EQ(PictureOf(image), down);
        EXPECT_EQ(label->pos(), at + QPoint(1, 1));
        Repeat(image, c.key, 2);
        EXPECT_EQ(label->pos(), at + QPoint(1, 1));
        QTest::keyRelease(image, c.key);
        EXPECT_EQ(PictureOf(image), up);
        EXPECT_EQ(label->pos(), at);
    }
    // A key held while Tab moves on: the button comes up as the focus leaves it.
    form.Image4->setFocus(Qt::TabFocusReason);
    QTest::keyPress(form.Image4, Qt::Key_Space);
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), form.Image5);
    EXPECT_EQ(PictureOf(form.Image4), up);
    EXPECT_EQ(form.Label4->pos(), QPoint(28, 36));
    // Its release on the next button presses nothing there.
    QTest::keyRelease(form.Image5, Qt::Key_Space);
    EXPECT_EQ(PictureOf(form.Image5), up);
    EXPECT_EQ(form.Label5->pos(), QPoint(28, 76));
}

TEST_F(FormTest, KeyPressThatFailsReleasesTheFace) {
    TForm1& form = Form();
    Activate(form);
    const QImage up = Shown(form.ButtonUpBitmap, {96, 33});
    form.Edit1->SetText("abc");
    form.Image6->setFocus(Qt::TabFocusReason);
    QTest::keyPress(form.Image6, Qt::Key_Return);
    EXPECT_EQ(shownErrors, QStringList{"'abc' is not a valid integer value"});
    EXPECT_EQ(PictureOf(form.Image6), up);
    EXPECT_EQ(form.Label6->pos(), QPoint(28, 116));
    QTest::keyRelease(form.Image6, Qt::Key_Return);
    EXPECT_EQ(form.Label6->pos(), QPoint(28, 116));
}

TEST_F(FormTest, FocusFrameShowsOnTheFaceOnly) {
    TForm1& form = Form();
    Activate(form);
    for (TImage* image :
         {form.OutImage[1], form.ReadRelaysImage[0], form.AllOffImage[1], form.ChangeButtonImage}) {
        SCOPED_TRACE(image->accessibleName().toStdString());
        form.Edit3->setFocus(Qt::TabFocusReason);
        const QImage without = image->grab().toImage();
        image->setFocus(Qt::TabFocusReason);
        const QImage with = image->grab().toImage();
        const QRect face = image->HasPicture()
                               ? QRect(QPoint(0, 0), image->Picture().size()) & image->rect()
                               : image->rect();
        // The frame runs along the face's edge; its middle and whatever lies outside it
        // stay as they were.
        EXPECT_NE(with.pixel(face.topLeft()), without.pixel(face.topLeft()));
        EXPECT_NE(with.pixel(face.bottomRight()), without.pixel(face.bottomRight()));
        EXPECT_EQ(with.pixel(face.center()), without.pixel(face.center()));
        if (face.right() + 1 < image->width()) {
            EXPECT_EQ(with.pixel(face.right() + 1, face.top()),
                      without.pixel(face.right() + 1, face.top()));
        }
    }
}

TEST_F(FormTest, PictureButtonsAreNamedForToolsAndTooltips) {
    struct Case {
        WidgetOf widget;
        const char* text;
    };
    const std::vector<Case> cases = {
        {W(f.OutImage[0]), "OUT0, channel 0, MONOSTABIL, off"},
        {W(f.OutImage[15]), "OUT15, channel 15, MONOSTABIL, off"},
        {W(f.ReadRelaysImage[0]), "Read Relays State: read the relays of board 0 (OUTPUTS 0)"},
        {W(f.AllOnImage[1]), "ALL ON: switch every relay of board 1 (OUTPUTS 1) on"},
        {W(f.AllOffImage[0]), "ALL OFF: switch every relay of board 0 (OUTPUTS 0) off"},
        {W(f.ReadInputsImage[1]), "Read Inputs State: read the inputs of board 1 (OUTPUTS 1)"},
        {W(f.ChangeButtonImage), "Change: apply the channel or board settings"},
        {W(f.Image4), "Read Adrress: read a device's bus address"},
        {W(f.Image5), "Set Adrress: give the device the bus address in the field"},
        {W(f.Image6), "Set speed: give the device the speed chosen below"},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        QWidget* w = c.widget(form);
        EXPECT_EQ(w->accessibleName(), c.text);
        EXPECT_EQ(w->toolTip(), c.text);
    }
    // The caption over a button tells the same as its picture.
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), QPoint(2, 2));
    QApplication::sendEvent(form.AllOnLabel[1], &help);
    EXPECT_EQ(form.AllOnLabel[1]->toolTip(), form.AllOnImage[1]->toolTip());

    // Names follow what changes: a renamed board, a channel's name, mode and state.
    Activate(form);
    form.BoardBox[1]->SetCaption("Pumps");
    form.OutLabel[9]->SetCaption("Fan");
    form.OutMode[9] = 1;
    form.OutState[9] = 1;
    QApplication::sendEvent(form.AllOnImage[1], &help);
    EXPECT_EQ(form.AllOnImage[1]->toolTip(), "ALL ON: switch every relay of board 1 (Pumps) on");
    form.OutImage[9]->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(form.OutImage[9]->accessibleName(), "Fan, channel 9, BISTABIL, on");
    form.OutMode[9] = 2;
    QApplication::sendEvent(form.OutImage[9], &help);
    EXPECT_EQ(form.OutImage[9]->toolTip(), "Fan, channel 9, TIME, on");
    form.OutMode[9] = 7;
    form.OutState[9] = 0;
    QApplication::sendEvent(form.OutImage[9], &help);
    EXPECT_EQ(form.OutImage[9]->toolTip(), "Fan, channel 9, no mode, off");
}

// Against simulated boards: the relays switched from the keyboard.
class KeyboardChannelTest : public FormTest {
protected:
    static constexpr int kComNumber = 43;

    void SetUp() override {
        FormTest::SetUp();
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.Path() + "/ports", "--com", std::to_string(kComNumber)});
        ASSERT_TRUE(sim_->Ready()) << sim_->Error();
        TForm1& form = Form();
        Activate(form);
        form.ComboBoxPort->SetText(QStringLiteral("COM%1").arg(kComNumber));
        form.AddressCombo[0]->SetText("1");
        form.AddressCombo[1]->SetText("2");
        form.CheckBoxConnect->SetChecked(true);
        ASSERT_TRUE(form.COMPort.IsOpen());
        QImage on(68, 64, QImage::Format_RGB32);
        on.fill(Qt::red);
        QImage off(68, 64, QImage::Format_RGB32);
        off.fill(Qt::blue);
        on_ = TBitmap(on);
        off_ = TBitmap(off);
        for (int c = 0; c < kChannels; ++c) {
            form.OnBitmap[c] = on_;
            form.OffBitmap[c] = off_;
        }
    }
    void TearDown() override {
        FormTest::TearDown();
        sim_.reset();
    }

    std::string Coils(int address) { return sim_->Command("coils " + std::to_string(address)); }
    bool Shows(int c, const TBitmap& b) { return Form().OutImage[c]->Picture() == b.Image(); }
    // The frames the boards received since `from`, as hex without their CRC.
    std::vector<std::string> FramesSince(std::size_t from) {
        std::vector<std::string> frames;
        const std::vector<SimProcess::LogEntry> log = sim_->Log();
        for (std::size_t i = from; i < log.size(); ++i)
            frames.push_back(log[i].hex.substr(0, log[i].hex.size() - 4));
        return frames;
    }

    std::unique_ptr<SimProcess> sim_;
    TBitmap on_;
    TBitmap off_;
};

TEST_F(KeyboardChannelTest, MonostableIsOnWhileTheKeyIsHeld) {
    TForm1& form = Form();
    form.OutMode[3] = 0;
    form.OutImage[3]->setFocus(Qt::TabFocusReason);
    const std::size_t before = sim_->Log().size();
    QTest::keyPress(form.OutImage[3], Qt::Key_Space);
    Repeat(form.OutImage[3], Qt::Key_Space, 5);
    EXPECT_EQ(Coils(1), "ok coils 1 08");
    EXPECT_TRUE(Shows(3, on_));
    EXPECT_EQ(form.OutImage[3]->accessibleName(), "OUT3, channel 3, MONOSTABIL, on");
    EXPECT_EQ(FramesSince(before), std::vector<std::string>{"01050003FF00"});
    QTest::keyRelease(form.OutImage[3], Qt::Key_Space);
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_TRUE(Shows(3, off_));
    EXPECT_EQ(form.OutImage[3]->accessibleName(), "OUT3, channel 3, MONOSTABIL, off");
    EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"01050003FF00", "010500030000"}));
    // The settings panel shows the channel, as after a mouse press.
    EXPECT_EQ(form.SelectedItem, 3);
}

TEST_F(KeyboardChannelTest, MonostableGoesOffWhenTabLeavesItHeld) {
    TForm1& form = Form();
    form.OutMode[11] = 0;
    form.OutMode[12] = 0;
    form.OutImage[11]->setFocus(Qt::TabFocusReason);
    const std::size_t before = sim_->Log().size();
    QTest::keyPress(form.OutImage[11], Qt::Key_Return);
    EXPECT_EQ(Coils(2), "ok coils 2 08");
    Key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form.OutImage[12]);
    EXPECT_EQ(Coils(2), "ok coils 2 00");
    EXPECT_TRUE(Shows(11, off_));
    // The key comes up on the next output, which it never pressed.
    QTest::keyRelease(form.OutImage[12], Qt::Key_Return);
    EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"02050003FF00", "020500030000"}));
}

TEST_F(KeyboardChannelTest, WindowGoneWithTheKeyHeldSwitchesTheRelayOff) {
    // A second window takes over the line for this test.
    Form().CheckBoxConnect->SetChecked(false);
    const std::size_t before = sim_->Log().size();
    {
        TForm1 form(Environment());
        Activate(form);
        form.ComboBoxPort->SetText(QStringLiteral("COM%1").arg(kComNumber));
        form.AddressCombo[0]->SetText("1");
        form.CheckBoxConnect->SetChecked(true);
        ASSERT_TRUE(form.COMPort.IsOpen());
        form.OutMode[2] = 0;
        form.OutImage[2]->setFocus(Qt::TabFocusReason);
        QTest::keyPress(form.OutImage[2], Qt::Key_Space);
        EXPECT_EQ(Coils(1), "ok coils 1 04");
    }
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    // After the reads of the states at connect: the switch on, and the switch off.
    const std::vector<std::string> frames = FramesSince(before);
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(frames.end() - 2, frames.end()),
              (std::vector<std::string>{"01050002FF00", "010500020000"}));
}

TEST_F(KeyboardChannelTest, EachModeFromTheKeyboard) {
    struct Case {
        const char* name;
        int channel;
        int mode;
        Qt::Key key;
        std::vector<std::string> framesAfterTwoPresses;
        bool showsOn;
    };
    const std::vector<Case> cases = {
        {"BISTABIL toggles on and off",
         1,
         1,
         Qt::Key_Space,
         {"01050001FF00", "010500010000"},
         false},
        {"TIME starts its pulse at each press",
         10,
         2,
         Qt::Key_Return,
         {"02050002FF00", "02050002FF00"},
         true},
        {"no mode sends nothing", 6, 5, Qt::Key_Space, {}, false},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        form.OutMode[c.channel] = c.mode;
        form.OutTime[c.channel] = 3600; // a pulse that outlasts the test
        TImage* image = form.OutImage[c.channel];
        image->setFocus(Qt::TabFocusReason);
        const std::size_t before = sim_->Log().size();
        for (int i = 0; i < 2; ++i) {
            QTest::keyPress(image, c.key);
            Repeat(image, c.key, 3);
            QTest::keyRelease(image, c.key);
        }
        EXPECT_EQ(FramesSince(before), c.framesAfterTwoPresses);
        EXPECT_EQ(Shows(c.channel, on_), c.showsOn);
        EXPECT_EQ(form.SelectedItem, c.channel);
    }
}

TEST_F(KeyboardChannelTest, EveryRelayOfBothBoardsWithTheKeyboardAlone) {
    TForm1& form = Form();
    for (int c = 0; c < kChannels; ++c)
        form.OutMode[c] = 1;
    form.ComboBoxPort->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TabTo(form.OutImage[0]));
    for (int b = 0; b < kBoards; ++b) {
        for (int j = 0; j < kChannelsPerBoard; ++j) {
            const int c = kChannelsPerBoard * b + j;
            ASSERT_EQ(QApplication::focusWidget(), form.OutImage[c]);
            Key(Qt::Key_Space);
            EXPECT_TRUE(Shows(c, on_)) << c;
            Key(Qt::Key_Tab);
        }
        // Past the board's buttons and its address to the next board's outputs.
        if (b + 1 < kBoards) {
            ASSERT_TRUE(TabTo(form.OutImage[kChannelsPerBoard * (b + 1)]));
        }
    }
    EXPECT_EQ(Coils(1), "ok coils 1 FF");
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    // And off again with a board's ALL OFF.
    ASSERT_TRUE(TabTo(form.AllOffImage[0]));
    Key(Qt::Key_Return);
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    for (int c = 0; c < kChannelsPerBoard; ++c) {
        EXPECT_TRUE(Shows(c, off_)) << c;
    }
}

TEST_F(FormTest, FormThatFitsIsTheWindowUnchanged) {
    struct Case {
        const char* name;
        QRect available;
    };
    const std::vector<Case> cases = {
        {"full HD", {0, 0, 1920, 1080}},
        {"laptop", {0, 0, 1366, 768}},
        {"exactly the form", {100, 50, 943, 698 + kStatusLineHeight}},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormWindow window(form, c.available);
        EXPECT_EQ(window.Scroller(), nullptr);
        EXPECT_EQ(&window.Window(), &form);
        EXPECT_TRUE(form.isWindow());
        // The form as designed, and the status line below it.
        EXPECT_EQ(form.size(), QSize(943, 698 + kStatusLineHeight));
    }
}

TEST_F(FormTest, FormScrollsInAWindowThatFitsASmallScreen) {
    struct Case {
        const char* name;
        QRect available;
        int grownBy; // a form that holds more than the design's panels
    };
    const std::vector<Case> cases = {
        {"scale factor 2 on 1920 x 1080", {0, 0, 960, 540}, 0},
        {"narrow and short", {30, 20, 640, 480}, 0},
        {"laptop, a taller form", {0, 0, 1366, 768}, 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TForm1 form(Environment());
        const QSize size(943, 698 + c.grownBy);
        form.setFixedSize(size);
        {
            FormWindow window(form, c.available);
            QScrollArea* scroller = window.Scroller();
            ASSERT_NE(scroller, nullptr);
            EXPECT_EQ(&window.Window(), scroller);
            EXPECT_EQ(scroller->geometry(), c.available);
            EXPECT_EQ(scroller->windowTitle(), form.windowTitle());
            EXPECT_EQ(form.size(), size);
            Activate(*scroller);
            // Tab reaches the bottom controls, and the form scrolls to show them.
            form.ComboBoxPort->setFocus(Qt::TabFocusReason);
            for (QWidget* bottom :
                 std::initializer_list<QWidget*>{form.Image6, form.Button1, form.ComboBox1}) {
                ASSERT_TRUE(TabTo(bottom));
                const QRect seen(bottom->mapTo(scroller->viewport(), QPoint(0, 0)), bottom->size());
                EXPECT_TRUE(scroller->viewport()->rect().contains(seen))
                    << bottom->metaObject()->className();
            }
            // The whole form's height can be scrolled through.
            EXPECT_EQ(scroller->verticalScrollBar()->maximum(),
                      size.height() - scroller->viewport()->height());
            // Pressed there from the keyboard like anywhere else.
            ASSERT_TRUE(TabTo(form.Image6));
            QTest::keyPress(form.Image6, Qt::Key_Space);
            EXPECT_EQ(form.Label6->pos(), QPoint(29, 117));
            QTest::keyRelease(form.Image6, Qt::Key_Space);
            EXPECT_EQ(form.Label6->pos(), QPoint(28, 116));
        }
        // The window gives the form back when it goes.
        EXPECT_EQ(form.parentWidget(), nullptr);
    }
}

TEST_F(FormTest, OnTheScreenItWasPlacedOnTheWindowFillsTheAvailableArea) {
    // The test platform's screen is narrower than the form.
    TForm1& form = Form();
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_LT(available.width(), form.width());
    FormWindow window(form);
    ASSERT_NE(window.Scroller(), nullptr);
    Activate(window.Window());
    EXPECT_TRUE(window.Window().isMaximized());
    EXPECT_EQ(window.Window().frameGeometry(), available);
    EXPECT_EQ(form.size(), QSize(943, 698 + kStatusLineHeight));
}

TEST_F(FormTest, ClosingTheScrollingWindowClosesTheForm) {
    TForm1& form = Form();
    FormWindow window(form, {0, 0, 800, 500});
    ASSERT_NE(window.Scroller(), nullptr);
    window.Window().show();
    const QString settings = form.Environment().settingsPath;
    ASSERT_FALSE(QFile::exists(settings));
    EXPECT_TRUE(window.Window().close());
    // The form's own close ran: it saves the settings.
    EXPECT_TRUE(QFile::exists(settings));
    EXPECT_FALSE(window.Window().isVisible());
}

#undef W

} // namespace
