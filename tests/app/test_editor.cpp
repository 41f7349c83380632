// The channel and board settings editor: choosing an item, and "Change" applying it step by
// step, with real mouse input.
#include "form_fixture.h"
#include "support/sim_process.h"

#include <QDir>
#include <QFile>

#include <functional>

namespace {

const QStringList kIcons = {"lamp_off.bmp", "lamp_on.bmp", "relay_off.bmp", "relay_on.bmp"};
constexpr int kComNumber = 12;

// A plain picture of its own colour per icon file, so each can be told apart.
QImage IconImage(const QString& file) {
    QImage image(68, 64, QImage::Format_RGB32);
    image.fill(QColor::fromHsv(static_cast<int>(kIcons.indexOf(file)) * 60, 200, 200));
    return image;
}

QImage Rgb(const QImage& image) {
    return image.convertToFormat(QImage::Format_RGB32);
}

// A point of a board panel that none of its controls covers.
constexpr QPoint kBoardFreePoint{300, 106};

class EditorTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        const QDir root(QString::fromStdString(dir.Path()));
        root.mkpath("Icons");
        for (const QString& file : kIcons)
            ASSERT_TRUE(IconImage(file).save(root.filePath("Icons/" + file), "BMP"));
        WriteSettings();
    }

public:
    // Channel 3 is a BISTABIL relay with a time of 4 and the relay icons; the boards are at
    // addresses 1 and 2.
    void WriteSettings() {
        const QDir root(QString::fromStdString(dir.Path()));
        QFile settings(root.filePath("relaypanel.ini"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly | QIODevice::Truncate));
        settings.write("[Settings]\r\n"
                       "outName3=Pump\r\n"
                       "ImgOnName3=relay_on.bmp\r\n"
                       "ImgOffName3=relay_off.bmp\r\n"
                       "outMode3=1\r\n"
                       "outTime3=4\r\n"
                       "ID0=1\r\n"
                       "ID1=2\r\n"
                       "devName0=Boiler room\r\n"
                       "devName1=Garden\r\n");
    }

    QString IconPath(const QString& file) const {
        return QString::fromStdString(dir.Path()) + "/Icons/" + file;
    }
};

// What an apply can have changed on a channel. Its on and off icons are what its picture shows
// when the relay is read as on and as off.
struct ChannelData {
    QString name;
    int mode;
    QString letter;
    int time;
    QString onPath;
    QString offPath;
    QImage on;
    QImage off;
    QImage picture;
};

// The channel's data as the window and its controller hold them, with the icons as seen.
ChannelData DataOf(TForm1& form, int n, const QImage& on, const QImage& off) {
    const Channel& channel = form.Controller().ChannelAt(n);
    return {Find<TLabel>(form, "OutLabel", n)->Caption(),
            channel.mode,
            Find<TLabel>(form, "ModeLabel", n)->Caption(),
            channel.pulseSeconds,
            "Icons/" + channel.onIcon,
            "Icons/" + channel.offIcon,
            on,
            off,
            Rgb(Find<TImage>(form, "OutImage", n)->Picture())};
}

void ExpectData(const ChannelData& actual, const ChannelData& expected) {
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.letter, expected.letter);
    EXPECT_EQ(actual.time, expected.time);
    EXPECT_EQ(actual.onPath, expected.onPath);
    EXPECT_EQ(actual.offPath, expected.offPath);
    EXPECT_TRUE(actual.on == expected.on) << "on icon";
    EXPECT_TRUE(actual.off == expected.off) << "off icon";
    EXPECT_TRUE(actual.picture == expected.picture) << "picture";
}

// Everything the editor could touch, to show that an apply touched nothing.
struct Snapshot {
    std::vector<QString> texts;
    std::vector<int> numbers;
    std::vector<QImage> pictures;
    bool operator==(const Snapshot&) const = default;
};

Snapshot Take(TForm1& form) {
    Snapshot s;
    for (int b = 0; b < kBoards; ++b)
        s.texts.push_back(Find<TGroupBox>(form, "BoardBox", b)->Caption());
    for (int n = 0; n < kChannels; ++n) {
        const Channel& channel = form.Controller().ChannelAt(n);
        s.texts.insert(s.texts.end(), {Find<TLabel>(form, "OutLabel", n)->Caption(),
                                       Find<TLabel>(form, "ModeLabel", n)->Caption(), channel.name,
                                       channel.onIcon, channel.offIcon});
        s.numbers.insert(s.numbers.end(), {channel.mode, channel.pulseSeconds, channel.OutState});
        s.pictures.push_back(Rgb(Find<TImage>(form, "OutImage", n)->Picture()));
    }
    return s;
}

} // namespace

