// The window without a mouse: the Tab order, the picture buttons pressed with Space and
// Enter, their names, and the form scrolling in a window that fits a small screen.
#include "form_fixture.h"

#include "app/form_layout.h"
#include "sim_form_fixture.h"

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
        {"port", W(Find<TComboBox>(f, "ComboBoxPort"))},
        {"IP address", W(Find<TComboBox>(f, "HostIP"))},
        {"protocol", W(Find<TComboBox>(f, "ComboBoxProtocol"))},
        {"TCP port", W(Find<TEdit>(f, "EditPort"))},
        {"connect", W(Find<TCheckBox>(f, "CheckBoxConnect"))},
        {"traffic", W(Find<TButton>(f, "TrafficButton"))},
        {"channel name", W(Find<TEdit>(f, "Edit3"))},
        {"mode", W(Find<TRadioGroup>(f, "RadioGroup1"))},
        {"time", W(Find<TEdit>(f, "Edit2"))},
        {"on icon", W(Find<TComboBox>(f, "ComboBox6"))},
        {"off icon", W(Find<TComboBox>(f, "ComboBox3"))},
        {"Change", W(Find<TImage>(f, "ChangeButtonImage"))},
        {"Read Adrress", W(Find<TImage>(f, "Image4"))},
        {"Set Adrress", W(Find<TImage>(f, "Image5"))},
        {"device address", W(Find<TEdit>(f, "Edit1"))},
        {"Set speed", W(Find<TImage>(f, "Image6"))},
        {"speed", W(Find<TComboBox>(f, "ComboBoxSetSpeed"))},
        {"device target", W(Find<TComboBox>(f, "DeviceTarget"))},
        {"OUT0", W(Find<TImage>(f, "OutImage", 0))},
        {"OUT1", W(Find<TImage>(f, "OutImage", 1))},
        {"OUT2", W(Find<TImage>(f, "OutImage", 2))},
        {"OUT3", W(Find<TImage>(f, "OutImage", 3))},
        {"OUT4", W(Find<TImage>(f, "OutImage", 4))},
        {"OUT5", W(Find<TImage>(f, "OutImage", 5))},
        {"OUT6", W(Find<TImage>(f, "OutImage", 6))},
        {"OUT7", W(Find<TImage>(f, "OutImage", 7))},
        {"board 0 Read Relays State", W(Find<TImage>(f, "ReadRelaysImage", 0))},
        {"board 0 ALL ON", W(Find<TImage>(f, "AllOnImage", 0))},
        {"board 0 ALL OFF", W(Find<TImage>(f, "AllOffImage", 0))},
        {"board 0 Read Inputs State", W(Find<TImage>(f, "ReadInputsImage", 0))},
        {"board 0 address", W(Find<TComboBox>(f, "AddressCombo", 0))},
        {"board 0 poll", W(Find<TCheckBox>(f, "PollCheck", 0))},
        {"OUT8", W(Find<TImage>(f, "OutImage", 8))},
        {"OUT9", W(Find<TImage>(f, "OutImage", 9))},
        {"OUT10", W(Find<TImage>(f, "OutImage", 10))},
        {"OUT11", W(Find<TImage>(f, "OutImage", 11))},
        {"OUT12", W(Find<TImage>(f, "OutImage", 12))},
        {"OUT13", W(Find<TImage>(f, "OutImage", 13))},
        {"OUT14", W(Find<TImage>(f, "OutImage", 14))},
        {"OUT15", W(Find<TImage>(f, "OutImage", 15))},
        {"board 1 Read Relays State", W(Find<TImage>(f, "ReadRelaysImage", 1))},
        {"board 1 ALL ON", W(Find<TImage>(f, "AllOnImage", 1))},
        {"board 1 ALL OFF", W(Find<TImage>(f, "AllOffImage", 1))},
        {"board 1 Read Inputs State", W(Find<TImage>(f, "ReadInputsImage", 1))},
        {"board 1 address", W(Find<TComboBox>(f, "AddressCombo", 1))},
        {"board 1 poll", W(Find<TCheckBox>(f, "PollCheck", 1))},
        {"Read Temp", W(Find<TButton>(f, "Button1"))},
        {"sensor id", W(Find<TComboBox>(f, "ComboBox1"))},
        {"sensor poll", W(Find<TCheckBox>(f, "TempPollCheck"))},
        {"History", W(Find<TButton>(f, "HistoryButton"))},
        {"Find devices", W(Find<TButton>(f, "FindButton"))},
    };
    TForm1& form = Form();
    Activate(form);
    expected.front().widget(form)->setFocus(Qt::TabFocusReason);
    auto nameOf = [&](QWidget* w) -> std::string {
        // The mode's buttons are one stop; which of them takes it is the toolkit's choice.
        if (w && w->parentWidget() == Find<TRadioGroup>(form, "RadioGroup1"))
            w = Find<TRadioGroup>(form, "RadioGroup1");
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
        Find<TComboBox>(form, "ComboBoxSetSpeed")->SetText(QString());
        Find<TEdit>(form, "Edit1")->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TabTo(Find<TComboBox>(form, "ComboBoxSetSpeed")));
        QTest::keyClicks(QApplication::focusWidget(), c.typed);
        EXPECT_EQ(Find<TComboBox>(form, "ComboBoxSetSpeed")->Text(), c.shown);
    }
    Find<TComboBox>(form, "HostIP")->AddItem("Lab-Router.local");
    Find<TComboBox>(form, "HostIP")->setFocus(Qt::TabFocusReason);
    Find<TComboBox>(form, "HostIP")->SetText(QString());
    QTest::keyClicks(QApplication::focusWidget(), "lab-r");
    EXPECT_EQ(Find<TComboBox>(form, "HostIP")->Text(), "lab-router.local");
}

