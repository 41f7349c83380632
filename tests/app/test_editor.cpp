// The channel and board settings editor: choosing an item, and "Change" applying it step by
// step, with real mouse input.
#include "form_fixture.h"

#include <QDir>
#include <QFile>

#include <functional>

namespace {

const QStringList kIcons = {"lamp_off.bmp", "lamp_on.bmp", "relay_off.bmp", "relay_on.bmp"};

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
        // Channel 3 is a BISTABIL relay with a time of 4 and the relay icons.
        QFile settings(root.filePath("relaypanel.ini"));
        ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
        settings.write("[Settings]\r\n"
                       "outName3=Pump\r\n"
                       "ImgOnName3=relay_on.bmp\r\n"
                       "ImgOffName3=relay_off.bmp\r\n"
                       "outMode3=1\r\n"
                       "outTime3=4\r\n"
                       "devName0=Boiler room\r\n"
                       "devName1=Garden\r\n");
    }

public:
    QString IconPath(const QString& file) const {
        return QString::fromStdString(dir.Path()) + "/Icons/" + file;
    }
};

// What an apply can have changed on a channel.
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

ChannelData DataOf(TForm1& form, int n) {
    return {form.OutLabel[n]->Caption(),
            form.OutMode[n],
            form.ModeLabel[n]->Caption(),
            form.OutTime[n],
            form.ImgOnPath[n],
            form.ImgOffPath[n],
            Rgb(form.OnBitmap[n].Image()),
            Rgb(form.OffBitmap[n].Image()),
            Rgb(form.OutImage[n]->Picture())};
}

void ExpectData(const ChannelData& actual, const ChannelData& expected) {
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.letter, expected.letter);
    EXPECT_EQ(actual.time, expected.time);
    EXPECT_EQ(actual.onPath, expected.onPath);
    EXPECT_EQ(actual.offPath, expected.offPath);
    EXPECT_TRUE(actual.on == expected.on) << "on bitmap";
    EXPECT_TRUE(actual.off == expected.off) << "off bitmap";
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
        s.texts.push_back(form.BoardBox[b]->Caption());
    for (int n = 0; n < kChannels; ++n) {
        s.texts.insert(s.texts.end(), {form.OutLabel[n]->Caption(), form.ModeLabel[n]->Caption(),
                                       form.ImgOnPath[n], form.ImgOffPath[n]});
        s.numbers.insert(s.numbers.end(), {form.OutMode[n], form.OutTime[n], form.OutState[n]});
        s.pictures.insert(s.pictures.end(),
                          {Rgb(form.OutImage[n]->Picture()), Rgb(form.OnBitmap[n].Image()),
                           Rgb(form.OffBitmap[n].Image())});
    }
    return s;
}

} // namespace