TEST_F(EditorTest, ChangeWithNothingSelectedOnlyShowsItsFaces) {
    TForm1& form = Form();
    TImage* change = Find<TImage>(form, "ChangeButtonImage");
    TLabel* caption = Find<TLabel>(form, "ChangeLabel");
    const Snapshot before = Take(form);
    const QImage upFace = Rgb(change->Picture());
    Press(caption);
    EXPECT_EQ(caption->pos(), QPoint(61, 245));
    EXPECT_NE(Rgb(change->Picture()), upFace);
    Release(caption);
    EXPECT_EQ(caption->pos(), QPoint(60, 244));
    EXPECT_EQ(Rgb(change->Picture()), upFace);
    // Nothing was chosen: the editor still shows what the window was built with.
    EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "Edit3");
    EXPECT_TRUE(Take(form) == before);
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(EditorTest, ABoardPanelIsRenamed) {
    TForm1& form = Form();
    TEdit* name = Find<TEdit>(form, "Edit3");
    const std::initializer_list<TControl*> channelFields = {
        Find<TRadioGroup>(form, "RadioGroup1"), Find<TEdit>(form, "Edit2"),
        Find<TComboBox>(form, "ComboBox6"), Find<TComboBox>(form, "ComboBox3")};
    // Show a channel first: its values stay in the fields once the board is chosen.
    Click(Find(form, "OutLabel", 3));
    ASSERT_EQ(name->Text(), "Pump");
    const Snapshot before = Take(form);
    Click(Find(form, "BoardBox", 1), Qt::LeftButton, kBoardFreePoint);
    EXPECT_EQ(name->Text(), "Garden");
    for (TControl* field : channelFields)
        EXPECT_FALSE(field->Enabled());
    EXPECT_TRUE(name->isEnabled());
    EXPECT_EQ(Find<TEdit>(form, "Edit2")->Text(), "4");
    EXPECT_EQ(Find<TComboBox>(form, "ComboBox6")->Text(), "relay_on.bmp");

    name->SetText("Greenhouse");
    Click(Find(form, "ChangeButtonImage"));
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 1)->Caption(), "Greenhouse");
    EXPECT_EQ(form.Controller().BoardAt(1).caption, "Greenhouse");
    Snapshot expected = before;
    expected.texts[1] = "Greenhouse";
    EXPECT_TRUE(Take(form) == expected);
    // The selection stays: a second apply writes to the same board.
    name->SetText("Orchard");
    Click(Find(form, "ChangeLabel"));
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 1)->Caption(), "Orchard");
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 0)->Caption(), "Boiler room");

    // Choosing a channel again makes its fields usable.
    Click(Find(form, "OutLabel", 3));
    for (TControl* field : channelFields)
        EXPECT_TRUE(field->Enabled());
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(EditorTest, AnInputIsRenamedAndItsOutputKeepsItsSettings) {
    TForm1& form = Form();
    TEdit* name = Find<TEdit>(form, "Edit3");
    TLabel* input = Find<TLabel>(form, "InLabel", 3);
    const std::initializer_list<TControl*> channelFields = {
        Find<TRadioGroup>(form, "RadioGroup1"), Find<TEdit>(form, "Edit2"),
        Find<TComboBox>(form, "ComboBox6"), Find<TComboBox>(form, "ComboBox3")};
    const Snapshot before = Take(form);
    // An input's caption chooses the input: it has only a name.
    Click(input);
    EXPECT_EQ(name->Text(), "INPUT3");
    for (TControl* field : channelFields)
        EXPECT_FALSE(field->Enabled());
    name->SetText("Door contact");
    Click(Find(form, "ChangeLabel"));
    EXPECT_EQ(input->Caption(), "Door contact");
    EXPECT_EQ(form.Controller().ChannelAt(3).inputName, "Door contact");
    // The output of the same number keeps its name, mode, time and icons.
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 3)->Caption(), "Pump");
    EXPECT_TRUE(Take(form) == before);
    EXPECT_TRUE(shownErrors.isEmpty());
}

