// The window as built: controls, board panels, defaults, and event dispatch.
#include "form_fixture.h"

#include "vcl/exceptions.h"

#include <QDir>
#include <QTest>

namespace {

struct ControlCase {
    const char* name;
    QWidget* (*get)(TForm1&);
    QWidget* (*parent)(TForm1&);
    QRect geometry;
    QString caption;
};

#define CONTROL(member) [](TForm1& f) -> QWidget* { return f.member; }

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
    return {};
}

TEST_F(FormTest, StaticControlsStandWhereTheFormPutsThem) {
    const QWidget* (*window)(TForm1&) = nullptr;
    (void)window;
    const std::vector<ControlCase> cases = {
        {"GroupBox5", CONTROL(GroupBox5), CONTROL(GroupBox5->parentWidget()), {8, 8, 161, 185}, "Connection"},
        {"ComboBoxPort", CONTROL(ComboBoxPort), CONTROL(GroupBox5), {8, 24, 145, 21}, "LAN"},
        {"HostIP", CONTROL(HostIP), CONTROL(GroupBox5), {9, 72, 104, 21}, "127.0.0.1"},
        {"ComboBoxSpeed", CONTROL(ComboBoxSpeed), CONTROL(GroupBox5), {8, 72, 105, 21}, "115200"},
        {"EditPort", CONTROL(EditPort), CONTROL(GroupBox5), {8, 120, 105, 19}, "8090"},
        {"CheckBoxConnect", CONTROL(CheckBoxConnect), CONTROL(GroupBox5), {8, 160, 65, 17}, "connect"},
        {"GroupBox1", CONTROL(GroupBox1), CONTROL(GroupBox1->parentWidget()), {8, 200, 161, 280}, "Chanel settings"},
        {"ChangeButtonImage", CONTROL(ChangeButtonImage), CONTROL(GroupBox1), {33, 232, 96, 33}, ""},
        {"Edit3", CONTROL(Edit3), CONTROL(GroupBox1), {8, 20, 145, 21}, "Edit3"},
        {"RadioGroup1", CONTROL(RadioGroup1), CONTROL(GroupBox1), {8, 49, 145, 80}, "Mode"},
        {"GroupBox6", CONTROL(GroupBox6), CONTROL(GroupBox1), {7, 185, 146, 40}, "Off icon "},
        {"ComboBox3", CONTROL(ComboBox3), CONTROL(GroupBox6), {3, 15, 134, 21}, ""},
        {"GroupBox7", CONTROL(GroupBox7), CONTROL(GroupBox1), {8, 137, 145, 40}, "On icon "},
        {"ComboBox6", CONTROL(ComboBox6), CONTROL(GroupBox7), {4, 15, 133, 21}, ""},
        {"Edit2", CONTROL(Edit2), CONTROL(GroupBox1), {72, 103, 73, 21}, "5"},
        {"GroupBox2", CONTROL(GroupBox2), CONTROL(GroupBox2->parentWidget()), {8, 488, 161, 201}, "Device settings"},
        {"Image4", CONTROL(Image4), CONTROL(GroupBox2), {9, 24, 96, 33}, ""},
        {"Image5", CONTROL(Image5), CONTROL(GroupBox2), {9, 64, 96, 33}, ""},
        {"Image6", CONTROL(Image6), CONTROL(GroupBox2), {9, 104, 96, 33}, ""},
        {"Edit1", CONTROL(Edit1), CONTROL(GroupBox2), {112, 68, 41, 21}, "0"},
        {"ComboBoxSetSpeed", CONTROL(ComboBoxSetSpeed), CONTROL(GroupBox2), {24, 152, 73, 21}, "9600"},
        {"Panel1", CONTROL(Panel1), CONTROL(Panel1->parentWidget()), {184, 472, 345, 201}, ""},
        {"GroupBox3", CONTROL(GroupBox3), CONTROL(Panel1), {16, 16, 313, 169}, "Temperature"},
        {"Button1", CONTROL(Button1), CONTROL(GroupBox3), {192, 16, 113, 33}, "Read Temp"},
        {"ComboBox1", CONTROL(ComboBox1), CONTROL(GroupBox3), {264, 64, 41, 21}, "1"},
        {"Image7", CONTROL(Image7), CONTROL(Image7->parentWidget()), {744, 24, 49, 41}, ""},
    };
    TForm1& form = Form();
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget* w = c.get(form);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->parentWidget(), c.parent(form));
        EXPECT_EQ(w->geometry(), c.geometry);
        EXPECT_EQ(CaptionOf(w), c.caption);
    }
    EXPECT_EQ(form.GroupBox5->parentWidget(), &form);
    EXPECT_EQ(form.windowTitle(), "Modbus Kavel ver. 1.1. ");
}

