// The window as built: controls, board panels, defaults, and event dispatch.
#include "form_fixture.h"

#include "panel/panel_test_hook.h"
#include "vcl/exceptions.h"

#include <QDir>
#include <QTest>

namespace {

// One row of the expected layout. The control and its parent are looked up by object name, and a
// null parent stands for the window itself.
struct ControlCase {
    const char* name;
    const char* parent; // nullptr: the window itself
    // Compared with QWidget::geometry(), so it is relative to the parent widget, not to the
    // window. For example, ComboBox3 at (3, 15) lies inside GroupBox6.
    QRect geometry;
    QString caption;
};

// Tries the control types in a fixed order and takes the text from the first that matches: a
// label's caption, a group box's title, a combo box's or edit's text, or a button's text. A widget
// that derives from more than one of these gets the text of the earliest match.
QString CaptionOf(QWidget* w) {
    if (auto* l = dynamic_cast<TLabel*>(w))
        return l->Caption();
    if (auto* g = dynamic_cast<QGroupBox*>(w))
        return g->title();
    if (auto* c = dynamic_cast<TComboBox*>(w))
        return c->Text();
    if (auto* e = dynamic_cast<TEdit*>(w))
        return e->Text();
    if (auto* b = dynamic_cast<QAbstractButton*>(w))
        return b->text();
    // Images, panels and any other widget get an empty string, which is why their rows in the
    // table expect "".
    return {};
}

// Checks each listed control for three things: its parent, its geometry within that parent, and
// its visible text.
TEST_F(FormTest, StaticControlsStandWhereTheFormPutsThem) {
    const std::vector<ControlCase> cases = {
        {"GroupBox5", nullptr, {8, 8, 161, 185}, "Connection"},
        {"ComboBoxPort", "GroupBox5", {8, 24, 145, 21}, "LAN"},
        {"HostIP", "GroupBox5", {9, 72, 104, 21}, "127.0.0.1"},
        {"ComboBoxSpeed", "GroupBox5", {8, 72, 80, 21}, "115200"},
        {"EditPort", "GroupBox5", {8, 120, 105, 19}, "8090"},
        {"CheckBoxConnect", "GroupBox5", {8, 160, 65, 17}, "connect"},
        {"GroupBox1", nullptr, {8, 200, 161, 280}, "Chanel settings"},
        {"ChangeButtonImage", "GroupBox1", {33, 232, 96, 33}, ""},
        {"Edit3", "GroupBox1", {8, 20, 145, 21}, "Edit3"},
        {"RadioGroup1", "GroupBox1", {8, 49, 145, 80}, "Mode"},
        {"GroupBox6", "GroupBox1", {7, 185, 146, 40}, "Off icon "},
        {"ComboBox3", "GroupBox6", {3, 15, 134, 21}, ""},
        {"GroupBox7", "GroupBox1", {8, 137, 145, 40}, "On icon "},
        {"ComboBox6", "GroupBox7", {4, 15, 133, 21}, ""},
        {"Edit2", "GroupBox1", {72, 103, 73, 21}, "5"},
        {"GroupBox2", nullptr, {8, 488, 161, 201}, "Device settings"},
        {"Image4", "GroupBox2", {9, 24, 96, 33}, ""},
        {"Image5", "GroupBox2", {9, 64, 96, 33}, ""},
        {"Image6", "GroupBox2", {9, 104, 96, 33}, ""},
        {"Edit1", "GroupBox2", {112, 68, 41, 21}, "0"},
        {"ComboBoxSetSpeed", "GroupBox2", {24, 152, 73, 21}, "9600"},
        {"Panel1", nullptr, {184, 472, 345, 201}, ""},
        {"GroupBox3", "Panel1", {16, 16, 313, 169}, "Temperature"},
        {"Button1", "GroupBox3", {192, 16, 113, 33}, "Read Temp"},
        {"ComboBox1", "GroupBox3", {264, 64, 41, 21}, "1"},
        {"Image7", nullptr, {744, 24, 49, 41}, ""},
    };
    TForm1& form = Form();
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = Find(form, c.name);
        // A null parent in the table means the control must sit directly on the form.
        EXPECT_EQ(w->parentWidget(), c.parent ? Find(form, c.parent) : &form);
        EXPECT_EQ(w->geometry(), c.geometry);
        EXPECT_EQ(CaptionOf(w), c.caption);
    }
    EXPECT_EQ(Find(form, "GroupBox5")->parentWidget(), &form);
    // The title is compared exactly, including its trailing space.
    EXPECT_EQ(form.windowTitle(), "Modbus Kavel ver. 1.1. ");
}