TEST_F(FormTest, MouseDoesNotTakeTheFocusFromAField) {
    TForm1& form = Form();
    Activate(form);
    Find<TEdit>(form, "Edit1")->setFocus(Qt::TabFocusReason);
    for (QWidget* w : std::initializer_list<QWidget*>{
             Find<TImage>(form, "OutImage", 2), Find<TImage>(form, "AllOnImage", 0),
             Find<TImage>(form, "Image4"), Find<TLabel>(form, "Label4")}) {
        Click(w);
        EXPECT_EQ(QApplication::focusWidget(), Find<TEdit>(form, "Edit1"))
            << w->metaObject()->className();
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
        {"Change, Space", IMAGE(Find<TImage>(f, "ChangeButtonImage")), Qt::Key_Space, 0, true},
        {"output, Space", IMAGE(Find<TImage>(f, "OutImage", 5)), Qt::Key_Space, 5, true},
        {"output of board 1, Enter", IMAGE(Find<TImage>(f, "OutImage", 13)), Qt::Key_Return, 13,
         true},
        {"Read Relays State, keypad Enter", IMAGE(Find<TImage>(f, "ReadRelaysImage", 1)),
         Qt::Key_Enter, 1, false},
        {"ALL ON, Space", IMAGE(Find<TImage>(f, "AllOnImage", 0)), Qt::Key_Space, 0, false},
        {"ALL OFF, Enter", IMAGE(Find<TImage>(f, "AllOffImage", 1)), Qt::Key_Return, 1, false},
        {"Read Inputs State, Space", IMAGE(Find<TImage>(f, "ReadInputsImage", 0)), Qt::Key_Space, 0,
         false},
        {"Read Adrress, Enter", IMAGE(Find<TImage>(f, "Image4")), Qt::Key_Return, 0, true},
        {"Set Adrress, Space", IMAGE(Find<TImage>(f, "Image5")), Qt::Key_Space, 0, true},
        {"Set speed, keypad Enter", IMAGE(Find<TImage>(f, "Image6")), Qt::Key_Enter, 0, true},
    };
#undef IMAGE
    TForm1& form = Form();
    Activate(form);
    // Addresses the board commands can read; nothing is connected, so they go nowhere. The new
    // address is one a device can have (the form's 0 is every device's, which no device is
    // given).
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
    Find<TEdit>(form, "Edit1")->SetText("9");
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
        const char* image;
        const char* label;
        Qt::Key key;
    };
    const std::vector<Case> cases = {
        {"Change, Space", "ChangeButtonImage", "ChangeLabel", Qt::Key_Space},
        {"Read Adrress, Enter", "Image4", "Label4", Qt::Key_Return},
        {"Set Adrress, Space", "Image5", "Label5", Qt::Key_Space},
        {"Set speed, keypad Enter", "Image6", "Label6", Qt::Key_Enter},
    };
    TForm1& form = Form();
    Activate(form);
    // The device buttons talk to the first board: it has an address; the new address is one a
    // device can have.
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Find<TEdit>(form, "Edit1")->SetText("9");
    const QImage up = Shown(ButtonUpFace(form), {96, 33});
    const QImage down = Shown(ButtonDownFace(form), {96, 33});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TImage* image = Find<TImage>(form, c.image);
        TLabel* label = Find<TLabel>(form, c.label);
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
    Find<TImage>(form, "Image4")->setFocus(Qt::TabFocusReason);
    QTest::keyPress(Find<TImage>(form, "Image4"), Qt::Key_Space);
    Key(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Find<TImage>(form, "Image5"));
    EXPECT_EQ(PictureOf(Find<TImage>(form, "Image4")), up);
    EXPECT_EQ(Find<TLabel>(form, "Label4")->pos(), QPoint(28, 36));
    // Its release on the next button presses nothing there.
    QTest::keyRelease(Find<TImage>(form, "Image5"), Qt::Key_Space);
    EXPECT_EQ(PictureOf(Find<TImage>(form, "Image5")), up);
    EXPECT_EQ(Find<TLabel>(form, "Label5")->pos(), QPoint(28, 76));
}