TEST_F(FormTest, LabelsCarryTheirCaptionsAtTheirPlaces) {
    TForm1& form = Form();
    const std::vector<std::tuple<TLabel*, QPoint, QString>> labels = {
        {form.Label1, {8, 56}, "IP address"},  {form.Label3, {8, 104}, "Port"},
        {form.ChangeLabel, {60, 244}, "Change"}, {form.Label4, {28, 36}, "Read Adrress"},
        {form.Label5, {28, 76}, "Set Adrress"}, {form.Label6, {28, 116}, "Set speed"},
        {form.Label9, {232, 66}, "ID"},         {form.Label10, {8, 148}, "STATUS"},
        {form.Label8, {8, 88}, "Text="},        {form.Label7, {8, 32}, "Tint="},
    };
    for (const auto& [label, pos, caption] : labels) {
        SCOPED_TRACE(caption.toStdString());
        EXPECT_EQ(label->pos(), pos);
        EXPECT_EQ(label->Caption(), caption);
    }
}

TEST_F(FormTest, ListsHoldTheirItems) {
    TForm1& form = Form();
    const QStringList speeds = {"2400", "4800", "9600", "19200", "38400", "57600", "115200"};
    for (TComboBox* combo : {form.ComboBoxSpeed, form.ComboBoxSetSpeed}) {
        ASSERT_EQ(combo->ItemCount(), speeds.size());
        for (int i = 0; i < combo->ItemCount(); ++i)
            EXPECT_EQ(combo->Item(i), speeds[i]);
    }
    EXPECT_EQ(form.ComboBoxSetSpeed->ItemIndex(), 2);
    ASSERT_EQ(form.ComboBox1->ItemCount(), 63);
    EXPECT_EQ(form.ComboBox1->Item(0), "1");
    EXPECT_EQ(form.ComboBox1->Item(61), "62");
    EXPECT_EQ(form.ComboBox1->Item(62), "");
    EXPECT_EQ(form.ComboBoxPort->ItemCount(), 1);
    EXPECT_EQ(form.RadioGroup1->ItemIndex(), 1);
    EXPECT_FALSE(form.ComboBoxSpeed->Visible());
    EXPECT_TRUE(form.HostIP->Visible());
    EXPECT_FALSE(form.CheckBoxConnect->Checked());
}

TEST_F(FormTest, BoardPanelsAreBuiltWithTheirTags) {
    TForm1& form = Form();
    for (int b = 0; b < kBoards; ++b) {
        SCOPED_TRACE(b);
        TGroupBox* box = form.BoardBox[b];
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->geometry(), QRect(180, 10 + 220 * b, 737, 214));
        EXPECT_EQ(box->Caption(), QString("OUTPUTS %1").arg(b));
        for (TControl* c : std::initializer_list<TControl*>{
                 box, form.AddressCombo[b], form.ReadRelaysImage[b], form.ReadRelaysLabel[b],
                 form.ReadInputsImage[b], form.ReadInputsLabel[b], form.AllOnImage[b],
                 form.AllOnLabel[b], form.AllOffImage[b], form.AllOffLabel[b]})
            EXPECT_EQ(c->Tag, b);
        EXPECT_EQ(form.AddressCombo[b]->geometry(), QRect(688, 40, 40, 20));
        EXPECT_EQ(form.AddressCombo[b]->ItemCount(), 16);
        EXPECT_EQ(form.AddressCombo[b]->ItemIndex(), -1);
        EXPECT_EQ(form.ReadRelaysImage[b]->geometry(), QRect(580, 35, 104, 68));
        EXPECT_EQ(form.ReadInputsImage[b]->geometry(), QRect(580, 135, 104, 68));
        EXPECT_EQ(form.AllOnImage[b]->geometry(), QRect(580, 75, 104, 68));
        EXPECT_EQ(form.AllOffImage[b]->geometry(), QRect(634, 75, 104, 68));
        EXPECT_EQ(form.ReadRelaysLabel[b]->Caption(), "Read Relays State");
        EXPECT_EQ(form.ReadInputsLabel[b]->Caption(), "Read Inputs State");
        EXPECT_EQ(form.AllOnLabel[b]->Caption(), "ALL ON");
        EXPECT_EQ(form.AllOffLabel[b]->Caption(), "ALL OFF");
        for (int j = 0; j < kChannelsPerBoard; ++j) {
            const int c = 8 * b + j;
            SCOPED_TRACE(c);
            EXPECT_EQ(form.OutImage[c]->parentWidget(), box);
            EXPECT_EQ(form.OutImage[c]->geometry(), QRect(16 + 68 * j, 35, 68, 64));
            EXPECT_EQ(form.InImage[c]->geometry(), QRect(16 + 68 * j, 135, 68, 64));
            EXPECT_EQ(form.OutLabel[c]->pos(), QPoint(24 + 68 * j, 16));
            EXPECT_EQ(form.ModeLabel[c]->pos(), QPoint(18 + 68 * j, 36));
            EXPECT_EQ(form.InLabel[c]->pos(), QPoint(24 + 68 * j, 116));
            for (TControl* ctl : std::initializer_list<TControl*>{
                     form.OutImage[c], form.InImage[c], form.OutLabel[c], form.ModeLabel[c],
                     form.InLabel[c]})
                EXPECT_EQ(ctl->Tag, c);
        }
    }
    // The second board's first channel, by name and place.
    EXPECT_EQ(form.BoardBox[1]->Top(), 230);
    EXPECT_EQ(form.OutImage[8]->Left(), 16);
    EXPECT_EQ(form.OutImage[8]->Top(), 35);
    EXPECT_EQ(form.OutLabel[8]->Caption(), "OUT8");
    // The last output of a board ends where the board's buttons are yet to begin.
    EXPECT_EQ(form.OutImage[7]->geometry().right() + 1, 560);
    for (int b = kBoards; b < kBoardSlots; ++b)
        EXPECT_EQ(form.BoardBox[b], nullptr);
    for (int b = kBoards; b < kBoardButtonSlots; ++b)
        EXPECT_EQ(form.AllOnImage[b], nullptr);
    for (int c = kChannels; c < kChannelSlots; ++c) {
        EXPECT_EQ(form.OutImage[c], nullptr);
        EXPECT_EQ(form.InLabel[c], nullptr);
    }
}