// Labels are checked only by their top-left position and caption, not by their size.
TEST_F(FormTest, LabelsCarryTheirCaptionsAtTheirPlaces) {
    TForm1& form = Form();
    const std::vector<std::tuple<const char*, QPoint, QString>> labels = {
        {"Label1", {8, 56}, "IP address"},    {"Label3", {8, 104}, "Port"},
        {"ChangeLabel", {60, 244}, "Change"}, {"Label4", {28, 36}, "Read Adrress"},
        {"Label5", {28, 76}, "Set Adrress"},  {"Label6", {28, 116}, "Set speed"},
        {"Label9", {232, 66}, "ID"},          {"Label10", {8, 148}, "STATUS"},
        {"Label8", {8, 88}, "Text="},         {"Label7", {8, 32}, "Tint="},
    };
    for (const auto& [name, pos, caption] : labels) {
        SCOPED_TRACE(caption.toStdString());
        const TLabel* label = Find<TLabel>(form, name);
        EXPECT_EQ(label->pos(), pos);
        EXPECT_EQ(label->Caption(), caption);
    }
}

TEST_F(FormTest, ListsHoldTheirItems) {
    TForm1& form = Form();
    const QStringList speeds = {"2400", "4800", "9600", "19200", "38400", "57600", "115200"};
    for (const char* name : {"ComboBoxSpeed", "ComboBoxSetSpeed"}) {
        SCOPED_TRACE(name);
        const TComboBox* combo = Find<TComboBox>(form, name);
        // Both speed lists must hold the same seven items in the same order. The size is asserted
        // first, so the loop never indexes past the expected list.
        ASSERT_EQ(combo->ItemCount(), speeds.size());
        for (int i = 0; i < combo->ItemCount(); ++i)
            EXPECT_EQ(combo->Item(i), speeds[i]);
    }
    // Index 2 is "9600", the same text the layout test expects for ComboBoxSetSpeed.
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxSetSpeed")->ItemIndex(), 2);
    const TComboBox* ids = Find<TComboBox>(form, "ComboBox1");
    // The list holds 63 items. Indexes 0 to 61 hold "1" to "62", and the last index, 62, is an
    // empty item. Selecting that item is how the temperature test produces an ID that is not a
    // number.
    ASSERT_EQ(ids->ItemCount(), 63);
    EXPECT_EQ(ids->Item(0), "1");
    EXPECT_EQ(ids->Item(61), "62");
    EXPECT_EQ(ids->Item(62), "");
    // The port list starts with a single item. The layout test expects its text to be "LAN".
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->ItemCount(), 1);
    EXPECT_EQ(Find<TRadioGroup>(form, "RadioGroup1")->ItemIndex(), 1);
    // The speed list and the host field share the row at y 72 in GroupBox5. With the defaults,
    // only the host field is visible.
    EXPECT_FALSE(Find<TComboBox>(form, "ComboBoxSpeed")->Visible());
    EXPECT_TRUE(Find<TComboBox>(form, "HostIP")->Visible());
    EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
}