TEST_F(FormTest, KeyPressThatFailsReleasesTheFace) {
    TForm1& form = Form();
    Activate(form);
    const QImage up = Shown(ButtonUpFace(form), {96, 33});
    // Set speed talks to the first board, whose address is no number.
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("abc");
    Find<TImage>(form, "Image6")->setFocus(Qt::TabFocusReason);
    QTest::keyPress(Find<TImage>(form, "Image6"), Qt::Key_Return);
    EXPECT_EQ(shownErrors, QStringList{"'abc' is not a valid integer value"});
    EXPECT_EQ(PictureOf(Find<TImage>(form, "Image6")), up);
    EXPECT_EQ(Find<TLabel>(form, "Label6")->pos(), QPoint(28, 116));
    QTest::keyRelease(Find<TImage>(form, "Image6"), Qt::Key_Return);
    EXPECT_EQ(Find<TLabel>(form, "Label6")->pos(), QPoint(28, 116));
}

TEST_F(FormTest, FocusFrameShowsOnTheFaceOnly) {
    TForm1& form = Form();
    Activate(form);
    for (TImage* image :
         {Find<TImage>(form, "OutImage", 1), Find<TImage>(form, "ReadRelaysImage", 0),
          Find<TImage>(form, "AllOffImage", 1), Find<TImage>(form, "ChangeButtonImage")}) {
        SCOPED_TRACE(image->accessibleName().toStdString());
        Find<TEdit>(form, "Edit3")->setFocus(Qt::TabFocusReason);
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
        {W(Find<TImage>(f, "OutImage", 0)), "OUT0, channel 0, MONOSTABIL, off"},
        {W(Find<TImage>(f, "OutImage", 15)), "OUT15, channel 15, MONOSTABIL, off"},
        {W(Find<TImage>(f, "ReadRelaysImage", 0)),
         "Read Relays State: read the relays of board 0 (OUTPUTS 0)"},
        {W(Find<TImage>(f, "AllOnImage", 1)),
         "ALL ON: switch every relay of board 1 (OUTPUTS 1) on"},
        {W(Find<TImage>(f, "AllOffImage", 0)),
         "ALL OFF: switch every relay of board 0 (OUTPUTS 0) off"},
        {W(Find<TImage>(f, "ReadInputsImage", 1)),
         "Read Inputs State: read the inputs of board 1 (OUTPUTS 1)"},
        {W(Find<TImage>(f, "ChangeButtonImage")), "Change: apply the channel or board settings"},
        {W(Find<TImage>(f, "Image4")), "Read Adrress: read a device's bus address"},
        {W(Find<TImage>(f, "Image5")), "Set Adrress: give the device the bus address in the field"},
        {W(Find<TImage>(f, "Image6")), "Set speed: give the device the speed chosen below"},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        QWidget* w = c.widget(form);
        EXPECT_EQ(w->accessibleName(), c.text);
        EXPECT_EQ(w->toolTip(), c.text);
    }
    // The caption over a button tells the same as its picture.
    QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), QPoint(2, 2));
    QApplication::sendEvent(Find<TLabel>(form, "AllOnLabel", 1), &help);
    EXPECT_EQ(Find<TLabel>(form, "AllOnLabel", 1)->toolTip(),
              Find<TImage>(form, "AllOnImage", 1)->toolTip());

    // Names follow what changes: a renamed board, a channel's name, mode and state. The state
    // is the board's: channel 9 is switched on a simulated board.
    std::filesystem::create_directories(dir.File("ports"));
    SimProcess sim({"--no-tcp", "--ports", dir.File("ports"), "--com", "44"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
    Find<TComboBox>(form, "ComboBoxPort")->SetText("COM44");
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
    ASSERT_EQ(form.Controller().State(), LinkState::Up);
    ASSERT_TRUE(WaitIdle(form));
    Activate(form);
    PanelController& panel = form.Controller();
    panel.SetBoardCaption(1, "Pumps");
    panel.SetChannelName(9, "Fan");
    panel.SetChannelMode(9, 1);
    // A confirmed BISTABIL press is what stores the state.
    Press(Find(form, "OutImage", 9), Qt::RightButton);
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_EQ(panel.ChannelAt(9).OutState, 1);
    QApplication::sendEvent(Find(form, "AllOnImage", 1), &help);
    EXPECT_EQ(Find(form, "AllOnImage", 1)->toolTip(),
              "ALL ON: switch every relay of board 1 (Pumps) on");
    TImage* fan = Find<TImage>(form, "OutImage", 9);
    fan->setFocus(Qt::TabFocusReason);
    EXPECT_EQ(fan->accessibleName(), "Fan, channel 9, BISTABIL, on");
    panel.SetChannelMode(9, 2);
    QApplication::sendEvent(fan, &help);
    EXPECT_EQ(fan->toolTip(), "Fan, channel 9, TIME, on");
    // Switched off on the board, and read back.
    ASSERT_TRUE(sim.Ok("coils 2 00"));
    panel.SetChannelMode(9, 7);
    Press(Find(form, "ReadRelaysImage", 1));
    ASSERT_TRUE(WaitIdle(form));
    QApplication::sendEvent(fan, &help);
    EXPECT_EQ(fan->toolTip(), "Fan, channel 9, no mode, off");
}

// Against simulated boards: the relays switched from the keyboard.
class KeyboardChannelTest : public SimFormTest {
protected:
    static constexpr int kComNumber = 43;

    void SetUp() override {
        SimFormTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartSim(kComNumber));
        // Every channel shows red when on and blue when off.
        WriteChannelIcons([](int) { return kOn; }, [](int) { return kOff; });
        TForm1& form = Form();
        Activate(form);
        ConnectBoards(form, kComNumber);
    }

    bool Shows(int c, const QColor& color) {
        return MiddleOf(Find<TImage>(Form(), "OutImage", c)) == color.rgb();
    }
    // The frames the boards received since `from`, as hex without their CRC.
    std::vector<std::string> FramesSince(std::size_t from) {
        std::vector<std::string> frames;
        const std::vector<SimProcess::LogEntry> log = sim_->Log();
        for (std::size_t i = from; i < log.size(); ++i)
            frames.push_back(log[i].hex.substr(0, log[i].hex.size() - 4));
        return frames;
    }

    static inline const QColor kOn = Qt::red;
    static inline const QColor kOff = Qt::blue;
};