TEST_F(EditorTest, ChangeWithNothingSelectedOnlyShowsItsFaces) {
    TForm1& form = Form();
    const Snapshot before = Take(form);
    const QImage upFace = Rgb(form.ChangeButtonImage->Picture());
    Press(form.ChangeLabel);
    EXPECT_EQ(form.ChangeLabel->pos(), QPoint(61, 245));
    EXPECT_NE(Rgb(form.ChangeButtonImage->Picture()), upFace);
    Release(form.ChangeLabel);
    EXPECT_EQ(form.ChangeLabel->pos(), QPoint(60, 244));
    EXPECT_EQ(Rgb(form.ChangeButtonImage->Picture()), upFace);
    EXPECT_EQ(form.SelectedItem, -1);
    EXPECT_TRUE(Take(form) == before);
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(EditorTest, ABoardPanelIsRenamed) {
    TForm1& form = Form();
    // Show a channel first: its values stay in the fields once the board is chosen.
    Click(form.OutLabel[3]);
    ASSERT_EQ(form.SelectedItem, 3);
    const Snapshot before = Take(form);
    Click(form.BoardBox[1], Qt::LeftButton, kBoardFreePoint);
    EXPECT_EQ(form.SelectedItem, 33);
    EXPECT_EQ(form.Edit3->Text(), "Garden");
    for (TControl* field : std::initializer_list<TControl*>{form.RadioGroup1, form.Edit2,
                                                            form.ComboBox6, form.ComboBox3})
        EXPECT_FALSE(field->Enabled());
    EXPECT_TRUE(form.Edit3->isEnabled());
    EXPECT_EQ(form.Edit2->Text(), "4");
    EXPECT_EQ(form.ComboBox6->Text(), "relay_on.bmp");

    form.Edit3->SetText("Greenhouse");
    Click(form.ChangeButtonImage);
    EXPECT_EQ(form.BoardBox[1]->Caption(), "Greenhouse");
    Snapshot expected = before;
    expected.texts[1] = "Greenhouse";
    EXPECT_TRUE(Take(form) == expected);
    // The selection stays: a second apply writes to the same board.
    form.Edit3->SetText("Orchard");
    Click(form.ChangeLabel);
    EXPECT_EQ(form.BoardBox[1]->Caption(), "Orchard");
    EXPECT_EQ(form.BoardBox[0]->Caption(), "Boiler room");

    // Choosing a channel again makes its fields usable.
    Click(form.InLabel[3]);
    for (TControl* field : std::initializer_list<TControl*>{form.RadioGroup1, form.Edit2,
                                                            form.ComboBox6, form.ComboBox3})
        EXPECT_TRUE(field->Enabled());
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(EditorTest, ChangeAppliesAChannelStepByStep) {
    struct Case {
        const char* name;
        bool viaInputCaption;
        std::function<void(TForm1&, EditorTest&)> edit;
        // The expected channel data, from the data before the apply.
        std::function<void(ChannelData&, EditorTest&)> expect;
        QString error;
    };
    auto icon = [](const QString& file) { return Rgb(IconImage(file)); };
    const std::vector<Case> cases = {
        {"the input caption as the name", true, [](TForm1&, EditorTest&) {},
         [](ChannelData& d, EditorTest&) { d.name = "INPUT3"; }, ""},
        {"every field edited", false,
         [](TForm1& f, EditorTest&) {
             f.Edit3->SetText("Fan");
             f.RadioGroup1->SetItemIndex(2);
             f.Edit2->SetText("-5");
             f.ComboBox6->SetText("lamp_on.bmp");
             f.ComboBox3->SetText("lamp_off.bmp");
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
         ""},
        {"an empty name", false, [](TForm1& f, EditorTest&) { f.Edit3->SetText(""); },
         [](ChannelData& d, EditorTest&) { d.name = ""; }, ""},
        {"monostable", false, [](TForm1& f, EditorTest&) { f.RadioGroup1->SetItemIndex(0); },
         [](ChannelData& d, EditorTest&) {
             d.mode = 0;
             d.letter = "M";
         },
         ""},
        {"no mode chosen keeps the letter", false,
         [](TForm1& f, EditorTest&) { f.RadioGroup1->SetItemIndex(-1); },
         [](ChannelData& d, EditorTest&) { d.mode = -1; }, ""},
        {"a time with a unit", false,
         [](TForm1& f, EditorTest&) {
             f.Edit3->SetText("Fan");
             f.RadioGroup1->SetItemIndex(0);
             f.Edit2->SetText("12x");
             f.ComboBox6->SetText("lamp_on.bmp");
         },
         [](ChannelData& d, EditorTest&) {
             d.name = "Fan";
             d.mode = 0;
             d.letter = "M";
         },
         "'12x' is not a valid integer value"},
        {"a time with a blank after it", false,
         [](TForm1& f, EditorTest&) { f.Edit2->SetText("12 "); }, [](ChannelData&, EditorTest&) {},
         "'12 ' is not a valid integer value"},
        {"the on icon is gone", false,
         [](TForm1& f, EditorTest& t) {
             f.ComboBox6->SetText("lamp_on.bmp");
             f.ComboBox3->SetText("lamp_off.bmp");
             QFile::remove(t.IconPath("lamp_on.bmp"));
         },
         [](ChannelData& d, EditorTest&) {
             d.onPath = "Icons/lamp_on.bmp";
             d.offPath = "Icons/lamp_off.bmp";
         },
         "Cannot open file Icons/lamp_on.bmp"},
        {"the off icon is gone", false,
         [](TForm1& f, EditorTest& t) {
             f.ComboBox6->SetText("lamp_on.bmp");
             f.ComboBox3->SetText("lamp_off.bmp");
             QFile::remove(t.IconPath("lamp_off.bmp"));
         },
         [&icon](ChannelData& d, EditorTest&) {
             d.onPath = "Icons/lamp_on.bmp";
             d.offPath = "Icons/lamp_off.bmp";
             d.on = icon("lamp_on.bmp");
         },
         "Cannot open file Icons/lamp_off.bmp"},
        {"the off icon is no bitmap", false,
         [](TForm1& f, EditorTest& t) {
             f.ComboBox3->SetText("lamp_off.bmp");
             QFile file(t.IconPath("lamp_off.bmp"));
             ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
             file.write("not a picture");
         },
         [](ChannelData& d, EditorTest&) { d.offPath = "Icons/lamp_off.bmp"; },
         "Bitmap image is not valid"},
    };
    const QString root = QString::fromStdString(dir.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the icons as written.
        for (const QString& file : kIcons)
            ASSERT_TRUE(IconImage(file).save(root + "/Icons/" + file, "BMP"));
        shownErrors.clear();
        auto form = std::make_unique<TForm1>(Environment());
        // The relay is on: the apply shows the off icon but leaves the state.
        form->OutState[3] = 1;
        Click(c.viaInputCaption ? form->InLabel[3] : form->OutLabel[3]);
        ASSERT_EQ(form->SelectedItem, 3);
        ASSERT_EQ(form->Edit3->Text(), c.viaInputCaption ? "INPUT3" : "Pump");
        ChannelData expected = DataOf(*form, 3);
        ASSERT_EQ(expected.offPath, "Icons/relay_off.bmp");
        ASSERT_TRUE(expected.picture == icon("relay_off.bmp"));
        // Something else is drawn first, so a redraw of the off icon shows.
        form->OutImage[3]->Canvas().Draw(0, 0, form->OnBitmap[3]);
        expected.picture = icon("relay_on.bmp");
        c.edit(*form, *this);
        c.expect(expected, *this);
        if (c.error.isEmpty())
            expected.picture = expected.off;
        Press(form->ChangeLabel);
        EXPECT_EQ(shownErrors, c.error.isEmpty() ? QStringList{} : QStringList{c.error});
        // A failed apply releases the face at once.
        EXPECT_EQ(form->ChangeLabel->pos(), c.error.isEmpty() ? QPoint(61, 245) : QPoint(60, 244));
        Release(form->ChangeLabel);
        EXPECT_EQ(form->ChangeLabel->pos(), QPoint(60, 244));
        ExpectData(DataOf(*form, 3), expected);
        EXPECT_EQ(form->OutState[3], 1);
        EXPECT_EQ(form->SelectedItem, 3);
    }
}