// Against a simulated board, so channel 3's relay can be read as on and as off: the picture
// then shows the icon the window holds for that state.
TEST_F(EditorTest, ChangeAppliesAChannelStepByStep) {
    struct Case {
        const char* name;
        std::function<void(TForm1&, EditorTest&)> edit;
        // The expected channel data, from the data before the apply.
        std::function<void(ChannelData&, EditorTest&)> expect;
        QString error;
        // The apply came as far as the icons: the picture shows the off icon the window holds.
        bool iconsApplied;
    };
    auto icon = [](const QString& file) { return Rgb(IconImage(file)); };
    const std::vector<Case> cases = {
        {"every field edited",
         [](TForm1& f, EditorTest&) {
             Find<TEdit>(f, "Edit3")->SetText("Fan");
             Find<TRadioGroup>(f, "RadioGroup1")->SetItemIndex(2);
             Find<TEdit>(f, "Edit2")->SetText("-5");
             Find<TComboBox>(f, "ComboBox6")->SetText("lamp_on.bmp");
             Find<TComboBox>(f, "ComboBox3")->SetText("lamp_off.bmp");
         },
         [&icon](ChannelData& d, EditorTest&) {
             d = {"Fan",
                  2,
                  "T",
                  -5,
                  "Icons/lamp_on.bmp",
                  "Icons/lamp_off.bmp",
                  icon("lamp_on.bmp"),
                  icon("lamp_off.bmp"),
                  icon("lamp_off.bmp")};
         },
         "", false},
        {"an empty name", [](TForm1& f, EditorTest&) { Find<TEdit>(f, "Edit3")->SetText(""); },
         [](ChannelData& d, EditorTest&) { d.name = ""; }, "", false},
        {"monostable",
         [](TForm1& f, EditorTest&) { Find<TRadioGroup>(f, "RadioGroup1")->SetItemIndex(0); },
         [](ChannelData& d, EditorTest&) {
             d.mode = 0;
             d.letter = "M";
         },
         "", false},
        {"no mode chosen keeps the mode",
         [](TForm1& f, EditorTest&) { Find<TRadioGroup>(f, "RadioGroup1")->SetItemIndex(-1); },
         [](ChannelData&, EditorTest&) {}, "", false},
        {"a time with a unit",
         [](TForm1& f, EditorTest&) {
             Find<TEdit>(f, "Edit3")->SetText("Fan");
             Find<TRadioGroup>(f, "RadioGroup1")->SetItemIndex(0);
             Find<TEdit>(f, "Edit2")->SetText("12x");
             Find<TComboBox>(f, "ComboBox6")->SetText("lamp_on.bmp");
         },
         [](ChannelData& d, EditorTest&) {
             d.name = "Fan";
             d.mode = 0;
             d.letter = "M";
         },
         "'12x' is not a valid integer value", false},
        {"a time with a blank after it",
         [](TForm1& f, EditorTest&) { Find<TEdit>(f, "Edit2")->SetText("12 "); },
         [](ChannelData&, EditorTest&) {}, "'12 ' is not a valid integer value", false},
        {"the on icon is gone",
         [](TForm1& f, EditorTest& t) {
             Find<TComboBox>(f, "ComboBox6")->SetText("lamp_on.bmp");
             Find<TComboBox>(f, "ComboBox3")->SetText("lamp_off.bmp");
             QFile::remove(t.IconPath("lamp_on.bmp"));
         },
         [](ChannelData& d, EditorTest&) {
             d.onPath = "Icons/lamp_on.bmp";
             d.offPath = "Icons/lamp_off.bmp";
         },
         "Cannot open file Icons/lamp_on.bmp", true},
        {"the off icon is gone",
         [](TForm1& f, EditorTest& t) {
             Find<TComboBox>(f, "ComboBox6")->SetText("lamp_on.bmp");
             Find<TComboBox>(f, "ComboBox3")->SetText("lamp_off.bmp");
             QFile::remove(t.IconPath("lamp_off.bmp"));
         },
         [&icon](ChannelData& d, EditorTest&) {
             d.onPath = "Icons/lamp_on.bmp";
             d.offPath = "Icons/lamp_off.bmp";
             d.on = icon("lamp_on.bmp");
         },
         "Cannot open file Icons/lamp_off.bmp", true},
        {"the off icon is no bitmap",
         [](TForm1& f, EditorTest& t) {
             Find<TComboBox>(f, "ComboBox3")->SetText("lamp_off.bmp");
             QFile file(t.IconPath("lamp_off.bmp"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("not a picture");
         },
         [](ChannelData& d, EditorTest&) { d.offPath = "Icons/lamp_off.bmp"; },
         "Bitmap image is not valid", true},
    };
    const QString root = QString::fromStdString(dir.Path());
    const std::string ports = dir.Path() + "/ports";
    QDir().mkpath(QString::fromStdString(ports));
    SimProcess sim({"--no-tcp", "--ports", ports, "--com", std::to_string(kComNumber)});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the icons and the settings as written: an apply is saved as
        // it is made.
        for (const QString& file : kIcons)
            ASSERT_TRUE(IconImage(file).save(root + "/Icons/" + file, "BMP"));
        WriteSettings();
        shownErrors.clear();
        auto form = std::make_unique<TForm1>(Environment());
        TImage* picture = Find<TImage>(*form, "OutImage", 3);
        TLabel* change = Find<TLabel>(*form, "ChangeLabel");
        // Before any read the window shows the off icon.
        const QImage offBefore = Rgb(picture->Picture());
        ASSERT_TRUE(offBefore == icon("relay_off.bmp"));
        // The relay is on: the connect reads it, and the picture shows the on icon. The apply
        // shows the off icon but leaves the state.
        ASSERT_TRUE(sim.Ok("coils 1 08"));
        Find<TComboBox>(*form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
        Find<TCheckBox>(*form, "CheckBoxConnect")->SetChecked(true);
        ASSERT_EQ(form->Controller().State(), LinkState::Up);
        ASSERT_TRUE(WaitIdle(*form));
        ASSERT_EQ(form->Controller().ChannelAt(3).OutState, 1);
        const QImage onBefore = Rgb(picture->Picture());
        ASSERT_TRUE(onBefore == icon("relay_on.bmp"));

        Click(Find(*form, "OutLabel", 3));
        ASSERT_EQ(Find<TEdit>(*form, "Edit3")->Text(), "Pump");
        ChannelData expected = DataOf(*form, 3, onBefore, offBefore);
        ASSERT_EQ(expected.offPath, "Icons/relay_off.bmp");
        ASSERT_TRUE(expected.picture == icon("relay_on.bmp"));
        c.edit(*form, *this);
        c.expect(expected, *this);
        if (c.error.isEmpty() || c.iconsApplied)
            expected.picture = expected.off;
        Press(change);
        EXPECT_EQ(shownErrors, c.error.isEmpty() ? QStringList{} : QStringList{c.error});
        // A failed apply releases the face at once.
        EXPECT_EQ(change->pos(), c.error.isEmpty() ? QPoint(61, 245) : QPoint(60, 244));
        Release(change);
        EXPECT_EQ(change->pos(), QPoint(60, 244));
        EXPECT_EQ(form->Controller().ChannelAt(3).OutState, 1);
        const QImage after = Rgb(picture->Picture());

        // The icons the window now holds, as a read of the relay shows them: on, then off.
        TImage* readRelays = Find<TImage>(*form, "ReadRelaysImage", 0);
        Press(readRelays);
        ASSERT_TRUE(WaitIdle(*form));
        const QImage onAfter = Rgb(picture->Picture());
        ASSERT_TRUE(sim.Ok("coils 1 00"));
        Press(readRelays);
        ASSERT_TRUE(WaitIdle(*form));
        const QImage offAfter = Rgb(picture->Picture());
        ChannelData actual = DataOf(*form, 3, onAfter, offAfter);
        actual.picture = after;
        ExpectData(actual, expected);

        // The channel stays chosen: the next apply goes to it again.
        Find<TEdit>(*form, "Edit3")->SetText("Again");
        Click(change);
        EXPECT_EQ(form->Controller().ChannelAt(3).name, "Again");
        form.reset();
    }
}

// A name a script would read as a channel's number is kept, and the status line says so.
TEST_F(EditorTest, ANameThatReadsAsAChannelNumberIsKeptWithANote) {
    struct Case {
        const char* name;
        QString typed;
        bool noted;
    };
    const std::vector<Case> cases = {
        {"a number", "5", true},
        {"BOARD:COIL", "2:1", true},
        {"a name", "Pump 5", false},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Click(Find(form, "OutLabel", 3));
        Find<TEdit>(form, "Edit3")->SetText(c.typed);
        Click(Find<TLabel>(form, "ChangeLabel"));
        EXPECT_EQ(form.Controller().ChannelAt(3).name, c.typed);
        EXPECT_EQ(form.StatusFailureText().contains(
                      QStringLiteral("the name '%1' reads as a channel number: scripts refuse it "
                                     "as ambiguous and reach this channel as 3 or 1:3")
                          .arg(c.typed)),
                  c.noted)
            << form.StatusFailureText().toStdString();
    }
    EXPECT_TRUE(shownErrors.isEmpty());
}