TEST_F(FormTest, BoardPanelsAreBuiltWithTheirTags) {
    TForm1& form = Form();
    for (int b = 0; b < kBoards; ++b) {
        SCOPED_TRACE(b);
        TGroupBox* box = Find<TGroupBox>(form, "BoardBox", b);
        TComboBox* address = Find<TComboBox>(form, "AddressCombo", b);
        // Boxes are stacked 220 px apart, with box b's top at 10 + 220·b. Board 1's top is
        // therefore 230, as checked after the loop.
        EXPECT_EQ(box->geometry(), QRect(180, 10 + 220 * b, 737, 214));
        EXPECT_EQ(box->Caption(), QString("OUTPUTS %1").arg(b));
        // Every board-level control carries its board index as Tag. Channel-level controls below
        // carry the channel index instead.
        EXPECT_EQ(box->Tag, b);
        EXPECT_EQ(address->Tag, b);
        for (const char* name : {"ReadRelaysImage", "ReadInputsImage", "AllOnImage", "AllOffImage"})
            EXPECT_EQ(Find<TImage>(form, name, b)->Tag, b) << name;
        for (const char* name : {"ReadRelaysLabel", "ReadInputsLabel", "AllOnLabel", "AllOffLabel"})
            EXPECT_EQ(Find<TLabel>(form, name, b)->Tag, b) << name;
        EXPECT_EQ(address->geometry(), QRect(688, 40, 40, 20));
        EXPECT_EQ(address->ItemCount(), 16);
        // -1 means no address is chosen on a freshly built board.
        EXPECT_EQ(address->ItemIndex(), -1);
        EXPECT_EQ(Find<TImage>(form, "ReadRelaysImage", b)->geometry(), QRect(580, 35, 104, 68));
        EXPECT_EQ(Find<TImage>(form, "ReadInputsImage", b)->geometry(), QRect(580, 135, 104, 68));
        EXPECT_EQ(Find<TImage>(form, "AllOnImage", b)->geometry(), QRect(580, 75, 104, 68));
        EXPECT_EQ(Find<TImage>(form, "AllOffImage", b)->geometry(), QRect(634, 75, 104, 68));
        EXPECT_EQ(Find<TLabel>(form, "ReadRelaysLabel", b)->Caption(), "Read Relays State");
        EXPECT_EQ(Find<TLabel>(form, "ReadInputsLabel", b)->Caption(), "Read Inputs State");
        EXPECT_EQ(Find<TLabel>(form, "AllOnLabel", b)->Caption(), "ALL ON");
        EXPECT_EQ(Find<TLabel>(form, "AllOffLabel", b)->Caption(), "ALL OFF");
        for (int j = 0; j < kChannelsPerBoard; ++j) {
            // The channel number runs across boards. For example, board 1, channel 0 gives c = 8·1
            // + 0 = 8, so "OutImage" 8 is board 1's first output.
            const int c = 8 * b + j;
            SCOPED_TRACE(c);
            TImage* out = Find<TImage>(form, "OutImage", c);
            TImage* in = Find<TImage>(form, "InImage", c);
            TLabel* outLabel = Find<TLabel>(form, "OutLabel", c);
            TLabel* modeLabel = Find<TLabel>(form, "ModeLabel", c);
            TLabel* inLabel = Find<TLabel>(form, "InLabel", c);
            EXPECT_EQ(out->parentWidget(), box);
            // Outputs step 68 px from x 16. For j = 7 the left edge is 16 + 476 = 492 and the
            // right edge ends at 560, which is the edge checked after the loop.
            EXPECT_EQ(out->geometry(), QRect(16 + 68 * j, 35, 68, 64));
            EXPECT_EQ(in->geometry(), QRect(16 + 68 * j, 135, 68, 64));
            EXPECT_EQ(outLabel->pos(), QPoint(24 + 68 * j, 16));
            EXPECT_EQ(modeLabel->pos(), QPoint(18 + 68 * j, 36));
            EXPECT_EQ(inLabel->pos(), QPoint(24 + 68 * j, 116));
            // All five controls of a channel must carry the same channel number as Tag.
            for (TControl* ctl :
                 std::initializer_list<TControl*>{out, in, outLabel, modeLabel, inLabel})
                EXPECT_EQ(ctl->Tag, c);
        }
    }
    // The second board's first channel, by name and place.
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 1)->Top(), 230);
    EXPECT_EQ(Find<TImage>(form, "OutImage", 8)->Left(), 16);
    EXPECT_EQ(Find<TImage>(form, "OutImage", 8)->Top(), 35);
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 8)->Caption(), "OUT8");
    // The last output of a board ends where the board's buttons are yet to begin.
    EXPECT_EQ(Find<TImage>(form, "OutImage", 7)->geometry().right() + 1, 560);
    // Slots past the built boards, buttons and channels must not exist. Each family has its own
    // slot limit: kBoardSlots, kBoardButtonSlots and kChannelSlots.
    for (int b = kBoards; b < kBoardSlots; ++b) {
        EXPECT_EQ(FindIfAny(form, "BoardBox", b), nullptr);
        EXPECT_EQ(FindIfAny(form, "AddressCombo", b), nullptr);
    }
    for (int b = kBoards; b < kBoardButtonSlots; ++b) {
        EXPECT_EQ(FindIfAny(form, "AllOnImage", b), nullptr);
        EXPECT_EQ(FindIfAny(form, "PollCheck", b), nullptr);
    }
    for (int c = kChannels; c < kChannelSlots; ++c) {
        EXPECT_EQ(FindIfAny(form, "OutImage", c), nullptr);
        EXPECT_EQ(FindIfAny(form, "InLabel", c), nullptr);
    }
}