TEST_F(KeyboardChannelTest, MonostableIsOnWhileTheKeyIsHeld) {
    TForm1& form = Form();
    TImage* out = Find<TImage>(form, "OutImage", 3);
    form.Controller().SetChannelMode(3, 0);
    out->setFocus(Qt::TabFocusReason);
    const std::size_t before = sim_->Log().size();
    QTest::keyPress(out, Qt::Key_Space);
    Repeat(out, Qt::Key_Space, 5);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 08");
    EXPECT_TRUE(Shows(3, kOn));
    EXPECT_EQ(out->accessibleName(), "OUT3, channel 3, MONOSTABIL, on");
    EXPECT_EQ(FramesSince(before), std::vector<std::string>{"01050003FF00"});
    QTest::keyRelease(out, Qt::Key_Space);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_TRUE(Shows(3, kOff));
    EXPECT_EQ(out->accessibleName(), "OUT3, channel 3, MONOSTABIL, off");
    EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"01050003FF00", "010500030000"}));
    // The settings panel shows the channel, as after a mouse press.
    EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "OUT3");
    EXPECT_TRUE(Find(form, "RadioGroup1")->isEnabled());
}

TEST_F(KeyboardChannelTest, MonostableGoesOffWhenTabLeavesItHeld) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(11, 0);
    form.Controller().SetChannelMode(12, 0);
    Find<TImage>(form, "OutImage", 11)->setFocus(Qt::TabFocusReason);
    const std::size_t before = sim_->Log().size();
    QTest::keyPress(Find<TImage>(form, "OutImage", 11), Qt::Key_Return);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 08");
    Key(Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), Find<TImage>(form, "OutImage", 12));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 00");
    EXPECT_TRUE(Shows(11, kOff));
    // The key comes up on the next output, which it never pressed.
    QTest::keyRelease(Find<TImage>(form, "OutImage", 12), Qt::Key_Return);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"02050003FF00", "020500030000"}));
}