TEST_F(FormTest, DefaultsWithoutSettingsFile) {
    TForm1& form = Form();
    EXPECT_EQ(form.SelectedItem, -1);
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(form.OutLabel[c]->Caption(), QString("OUT%1").arg(c));
        EXPECT_EQ(form.InLabel[c]->Caption(), QString("INPUT%1").arg(c));
        EXPECT_EQ(form.ModeLabel[c]->Caption(), "M");
        EXPECT_FALSE(form.OutImage[c]->HasPicture());
        EXPECT_EQ(form.InImage[c]->Picture(), form.Image2->Picture());
        EXPECT_TRUE(form.OnBitmap[c].Empty());
        EXPECT_TRUE(form.OffBitmap[c].Empty());
    }
    for (int c = 0; c < kChannelSlots; ++c) {
        EXPECT_EQ(form.OutMode[c], 0);
        EXPECT_EQ(form.OutTime[c], 0);
        EXPECT_EQ(form.OutState[c], 0);
    }
    EXPECT_FALSE(form.COMPort.IsOpen());
}

TEST_F(FormTest, FormPicturesAreBuiltIn) {
    TForm1& form = Form();
    EXPECT_EQ(form.ButtonUpBitmap->Width(), 96);
    EXPECT_EQ(form.ButtonUpBitmap->Height(), 36);
    EXPECT_EQ(form.ButtonDownBitmap->Width(), 96);
    EXPECT_NE(form.ButtonUpBitmap->Image(), form.ButtonDownBitmap->Image());
    EXPECT_EQ(form.Image2->Picture().size(), QSize(68, 64));
    EXPECT_EQ(form.Image3->Picture().size(), QSize(68, 64));
    EXPECT_EQ(form.Image7->Picture().size(), QSize(42, 36));
    EXPECT_NE(form.Image2->Picture(), form.Image3->Picture());
}

TEST_F(FormTest, ExceptionInHandlerIsShownAndTheProgramGoesOn) {
    TForm1& form = Form();
    form.show();
    int calls = 0;
    form.OutLabel[3]->OnClick = [&](TControl*) {
        ++calls;
        throw EConvertError("'x' is not a valid integer value");
    };
    Click(form.OutLabel[3]);
    Click(form.OutLabel[3]);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(shownErrors, QStringList({"'x' is not a valid integer value",
                                        "'x' is not a valid integer value"}));
}

TEST_F(FormTest, MouseDownOnCaptionReachesHandlerWithItsTag) {
    TForm1& form = Form();
    form.show();
    // Every caption over a board button is bound to its picture's handler.
    for (int b = 0; b < kBoards; ++b) {
        EXPECT_TRUE(form.ReadRelaysLabel[b]->OnMouseDown);
        EXPECT_TRUE(form.ReadInputsLabel[b]->OnMouseDown);
        EXPECT_TRUE(form.AllOnLabel[b]->OnMouseDown);
        EXPECT_TRUE(form.AllOffLabel[b]->OnMouseDown);
        EXPECT_FALSE(form.ReadRelaysLabel[b]->OnMouseUp);
        EXPECT_FALSE(form.AllOffImage[b]->OnMouseUp);
    }
    // Wrap the caption's handler to see what reaches it.
    TMouseEvent bound = form.ReadRelaysLabel[1]->OnMouseDown;
    int seenTag = -1;
    TMouseButton seenButton = TMouseButton::mbLeft;
    form.ReadRelaysLabel[1]->OnMouseDown = [&](TControl* s, TMouseButton b, TShiftState sh, int x,
                                                int y) {
        seenTag = s->Tag;
        seenButton = b;
        bound(s, b, sh, x, y);
    };
    Press(form.ReadRelaysLabel[1], Qt::RightButton);
    Release(form.ReadRelaysLabel[1], Qt::RightButton);
    EXPECT_EQ(seenTag, 1);
    EXPECT_EQ(seenButton, TMouseButton::mbRight);
}

TEST_F(FormTest, WindowPictureIsWrittenForAnyoneToLookAt) {
    TForm1& form = Form();
    form.show();
    QDir().mkpath(RELAYPANEL_ARTIFACTS_DIR);
    EXPECT_TRUE(form.grab().save(QString(RELAYPANEL_ARTIFACTS_DIR) + "/window.png"));
}

} // namespace