TEST_F(FormTest, DefaultsWithoutSettingsFile) {
    TForm1& form = Form();
    const PanelController& panel = form.Controller();
    // Nothing is chosen for the editor: its fields show what the window was built with.
    EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "Edit3");
    EXPECT_EQ(Find<TEdit>(form, "Edit2")->Text(), "5");
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Find<TLabel>(form, "OutLabel", c)->Caption(), QString("OUT%1").arg(c));
        EXPECT_EQ(Find<TLabel>(form, "InLabel", c)->Caption(), QString("INPUT%1").arg(c));
        EXPECT_EQ(Find<TLabel>(form, "ModeLabel", c)->Caption(), "M");
        // An output starts with no picture, while every input shows the same picture as Image2.
        EXPECT_FALSE(Find<TImage>(form, "OutImage", c)->HasPicture());
        EXPECT_EQ(Find<TImage>(form, "InImage", c)->Picture(),
                  Find<TImage>(form, "Image2")->Picture());
        // No icon is named, so none is loaded.
        EXPECT_EQ(panel.ChannelAt(c).onIcon, "");
        EXPECT_EQ(panel.ChannelAt(c).offIcon, "");
    }
    // This loop covers every channel slot, not only the built channels, so slots without controls
    // must also start at mode 0, a pulse time of 0 and an output state of 0.
    for (int c = 0; c < kChannelSlots; ++c) {
        EXPECT_EQ(panel.ChannelAt(c).mode, 0);
        EXPECT_EQ(panel.ChannelAt(c).pulseSeconds, 0);
        EXPECT_EQ(panel.ChannelAt(c).OutState, 0);
    }
    // Without a settings file the link starts down, and no link is attached to the line.
    EXPECT_EQ(panel.State(), LinkState::Down);
    EXPECT_EQ(PanelTestHook::LinkOnLine(form.Controller()), nullptr);
}