TEST_F(KeyboardChannelTest, WindowGoneWithTheKeyHeldSwitchesTheRelayOff) {
    // A second window takes over the line for this test.
    Find<TCheckBox>(Form(), "CheckBoxConnect")->SetChecked(false);
    std::size_t before = 0;
    {
        TForm1 form(Environment());
        Activate(form);
        ConnectBoards(form, kComNumber);
        before = sim_->Log().size();
        form.Controller().SetChannelMode(2, 0);
        Find<TImage>(form, "OutImage", 2)->setFocus(Qt::TabFocusReason);
        QTest::keyPress(Find<TImage>(form, "OutImage", 2), Qt::Key_Space);
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(Coils(1), "ok coils 1 04");
    }
    // The switch on, and the switch off the window's going gave.
    EXPECT_TRUE(QTest::qWaitFor([&] { return Coils(1) == "ok coils 1 00"; }, 5000)) << Coils(1);
    EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"01050002FF00", "010500020000"}));
}

// Two hands on one MONOSTABIL output, Space and the mouse: the output is held while either
// holds it and let go once, when the last lets go.
TEST_F(KeyboardChannelTest, TwoHandsOnOneOutputGiveOneOnAndOneOff) {
    struct Case {
        const char* name;
        bool keyFirst;
        bool keyLast;
    };
    const Case cases[] = {
        {"Space, then the mouse; the mouse lets go first", true, true},
        {"Space, then the mouse; Space lets go first", true, false},
        {"the mouse, then Space; Space lets go first", false, false},
        {"the mouse, then Space; the mouse lets go first", false, true},
    };
    TForm1& form = Form();
    TImage* out = Find<TImage>(form, "OutImage", 5);
    form.Controller().SetChannelMode(5, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out->setFocus(Qt::TabFocusReason);
        const std::size_t before = sim_->Log().size();
        auto hand = [&](bool key, bool down) {
            if (key)
                down ? QTest::keyPress(out, Qt::Key_Space) : QTest::keyRelease(out, Qt::Key_Space);
            else
                down ? Press(out) : Release(out);
        };
        hand(c.keyFirst, true);
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(Coils(1), "ok coils 1 20");
        hand(!c.keyFirst, true);
        Repeat(out, Qt::Key_Space, 2);
        ASSERT_TRUE(WaitIdle(form));
        hand(!c.keyLast, false);
        ASSERT_TRUE(WaitIdle(form));
        // One hand still holds it.
        EXPECT_EQ(Coils(1), "ok coils 1 20");
        EXPECT_TRUE(out->Held());
        hand(c.keyLast, false);
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(Coils(1), "ok coils 1 00");
        EXPECT_FALSE(out->Held());
        EXPECT_EQ(FramesSince(before), (std::vector<std::string>{"01050005FF00", "010500050000"}));
    }
}

// The window closed (as a window manager does) while a relay is owed its off: the off goes out
// and is answered before the line closes.
TEST_F(KeyboardChannelTest, AClosedWindowLetsItsRelaysGo) {
    struct Case {
        const char* name;
        int channel;
        int mode;
        std::vector<std::string> frames;
    };
    const Case cases[] = {
        {"a MONOSTABIL output held with the mouse", 2, 0, {"01050002FF00", "010500020000"}},
        {"a TIME pulse running", 9, 2, {"02050001FF00", "020500010000"}},
    };
    // A window of each case's own takes over the line.
    Find<TCheckBox>(Form(), "CheckBoxConnect")->SetChecked(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TForm1 form(Environment());
        Activate(form);
        ConnectBoards(form, kComNumber);
        const std::size_t before = sim_->Log().size();
        form.Controller().SetChannelMode(c.channel, c.mode);
        form.Controller().SetChannelTime(c.channel, 60);
        Press(Find<TImage>(form, "OutImage", c.channel));
        ASSERT_TRUE(WaitIdle(form));
        const int board = c.channel < 8 ? 1 : 2;
        ASSERT_NE(Coils(board), "ok coils " + std::to_string(board) + " 00");
        EXPECT_TRUE(form.close());
        EXPECT_FALSE(form.isVisible());
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().HasEnded(); }, 10000));
        EXPECT_EQ(FramesSince(before), c.frames);
        EXPECT_EQ(Coils(1), "ok coils 1 00");
        EXPECT_EQ(Coils(2), "ok coils 2 00");
        EXPECT_EQ(form.Controller().State(), LinkState::Down);
    }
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
        form.Controller().SetChannelMode(c.channel, c.mode);
        form.Controller().SetChannelTime(c.channel, 3600); // a pulse that outlasts the test
        TImage* image = Find<TImage>(form, "OutImage", c.channel);
        image->setFocus(Qt::TabFocusReason);
        const std::size_t before = sim_->Log().size();
        // Two presses in a row, as quick as the keyboard gives them; then their outcomes.
        for (int i = 0; i < 2; ++i) {
            QTest::keyPress(image, c.key);
            Repeat(image, c.key, 3);
            QTest::keyRelease(image, c.key);
        }
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(FramesSince(before), c.framesAfterTwoPresses);
        EXPECT_EQ(Shows(c.channel, kOn), c.showsOn);
        // The settings panel shows the channel.
        EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), QStringLiteral("OUT%1").arg(c.channel));
    }
}

TEST_F(KeyboardChannelTest, EveryRelayOfBothBoardsWithTheKeyboardAlone) {
    TForm1& form = Form();
    for (int c = 0; c < kChannels; ++c)
        form.Controller().SetChannelMode(c, 1);
    Find<TComboBox>(form, "ComboBoxPort")->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TabTo(Find<TImage>(form, "OutImage", 0)));
    for (int b = 0; b < kBoards; ++b) {
        for (int j = 0; j < kChannelsPerBoard; ++j) {
            const int c = kChannelsPerBoard * b + j;
            ASSERT_EQ(QApplication::focusWidget(), Find<TImage>(form, "OutImage", c));
            Key(Qt::Key_Space);
            ASSERT_TRUE(WaitIdle(form));
            EXPECT_TRUE(Shows(c, kOn)) << c;
            Key(Qt::Key_Tab);
        }
        // Past the board's buttons and its address to the next board's outputs.
        if (b + 1 < kBoards) {
            ASSERT_TRUE(TabTo(Find<TImage>(form, "OutImage", kChannelsPerBoard * (b + 1))));
        }
    }
    EXPECT_EQ(Coils(1), "ok coils 1 FF");
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    // And off again with a board's ALL OFF.
    ASSERT_TRUE(TabTo(Find<TImage>(form, "AllOffImage", 0)));
    Key(Qt::Key_Return);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    for (int c = 0; c < kChannelsPerBoard; ++c) {
        EXPECT_TRUE(Shows(c, kOff)) << c;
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
        Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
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
            Find<TComboBox>(form, "ComboBoxPort")->setFocus(Qt::TabFocusReason);
            for (QWidget* bottom : std::initializer_list<QWidget*>{
                     Find<TImage>(form, "Image6"), Find<TButton>(form, "Button1"),
                     Find<TComboBox>(form, "ComboBox1")}) {
                ASSERT_TRUE(TabTo(bottom));
                const QRect seen(bottom->mapTo(scroller->viewport(), QPoint(0, 0)), bottom->size());
                EXPECT_TRUE(scroller->viewport()->rect().contains(seen))
                    << bottom->metaObject()->className();
            }
            // The whole form's height can be scrolled through.
            EXPECT_EQ(scroller->verticalScrollBar()->maximum(),
                      size.height() - scroller->viewport()->height());
            // Pressed there from the keyboard like anywhere else.
            ASSERT_TRUE(TabTo(Find<TImage>(form, "Image6")));
            QTest::keyPress(Find<TImage>(form, "Image6"), Qt::Key_Space);
            EXPECT_EQ(Find<TLabel>(form, "Label6")->pos(), QPoint(29, 117));
            QTest::keyRelease(Find<TImage>(form, "Image6"), Qt::Key_Space);
            EXPECT_EQ(Find<TLabel>(form, "Label6")->pos(), QPoint(28, 116));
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