TEST_F(FormTest, FormPicturesAreBuiltIn) {
    TForm1& form = Form();
    const QImage& up = ButtonUpFace(form);
    const QImage& down = ButtonDownFace(form);
    EXPECT_EQ(up.width(), 96);
    EXPECT_EQ(up.height(), 36);
    EXPECT_EQ(down.width(), 96);
    // Only the up face's height is fixed here. The down face must have the same width but
    // different pixels.
    EXPECT_NE(up, down);
    EXPECT_EQ(Find<TImage>(form, "Image2")->Picture().size(), QSize(68, 64));
    EXPECT_EQ(Find<TImage>(form, "Image3")->Picture().size(), QSize(68, 64));
    EXPECT_EQ(Find<TImage>(form, "Image7")->Picture().size(), QSize(42, 36));
    // The input pictures share one size but must differ in content.
    EXPECT_NE(Find<TImage>(form, "Image2")->Picture(), Find<TImage>(form, "Image3")->Picture());
}

// The handler throws on both clicks. Two calls and two recorded messages show that the exception
// is caught, reported through shownErrors, and that clicks keep being dispatched afterwards.
TEST_F(FormTest, ExceptionInHandlerIsShownAndTheProgramGoesOn) {
    TForm1& form = Form();
    form.show();
    int calls = 0;
    TLabel* label = Find<TLabel>(form, "OutLabel", 3);
    label->OnClick = [&](TControl*) {
        ++calls;
        throw EConvertError("'x' is not a valid integer value");
    };
    Click(label);
    Click(label);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(shownErrors, QStringList({"'x' is not a valid integer value",
                                        "'x' is not a valid integer value"}));
}

TEST_F(FormTest, MouseDownOnCaptionReachesHandlerWithItsTag) {
    TForm1& form = Form();
    form.show();
    // Every caption over a board button is bound to its picture's handler.
    for (int b = 0; b < kBoards; ++b) {
        EXPECT_TRUE(Find<TLabel>(form, "ReadRelaysLabel", b)->OnMouseDown);
        EXPECT_TRUE(Find<TLabel>(form, "ReadInputsLabel", b)->OnMouseDown);
        EXPECT_TRUE(Find<TLabel>(form, "AllOnLabel", b)->OnMouseDown);
        EXPECT_TRUE(Find<TLabel>(form, "AllOffLabel", b)->OnMouseDown);
        // Neither captions nor images have a mouse-up handler bound, so all the work happens on
        // the press.
        EXPECT_FALSE(Find<TLabel>(form, "ReadRelaysLabel", b)->OnMouseUp);
        EXPECT_FALSE(Find<TImage>(form, "AllOffImage", b)->OnMouseUp);
    }
    // Wrap the caption's handler to see what reaches it.
    TLabel* caption = Find<TLabel>(form, "ReadRelaysLabel", 1);
    // The handler bound at build time is kept so that the wrapper can forward to it after
    // recording what arrived.
    TMouseEvent bound = caption->OnMouseDown;
    int seenTag = -1;
    TMouseButton seenButton = TMouseButton::mbLeft;
    // The wrapper records the sender's Tag and the button, then calls the bound handler with the
    // same arguments.
    caption->OnMouseDown = [&](TControl* s, TMouseButton b, TShiftState sh, int x, int y) {
        seenTag = s->Tag;
        seenButton = b;
        bound(s, b, sh, x, y);
    };
    // The right button is used so that a recorded mbRight can only come from this press, since
    // seenButton starts as mbLeft. Likewise, seenTag starts at -1, so reading 1 afterwards proves
    // the handler received board 1's caption as its sender.
    Press(caption, Qt::RightButton);
    Release(caption, Qt::RightButton);
    EXPECT_EQ(seenTag, 1);
    EXPECT_EQ(seenButton, TMouseButton::mbRight);
}

TEST_F(FormTest, WindowPictureIsWrittenForAnyoneToLookAt) {
    TForm1& form = Form();
    form.show();
    // mkpath creates the folder, including any missing parents, so the save below does not fail
    // for lack of a folder.
    QDir().mkpath(RELAYPANEL_ARTIFACTS_DIR);
    // grab() renders the shown window into an image. save returns false if the file cannot be
    // written, and the expectation fails in that case.
    EXPECT_TRUE(form.grab().save(QString(RELAYPANEL_ARTIFACTS_DIR) + "/window.png"));
}

} // namespace
