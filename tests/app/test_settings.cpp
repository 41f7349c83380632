// The settings file and the address history: what a start reads, what a close writes, and
// the files that survive a failed save.
#include "form_fixture.h"
#include "link_helpers.h"
#include "support/file_bytes.h"
#include "support/file_size_limit.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

void WriteIcon(const QString& path, int width, int height, QRgb color) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(color);
    ASSERT_TRUE(image.save(path, "BMP")) << path.toStdString();
}

const QRgb kWhite = qRgb(255, 255, 255);
const QRgb kOffColor = qRgb(200, 0, 0);
const QRgb kOnColor = qRgb(0, 160, 0);

// Keys of the settings file in the order a save writes them.
QStringList KeyOrder() {
    QStringList keys;
    for (int n = 0; n < 32; ++n)
        keys << QString("outName%1").arg(n);
    for (const char* prefix : {"ID", "devName"})
        for (int b = 0; b < 2; ++b)
            keys << QString("%1%2").arg(prefix).arg(b);
    for (const char* prefix : {"ImgOffName", "ImgOnName", "outMode", "outTime", "inName"})
        for (int n = 0; n < 16; ++n)
            keys << QString("%1%2").arg(prefix).arg(n);
    keys << "pollPeriod";
    return keys;
}

// A settings file in which every key is present and every icon loads; a test changes the
// keys it is about (std::nullopt removes a key).
using Changes = std::map<QString, std::optional<QString>>;

QString CompleteValue(const QString& key) {
    auto index = [&key](const char* prefix) { return key.mid(int(strlen(prefix))).toInt(); };
    if (key.startsWith("outName"))
        return index("outName") < 16 ? QString("Name %1").arg(index("outName")) : QString();
    if (key.startsWith("ID"))
        return index("ID") == 0 ? "3" : "7";
    if (key.startsWith("devName"))
        return index("devName") == 0 ? "Board A" : "Board B";
    if (key.startsWith("ImgOffName"))
        return "off.bmp";
    if (key.startsWith("ImgOnName"))
        return "on.bmp";
    if (key.startsWith("outMode"))
        return QString::number(index("outMode") % 3);
    return QString::number(index("outTime") + 1); // outTime
}

QByteArray SettingsText(const Changes& changes = {}) {
    QByteArray text = "[Settings]\r\n";
    for (const QString& key : KeyOrder()) {
        std::optional<QString> value = CompleteValue(key);
        if (auto it = changes.find(key); it != changes.end())
            value = it->second;
        if (value)
            text += (key + "=" + *value + "\r\n").toUtf8();
    }
    return text;
}

// The keys of one section of a saved file, in file order, with their values.
std::vector<std::pair<QString, QString>> SavedKeys(const QByteArray& bytes,
                                                   const QString& section = "Settings") {
    std::vector<std::pair<QString, QString>> keys;
    bool inSection = false;
    for (const QByteArray& line : bytes.split('\n')) {
        const QString text = QString::fromUtf8(line).trimmed();
        if (text.startsWith('[')) {
            inSection = text == "[" + section + "]";
            continue;
        }
        const qsizetype equals = text.indexOf('=');
        if (inSection && equals > 0)
            keys.emplace_back(text.left(equals), text.mid(equals + 1));
    }
    return keys;
}

class SettingsTest : public FormTest {
protected:
    QString Root() const { return Q(dir.Path()); }
    QString SettingsPath() const { return Environment().settingsPath; }
    QString IconPath(const QString& name) const { return Root() + "/Icons/" + name; }

    void WriteStandardIcons() {
        WriteIcon(IconPath("off.bmp"), 68, 64, kOffColor);
        WriteIcon(IconPath("on.bmp"), 68, 64, kOnColor);
    }
    // A window of its own, for tests that start the program more than once.
    std::unique_ptr<TForm1> Start() { return std::make_unique<TForm1>(Environment()); }

    std::unique_ptr<TForm1> StartWith(const Changes& changes) {
        WriteBytes(SettingsPath(), SettingsText(changes));
        return Start();
    }
};

void ExpectChannelLoaded(TForm1& form, int n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", n)->Caption(), QString("Name %1").arg(n));
    EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(n).offIcon), "Icons/off.bmp");
    EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(n).onIcon), "Icons/on.bmp");
    // The off icon is what the picture shows; the on icon is the file the channel names.
    EXPECT_FALSE(LoadedIcon(form, form.Controller().ChannelAt(n).onIcon).Empty());
    ASSERT_TRUE(Find<TImage>(form, "OutImage", n)->HasPicture());
    EXPECT_EQ(Find<TImage>(form, "OutImage", n)->Picture().pixel(34, 32), kOffColor);
    EXPECT_EQ(form.Controller().ChannelAt(n).mode, n % 3);
    EXPECT_EQ(Find<TLabel>(form, "ModeLabel", n)->Caption(), QString("MBT").mid(n % 3, 1));
    EXPECT_EQ(form.Controller().ChannelAt(n).pulseSeconds, n + 1);
}

void ExpectBoardsLoaded(TForm1& form) {
    EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 0)->ItemIndex(), 3);
    EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 1)->ItemIndex(), 7);
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 0)->Caption(), "Board A");
    EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", 1)->Caption(), "Board B");
}

TEST_F(SettingsTest, CompleteFileLoadsEverySetting) {
    WriteStandardIcons();
    auto form = StartWith({});
    for (int n = 0; n < 16; ++n)
        ExpectChannelLoaded(*form, n);
    ExpectBoardsLoaded(*form);
}

TEST_F(SettingsTest, EveryKeySurvivesACloseAndTheNextStart) {
    WriteIcon(IconPath("a.bmp"), 68, 64, kOffColor);
    WriteIcon(IconPath("b b.bmp"), 68, 64, kOnColor);
    {
        auto form = Start();
        for (int n = 0; n < 16; ++n) {
            PanelController& panel = form->Controller();
            panel.SetChannelName(n,
                                 n == 5 ? QString::fromUtf8("Pumpe Süd") : QString("L%1").arg(n));
            panel.SetChannelIcons(n, n % 2 ? "b b.bmp" : "a.bmp", n % 2 ? "a.bmp" : "b b.bmp");
            panel.SetChannelMode(n, n % 4 == 3 ? -2 : n % 3);
            panel.SetChannelTime(n, 100 * n - 7);
        }
        Find<TComboBox>(*form, "AddressCombo", 0)->SetItemIndex(15);
        Find<TComboBox>(*form, "AddressCombo", 1)->SetItemIndex(2);
        form->Controller().SetBoardCaption(0, "Boiler room");
        form->Controller().SetBoardCaption(1, QString::fromUtf8("Garáž"));
        EXPECT_TRUE(form->close());
    }
    EXPECT_TRUE(shownErrors.isEmpty());

    auto again = Start();
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Find<TLabel>(*again, "OutLabel", n)->Caption(),
                  n == 5 ? QString::fromUtf8("Pumpe Süd") : QString("L%1").arg(n));
        EXPECT_EQ(("Icons/" + again->Controller().ChannelAt(n).offIcon),
                  n % 2 ? "Icons/a.bmp" : "Icons/b b.bmp");
        EXPECT_EQ(("Icons/" + again->Controller().ChannelAt(n).onIcon),
                  n % 2 ? "Icons/b b.bmp" : "Icons/a.bmp");
        // The off icon is shown; the on icon is there to be shown.
        EXPECT_EQ(MiddleOf(Find<TImage>(*again, "OutImage", n)), n % 2 ? kOffColor : kOnColor);
        EXPECT_FALSE(LoadedIcon(*again, again->Controller().ChannelAt(n).onIcon).Empty());
        EXPECT_EQ(again->Controller().ChannelAt(n).mode, n % 4 == 3 ? -2 : n % 3);
        EXPECT_EQ(again->Controller().ChannelAt(n).pulseSeconds, 100 * n - 7);
    }
    EXPECT_EQ(Find<TComboBox>(*again, "AddressCombo", 0)->ItemIndex(), 15);
    EXPECT_EQ(Find<TComboBox>(*again, "AddressCombo", 1)->Text(), "2");
    EXPECT_EQ(Find<TGroupBox>(*again, "BoardBox", 0)->Caption(), "Boiler room");
    EXPECT_EQ(Find<TGroupBox>(*again, "BoardBox", 1)->Caption(), QString::fromUtf8("Garáž"));
    // The non-ASCII texts are stored as UTF-8.
    EXPECT_TRUE(ReadBytes(SettingsPath()).contains("devName1=Gar\xC3\xA1\xC5\xBE"));
}

TEST_F(SettingsTest, FirstCloseCreatesTheFileWithEveryKeyInOrder) {
    TForm1& form = Form();
    ASSERT_FALSE(QFile::exists(SettingsPath()));
    form.FormClose();

    const QByteArray bytes = ReadBytes(SettingsPath());
    EXPECT_TRUE(bytes.startsWith("[Settings]\r\n"));
    const auto saved = SavedKeys(bytes);
    const QStringList order = KeyOrder();
    ASSERT_EQ(saved.size(), size_t(order.size()));
    std::map<QString, QString> values;
    for (size_t i = 0; i < saved.size(); ++i) {
        EXPECT_EQ(saved[i].first, order[qsizetype(i)]);
        values[saved[i].first] = saved[i].second;
    }
    for (int n = 0; n < 32; ++n)
        EXPECT_EQ(values[QString("outName%1").arg(n)], n < 16 ? QString("OUT%1").arg(n) : "");
    EXPECT_EQ(values["ID0"], "-1");
    EXPECT_EQ(values["ID1"], "-1");
    EXPECT_EQ(values["devName0"], "OUTPUTS 0");
    EXPECT_EQ(values["devName1"], "OUTPUTS 1");
    for (int n = 0; n < 16; ++n) {
        EXPECT_EQ(values[QString("ImgOffName%1").arg(n)], "");
        EXPECT_EQ(values[QString("ImgOnName%1").arg(n)], "");
        EXPECT_EQ(values[QString("outMode%1").arg(n)], "0");
        EXPECT_EQ(values[QString("outTime%1").arg(n)], "0");
    }
}

TEST_F(SettingsTest, ModeValueSetsTheModeAndKnownLetters) {
    WriteStandardIcons();
    struct Case {
        const char* value;
        int mode;
        const char* letter;
    };
    // Channel 7 starts from a file in which its mode is 7 % 3 = 1 ("B"); a removed key reads
    // as 0. The start letter of a window is "M"; a number that names no mode shows as unknown.
    const std::vector<Case> cases = {
        {"1", 1, "B"},   {"2", 2, "T"}, {"0", 0, "M"}, {"3", 3, "?"},
        {"-1", -1, "?"}, {"x", 0, "M"}, {"", 0, "M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto form = StartWith({{"outMode7", QString(c.value)}});
        EXPECT_EQ(form->Controller().ChannelAt(7).mode, c.mode);
        EXPECT_EQ(Find<TLabel>(*form, "ModeLabel", 7)->Caption(), c.letter);
        ExpectChannelLoaded(*form, 8);
        ExpectBoardsLoaded(*form);
    }
}

TEST_F(SettingsTest, AddressValueSelectsOnlyAnItemOfTheList) {
    WriteStandardIcons();
    struct Case {
        std::optional<QString> value;
        int index;
        const char* text;
    };
    const std::vector<Case> cases = {
        // A bus address outside the list is shown as it stands; anything else selects nothing.
        {"5", 5, "5"}, {"20", -1, "20"}, {"-1", -1, ""}, {"16", -1, "16"},
        {"0", 0, "0"}, {"15", 15, "15"}, {"x", -1, ""},  {std::nullopt, 0, "0"},
        {"248", -1, ""}, {"247", -1, "247"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<missing>").toStdString());
        auto form = StartWith({{"ID1", c.value}});
        EXPECT_EQ(Find<TComboBox>(*form, "AddressCombo", 1)->ItemIndex(), c.index);
        EXPECT_EQ(Find<TComboBox>(*form, "AddressCombo", 1)->Text(), c.text);
        EXPECT_EQ(Find<TComboBox>(*form, "AddressCombo", 0)->ItemIndex(), 3);
        EXPECT_EQ(Find<TGroupBox>(*form, "BoardBox", 1)->Caption(), "Board B");
    }
}

TEST_F(SettingsTest, BoardAddressesAreKeptAsTheirNumbersThroughSaveAndStart) {
    WriteStandardIcons();
    // 0 to 15 are the values the list's index always had; -1 is none.
    for (const QString value : {"0", "15", "16", "200", "247", "-1"}) {
        SCOPED_TRACE(value.toStdString());
        const QString text = value == "-1" ? QString() : value;
        {
            // Typed into board 2's box, read from the file for board 1.
            auto form = StartWith({{"ID0", value}});
            EXPECT_EQ(Find<TComboBox>(*form, "AddressCombo", 0)->Text(), text);
            EXPECT_EQ(form->Controller().BoardAt(0).addressText, text);
            Find<TComboBox>(*form, "AddressCombo", 1)->SetText(text);
            form->SaveSettings();
            const auto saved = SavedKeys(ReadBytes(SettingsPath()));
            std::map<QString, QString> values(saved.begin(), saved.end());
            EXPECT_EQ(values["ID0"], value);
            EXPECT_EQ(values["ID1"], value);
        }
        // The next start shows both as saved.
        auto again = Start();
        EXPECT_EQ(again->Controller().BoardAt(0).addressText, text);
        EXPECT_EQ(again->Controller().BoardAt(1).addressText, text);
        EXPECT_EQ(Find<TComboBox>(*again, "AddressCombo", 1)->Text(), text);
    }
}

TEST_F(SettingsTest, TimeThatIsNoNumberLeavesOnlyThatTime) {
    WriteStandardIcons();
    auto form = StartWith({{"outTime2", "12x"}});
    EXPECT_EQ(form->Controller().ChannelAt(0).pulseSeconds, 1);
    EXPECT_EQ(form->Controller().ChannelAt(1).pulseSeconds, 2);
    EXPECT_EQ(form->Controller().ChannelAt(2).pulseSeconds, 0);
    for (int n = 3; n < 16; ++n)
        EXPECT_EQ(form->Controller().ChannelAt(n).pulseSeconds, n + 1) << n;
    ExpectBoardsLoaded(*form);
}

TEST_F(SettingsTest, IconThatCannotBeLoadedLeavesOnlyThatIcon) {
    WriteStandardIcons();
    WriteBytes(IconPath("text.bmp"), "not a picture");
    struct Case {
        const char* key;
        std::optional<QString> value;
        QString path;
    };
    const std::vector<Case> cases = {
        {"ImgOffName0", "missing.bmp", "Icons/missing.bmp"},
        {"ImgOffName0", "text.bmp", "Icons/text.bmp"},
        {"ImgOffName0", "", "Icons/"},
        {"ImgOffName0", std::nullopt, "Icons/0"},
        {"ImgOnName0", "missing.bmp", "Icons/missing.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.path.toStdString());
        auto form = StartWith({{c.key, c.value}});
        const bool off = QString(c.key).startsWith("ImgOff");
        EXPECT_EQ(off ? ("Icons/" + form->Controller().ChannelAt(0).offIcon)
                      : ("Icons/" + form->Controller().ChannelAt(0).onIcon),
                  c.path);
        if (!off) {
            EXPECT_TRUE(LoadedIcon(*form, form->Controller().ChannelAt(0).onIcon).Empty());
        }
        // A picture is drawn only from an icon that loaded.
        EXPECT_EQ(Find<TImage>(*form, "OutImage", 0)->HasPicture(), !off);
        EXPECT_EQ(Find<TLabel>(*form, "OutLabel", 0)->Caption(), "Name 0");
        EXPECT_EQ(form->Controller().ChannelAt(0).mode, 0);
        EXPECT_EQ(form->Controller().ChannelAt(0).pulseSeconds, 1);
        for (int n = 1; n < 16; ++n)
            ExpectChannelLoaded(*form, n);
        ExpectBoardsLoaded(*form);
        EXPECT_TRUE(shownErrors.isEmpty());
    }
}

TEST_F(SettingsTest, IconThatCannotBeLoadedKeepsItsNameInTheFile) {
    WriteStandardIcons();
    auto form = StartWith({{"ImgOffName4", "later.bmp"}});
    form->SaveSettings();
    const QByteArray bytes = ReadBytes(SettingsPath());
    EXPECT_TRUE(bytes.contains("\r\nImgOffName4=later.bmp\r\n"));
    EXPECT_TRUE(bytes.contains("\r\noutTime15=16\r\n"));
}

TEST_F(SettingsTest, FileWithOnlyOneNameGivesTheOthersTheMissingValue) {
    WriteBytes(SettingsPath(), "[Settings]\r\noutName3=Pump\r\n");
    TForm1& form = Form();
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(Find<TLabel>(form, "OutLabel", n)->Caption(), n == 3 ? "Pump" : "0");
        EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(n).offIcon), "Icons/0");
        EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(n).onIcon), "Icons/0");
        EXPECT_FALSE(Find<TImage>(form, "OutImage", n)->HasPicture());
        EXPECT_EQ(form.Controller().ChannelAt(n).mode, 0);
        EXPECT_EQ(Find<TLabel>(form, "ModeLabel", n)->Caption(), "M");
        EXPECT_EQ(form.Controller().ChannelAt(n).pulseSeconds, 0);
    }
    // Missing addresses and captions read as "0" too.
    for (int b = 0; b < 2; ++b) {
        EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", b)->ItemIndex(), 0);
        EXPECT_EQ(Find<TGroupBox>(form, "BoardBox", b)->Caption(), "0");
    }
}

TEST_F(SettingsTest, IconsAreLookedUpInTheIconFoldersInOrder) {
    const QString first = Root() + "/first";
    const QString second = Root() + "/second";
    WriteIcon(first + "/Icons/both.bmp", 68, 64, kOffColor);
    WriteIcon(second + "/Icons/both.bmp", 68, 64, kOnColor);
    WriteIcon(second + "/Icons/second.bmp", 68, 64, kOnColor);
    // Not below any icon folder: found as the path stands, from the current folder.
    WriteIcon(IconPath("here.bmp"), 68, 64, qRgb(0, 0, 255));
    WriteBytes(SettingsPath(), "[Settings]\r\nImgOffName0=both.bmp\r\nImgOffName1=second.bmp\r\n"
                               "ImgOffName2=here.bmp\r\n");
    FormEnvironment env = Environment();
    env.iconRoots = {first, second};
    TForm1 form(env);
    // Each output shows its off icon.
    EXPECT_EQ(Find<TImage>(form, "OutImage", 0)->Picture().pixel(0, 0), kOffColor);
    EXPECT_EQ(Find<TImage>(form, "OutImage", 1)->Picture().pixel(0, 0), kOnColor);
    EXPECT_EQ(Find<TImage>(form, "OutImage", 2)->Picture().pixel(0, 0), qRgb(0, 0, 255));
    EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(1).offIcon), "Icons/second.bmp");
}

TEST_F(SettingsTest, IconIsDrawnAtTheTopLeftOfAWhiteFaceAndCut) {
    struct Case {
        int width;
        int height;
    };
    for (const Case c : {Case{32, 32}, Case{100, 80}, Case{68, 64}}) {
        SCOPED_TRACE(QString("%1x%2").arg(c.width).arg(c.height).toStdString());
        WriteIcon(IconPath("icon.bmp"), c.width, c.height, kOffColor);
        auto form = StartWith({{"ImgOffName0", "icon.bmp"}});
        const QImage& face = Find<TImage>(*form, "OutImage", 0)->Picture();
        ASSERT_EQ(face.size(), QSize(68, 64));
        for (int y = 0; y < face.height(); ++y)
            for (int x = 0; x < face.width(); ++x) {
                const bool inIcon = x < c.width && y < c.height;
                ASSERT_EQ(face.pixel(x, y), inIcon ? kOffColor : kWhite) << x << "," << y;
            }
    }
}

TEST_F(SettingsTest, SaveKeepsWhatTheProgramDoesNotKnow) {
    WriteStandardIcons();
    QByteArray text = "; written by hand\r\n[Other]\r\nfoo=bar\r\n\r\n";
    text += SettingsText({{"outName2", "old"}});
    text += "# last words\r\n";
    WriteBytes(SettingsPath(), text);
    TForm1& form = Form();
    form.Controller().SetChannelName(2, "new");
    form.SaveSettings();

    const QByteArray saved = ReadBytes(SettingsPath());
    EXPECT_TRUE(saved.startsWith("; written by hand\r\n[Other]\r\nfoo=bar\r\n\r\n[Settings]\r\n"));
    EXPECT_TRUE(saved.contains("\r\noutName2=new\r\n"));
    EXPECT_FALSE(saved.contains("=old"));
    EXPECT_TRUE(saved.contains("# last words\r\n"));
    // Each key once: known keys are replaced where they stand.
    EXPECT_EQ(saved.count("outName2="), 1);
}

// The file size limit stops a write for every user, root included, the way a full disk
// would: the new settings cannot be written whole.
TEST_F(SettingsTest, SaveThatCannotCompleteLeavesTheOldFile) {
    const QByteArray old = "; keep me\r\n[Settings]\r\noutName0=old\r\n";
    WriteBytes(SettingsPath(), old);
    TForm1& form = Form();
    form.Controller().SetChannelName(0, "new");

    bool closed = false;
    {
        // Room for the address history, not for the settings.
        const FileSizeLimit limit(256);
        ASSERT_TRUE(limit.Ok());
        try {
            form.FormClose();
            closed = true;
        } catch (...) {
        }
    }

    // A settings file that cannot be saved does not keep the window open, and is reported.
    EXPECT_TRUE(closed);
    ASSERT_EQ(shownErrors.size(), 1);
    EXPECT_TRUE(shownErrors[0].startsWith("Cannot save the settings"))
        << shownErrors[0].toStdString();
    EXPECT_EQ(ReadBytes(SettingsPath()), old);
    EXPECT_EQ(ReadBytes(Environment().historyPath), "127.0.0.1\r\n");
    // No temporary file is left beside them (the history's store and its log are no such file).
    QStringList files = QDir(Root()).entryList(QDir::Files | QDir::Hidden);
    files.removeIf([](const QString& name) { return name.startsWith("relaypanel-history.db"); });
    EXPECT_EQ(files.size(), 2) << files.join(' ').toStdString();
}

TEST_F(SettingsTest, HistoryHoldsTheAddressesOfTheList) {
    {
        auto form = Start();
        form->show();
        EXPECT_TRUE(form->close());
        EXPECT_FALSE(form->isVisible());
    }
    EXPECT_EQ(ReadBytes(Environment().historyPath), "127.0.0.1\r\n");

    auto form = Start();
    Find<TComboBox>(*form, "HostIP")->AddItem("127.0.0.2");
    form->FormClose();
    EXPECT_EQ(ReadBytes(Environment().historyPath), "127.0.0.1\r\n127.0.0.2\r\n");
    EXPECT_TRUE(shownErrors.isEmpty());
}

TEST_F(SettingsTest, HistoryIsReadBackOnceEachNewestLast) {
    struct Case {
        const char* name;
        QByteArray file;
        QStringList items;
    };
    QByteArray many;
    QStringList newest = {"127.0.0.1"};
    for (int i = 1; i <= 60; ++i) {
        many += "127.0.1." + QByteArray::number(i) + "\r\n";
        if (i > 11)
            newest << "127.0.1." + QString::number(i);
    }
    const std::vector<Case> cases = {
        {"earlier addresses kept",
         "127.0.0.1\r\n127.0.0.5\r\n127.0.0.6\r\n",
         {"127.0.0.1", "127.0.0.5", "127.0.0.6"}},
        {"the form's own address first, each once, blank lines skipped",
         "127.0.0.7\n\n127.0.0.1\r\n127.0.0.7\r\n  127.0.0.8  \r\n",
         {"127.0.0.1", "127.0.0.7", "127.0.0.8"}},
        {"the newest fifty", many, newest},
        {"empty", "", {"127.0.0.1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(Environment().historyPath, c.file);
        auto form = Start();
        EXPECT_EQ(ItemsOf(Find<TComboBox>(*form, "HostIP")), c.items);
        EXPECT_EQ(Find<TComboBox>(*form, "HostIP")->Text(), "127.0.0.1");
    }
}

TEST_F(SettingsTest, HistoryThatIsNoRegularFileIsPassedOver) {
    ASSERT_EQ(mkfifo(QFile::encodeName(Environment().historyPath).constData(), 0600), 0);
    auto form = Start();
    EXPECT_EQ(ItemsOf(Find<TComboBox>(*form, "HostIP")), QStringList{"127.0.0.1"});
}

TEST_F(SettingsTest, HistoryThatCannotBeWrittenIsReportedAndTheWindowStillCloses) {
    // A regular file where the history's folder should be: no user can write below it.
    WriteBytes(Root() + "/plain", "x");
    FormEnvironment env = Environment();
    env.historyPath = Root() + "/plain/Ip addresses.txt";
    TForm1 form(env);
    form.show();

    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    ASSERT_EQ(shownErrors.size(), 1);
    EXPECT_TRUE(shownErrors[0].startsWith("Cannot create file \"" + env.historyPath + "\"."))
        << shownErrors[0].toStdString();
    // The settings are saved all the same.
    EXPECT_TRUE(QFile::exists(SettingsPath()));
}

TEST_F(SettingsTest, LoadedFileOfTheDefaultIconSetDrawsItsIcons) {
    // The installed default settings with the icons shipped beside them.
    const QString source = RELAYPANEL_SOURCE_DIR;
    QDir().mkpath(Root() + "/Icons");
    for (const QString& name : QDir(source + "/resources/Icons").entryList({"*.bmp"}, QDir::Files))
        ASSERT_TRUE(QFile::copy(source + "/resources/Icons/" + name, IconPath(name)));
    ASSERT_TRUE(QFile::copy(source + "/resources/relaypanel.ini", SettingsPath()));
    TForm1& form = Form();
    for (int n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(LoadedIcon(form, form.Controller().ChannelAt(n).offIcon).Empty());
        EXPECT_FALSE(LoadedIcon(form, form.Controller().ChannelAt(n).onIcon).Empty());
        EXPECT_TRUE(Find<TImage>(form, "OutImage", n)->HasPicture());
    }
}

TEST_F(SettingsTest, SaveWritesBackWhatTheWindowCouldNotShow) {
    WriteStandardIcons();
    struct Case {
        const char* key;
        const char* value;
    };
    // Values the window cannot hold as they are: the file keeps them until the operator
    // changes the setting.
    const std::vector<Case> cases = {
        {"ID1", "99999"},     {"ID0", "-1"},    {"ID1", "x"},           {"outTime3", "12x"},
        {"outMode2", "fast"}, {"outMode5", ""}, {"outName20", "spare"}, {"ImgOnName9", "gone.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto form = StartWith({{c.key, QString(c.value)}});
        form->SaveSettings();
        const auto saved = SavedKeys(ReadBytes(SettingsPath()));
        std::map<QString, QString> values(saved.begin(), saved.end());
        EXPECT_EQ(saved.size(), size_t(KeyOrder().size()));
        EXPECT_EQ(values[c.key], c.value);
        EXPECT_EQ(values["ID0"], QString(c.key) == "ID0" ? c.value : "3");
        EXPECT_EQ(values["outTime15"], "16");
    }
}

TEST_F(SettingsTest, SettingTheOperatorChangedIsWrittenAsTheWindowHoldsIt) {
    WriteStandardIcons();
    auto form = StartWith({{"ID1", "99999"}, {"outTime3", "12x"}});
    Find<TComboBox>(*form, "AddressCombo", 1)->SetItemIndex(4);
    form->Controller().SetChannelTime(3, 30);
    form->SaveSettings();
    const auto saved = SavedKeys(ReadBytes(SettingsPath()));
    std::map<QString, QString> values(saved.begin(), saved.end());
    EXPECT_EQ(values["ID1"], "4");
    EXPECT_EQ(values["outTime3"], "30");
}

// Two windows on one file, each renaming another channel: each save writes only what its
// window changed, over the file as it is then, so both names stay through every close.
TEST_F(SettingsTest, TwoWindowsOnOneFileKeepBothRenames) {
    WriteStandardIcons();
    WriteBytes(SettingsPath(), SettingsText());
    auto first = Start();
    auto second = Start();
    first->Controller().SetChannelName(1, "Pump");
    first->SaveSettings();
    second->Controller().SetChannelName(2, "Fan");
    second->SaveSettings();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto saved = SavedKeys(ReadBytes(SettingsPath()));
        std::map<QString, QString> values(saved.begin(), saved.end());
        EXPECT_EQ(values["outName1"], "Pump");
        EXPECT_EQ(values["outName2"], "Fan");
        EXPECT_EQ(values["outName3"], "Name 3");
        first->FormClose();
        second->FormClose();
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// A window that edited nothing, closed after a text editor changed the file, leaves the
// editor's change; the keys it fills in are only those the file lacks.
TEST_F(SettingsTest, EditorsChangeSurvivesAWindowThatEditedNothing) {
    WriteStandardIcons();
    WriteBytes(SettingsPath(), SettingsText({{"pollPeriod", std::nullopt}}));
    auto form = Start();
    const QByteArray edited = SettingsText({{"outName5", "Edited"}, {"outMode4", "2"}});
    WriteBytes(SettingsPath(), edited);
    form->FormClose();
    const QByteArray saved = ReadBytes(SettingsPath());
    // The editor's file as it was, and after it only the connection the window fills in.
    EXPECT_TRUE(saved.startsWith(edited)) << saved.constData();
    EXPECT_FALSE(saved.mid(edited.size()).contains("outName")) << saved.constData();
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// One name in an old 8-bit code page, one in UTF-8 with a line separator, a quote and a
// backslash: both show as written, and a close that changed neither keeps their bytes.
TEST_F(SettingsTest, MixedEncodingsShowRightAndAreKeptByteForByte) {
    WriteStandardIcons();
    const QByteArray utf8Name = "Pumpe\xE2\x80\xA8\"Nord\" C:\\x";
    QByteArray original = SettingsText({{"outName0", "@LATIN@"}, {"outName1", "@UTF8@"}});
    original.replace("@LATIN@", "K\xFChler \xB0"
                                "C");
    original.replace("@UTF8@", utf8Name);
    WriteBytes(SettingsPath(), original);
    auto form = Start();
    EXPECT_EQ(Find<TLabel>(*form, "OutLabel", 0)->Caption(), QString::fromUtf8("Kühler °C"));
    EXPECT_EQ(Find<TLabel>(*form, "OutLabel", 1)->Caption(), QString::fromUtf8(utf8Name));
    form->FormClose();
    const QByteArray saved = ReadBytes(SettingsPath());
    EXPECT_TRUE(saved.startsWith(original)) << saved.constData();
    // A name the operator changes is written in UTF-8; the other keeps its bytes.
    form->Controller().SetChannelName(0, QString::fromUtf8("Kühler 2"));
    form->FormClose();
    const QByteArray changed = ReadBytes(SettingsPath());
    EXPECT_TRUE(changed.contains("\r\noutName0=K\xC3\xBChler 2\r\n"));
    EXPECT_TRUE(changed.contains("\r\noutName1=" + utf8Name + "\r\n"));
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// A mode the file holds that the program does not know: shown as unknown, a press says why it
// sent nothing, the number stays in the file until the operator chooses a mode in the editor.
TEST_F(SettingsTest, UnknownModeIsShownKeptAndChosen) {
    WriteStandardIcons();
    auto form = StartWith({{"outMode3", "7"}});
    form->show();
    TLabel* letter = Find<TLabel>(*form, "ModeLabel", 3);
    EXPECT_EQ(letter->Caption(), "?");
    EXPECT_TRUE(letter->toolTip().contains("Unknown mode 7")) << letter->toolTip().toStdString();
    EXPECT_FALSE(Find<TLabel>(*form, "ModeLabel", 4)->toolTip().contains("Unknown"));

    Click(Find<TImage>(*form, "OutImage", 3));
    EXPECT_TRUE(form->StatusFailureText().contains(
        "Name 3: unknown mode 7 in the settings file, nothing was sent"))
        << form->StatusFailureText().toStdString();
    TRadioGroup* mode = Find<TRadioGroup>(*form, "RadioGroup1");
    EXPECT_EQ(mode->ItemIndex(), -1);

    // "Change" with no mode chosen keeps the number, in the window and in the file.
    Find<TEdit>(*form, "Edit3")->SetText("Heater");
    Click(Find<TImage>(*form, "ChangeButtonImage"));
    EXPECT_EQ(form->Controller().ChannelAt(3).mode, 7);
    form->FormClose();
    auto saved = SavedKeys(ReadBytes(SettingsPath()));
    std::map<QString, QString> values(saved.begin(), saved.end());
    EXPECT_EQ(values["outName3"], "Heater");
    EXPECT_EQ(values["outMode3"], "7");

    // Chosen: the mode, its letter and the file follow.
    Click(Find<TImage>(*form, "OutImage", 3));
    mode->SetItemIndex(1);
    Click(Find<TImage>(*form, "ChangeButtonImage"));
    EXPECT_EQ(form->Controller().ChannelAt(3).mode, 1);
    EXPECT_EQ(letter->Caption(), "B");
    EXPECT_FALSE(letter->toolTip().contains("Unknown"));
    form->FormClose();
    saved = SavedKeys(ReadBytes(SettingsPath()));
    values = std::map<QString, QString>(saved.begin(), saved.end());
    EXPECT_EQ(values["outMode3"], "1");
}

TEST_F(SettingsTest, ConnectionIsRememberedForTheNextStart) {
    WriteStandardIcons();
    struct Case {
        const char* port;
        bool lan;
    };
    // COM9 is not a port of this machine: it still comes back as the operator left it.
    for (const Case c : {Case{"COM9", false}, Case{"LAN", true}}) {
        SCOPED_TRACE(c.port);
        WriteBytes(SettingsPath(), SettingsText());
        {
            auto form = Start();
            Find<TComboBox>(*form, "ComboBoxPort")->SetText(c.port);
            Find<TComboBox>(*form, "ComboBoxSpeed")->SetText("9600");
            Find<TComboBox>(*form, "HostIP")->SetText("127.0.0.5");
            Find<TEdit>(*form, "EditPort")->SetText("8091");
            Find<TComboBox>(*form, "ComboBox1")->SetText("12");
            form->FormClose();
        }
        const QByteArray bytes = ReadBytes(SettingsPath());
        EXPECT_EQ(SavedKeys(bytes, "Connection"),
                  (std::vector<std::pair<QString, QString>>{{"Port", c.port},
                                                            {"Baud", "9600"},
                                                            {"Parity", "N"},
                                                            {"StopBits", "1"},
                                                            {"Rs485", "0"},
                                                            {"ReplyTimeout", "0"},
                                                            {"Host", "127.0.0.5"},
                                                            {"TcpPort", "8091"},
                                                            {"TempID", "12"}}));
        auto again = Start();
        EXPECT_EQ(Find<TComboBox>(*again, "ComboBoxPort")->Text(), c.port);
        EXPECT_EQ(Find<TComboBox>(*again, "ComboBoxSpeed")->Text(), "9600");
        EXPECT_EQ(Find<TComboBox>(*again, "HostIP")->Text(), "127.0.0.5");
        EXPECT_EQ(Find<TEdit>(*again, "EditPort")->Text(), "8091");
        EXPECT_EQ(Find<TComboBox>(*again, "ComboBox1")->Text(), "12");
        // The panel shows the fields of the restored link.
        EXPECT_EQ(Find<TComboBox>(*again, "ComboBoxSpeed")->isVisibleTo(again.get()), !c.lan);
        EXPECT_EQ(Find<TComboBox>(*again, "HostIP")->isVisibleTo(again.get()), c.lan);
        EXPECT_EQ(Find<TEdit>(*again, "EditPort")->isVisibleTo(again.get()), c.lan);
        ExpectChannelLoaded(*again, 15);
    }
}

TEST_F(SettingsTest, FileWithoutConnectionKeepsTheStartLinkAndStaysReadableAsBefore) {
    WriteStandardIcons();
    WriteBytes(SettingsPath(), SettingsText());
    auto form = Start();
    EXPECT_EQ(Find<TComboBox>(*form, "ComboBoxPort")->Text(), "LAN");
    EXPECT_EQ(Find<TComboBox>(*form, "ComboBoxSpeed")->Text(), "115200");
    EXPECT_EQ(Find<TComboBox>(*form, "HostIP")->Text(), "127.0.0.1");
    EXPECT_EQ(Find<TEdit>(*form, "EditPort")->Text(), "8090");
    EXPECT_EQ(Find<TComboBox>(*form, "ComboBox1")->Text(), "1");
    form->SaveSettings();

    // The channel and board keys stand as they did, first and in their order; the link
    // follows in a section of its own that older copies skip.
    const QByteArray bytes = ReadBytes(SettingsPath());
    EXPECT_TRUE(bytes.startsWith(SettingsText()));
    EXPECT_EQ(bytes.mid(SettingsText().size()),
              "\r\n[Connection]\r\nPort=LAN\r\nBaud=115200\r\nParity=N\r\nStopBits=1\r\n"
              "Rs485=0\r\nReplyTimeout=0\r\nHost=127.0.0.1\r\nTcpPort=8090\r\nTempID=1\r\n");
}

TEST_F(SettingsTest, FirstStartBeginsFromTheDefaultSettings) {
    const QString source = RELAYPANEL_SOURCE_DIR;
    struct Case {
        const char* name;
        QString defaults;
        QString iconRoot;
    };
    const std::vector<Case> cases = {
        {"data folder", source + "/resources/relaypanel.ini", source + "/resources"},
        {"built in", kBuiltInDataDir + "/relaypanel.ini", kBuiltInDataDir},
    };
    // Registers the built-in defaults, as the program's start does.
    FormEnvironment::ForExecutablePath(Root() + "/relaypanel");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(SettingsPath());
        FormEnvironment env = Environment();
        env.defaultSettingsPath = c.defaults;
        env.iconRoots = {c.iconRoot};
        {
            TForm1 form(env);
            for (int n = 0; n < 16; ++n) {
                SCOPED_TRACE(n);
                EXPECT_EQ(("Icons/" + form.Controller().ChannelAt(n).offIcon),
                          "Icons/relay_off.bmp");
                EXPECT_FALSE(LoadedIcon(form, form.Controller().ChannelAt(n).offIcon).Empty());
                EXPECT_FALSE(LoadedIcon(form, form.Controller().ChannelAt(n).onIcon).Empty());
                EXPECT_TRUE(Find<TImage>(form, "OutImage", n)->HasPicture());
                EXPECT_EQ(Find<TLabel>(form, "ModeLabel", n)->Caption(), "B");
            }
            EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 0)->Text(), "1");
            EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 1)->Text(), "2");
            form.FormClose();
        }
        // The close writes a complete file of the settings shown, not of empty start values.
        const auto saved = SavedKeys(ReadBytes(SettingsPath()));
        ASSERT_EQ(saved.size(), size_t(KeyOrder().size()));
        std::map<QString, QString> values(saved.begin(), saved.end());
        EXPECT_EQ(values["ID0"], "1");
        EXPECT_EQ(values["ID1"], "2");
        EXPECT_EQ(values["ImgOffName15"], "relay_off.bmp");
        EXPECT_EQ(values["ImgOnName0"], "relay_on.bmp");
        EXPECT_EQ(values["outName0"], "OUT0");
        EXPECT_EQ(SavedKeys(ReadBytes(SettingsPath()), "Connection").size(), 9u);
    }
    // The defaults stay as they were.
    QFile shipped(source + "/resources/relaypanel.ini");
    ASSERT_TRUE(shipped.open(QIODevice::ReadOnly));
    EXPECT_FALSE(shipped.readAll().contains("[Connection]"));
}

} // namespace

namespace {

TEST_F(SettingsTest, IconThatIsNoRegularFileOrTooLargeFailsAtOnceAndKeepsItsName) {
    WriteStandardIcons();
    // A FIFO would block a plain read for ever, and a huge file would fill the memory.
    ASSERT_EQ(mkfifo(QFile::encodeName(IconPath("fifo.bmp")).constData(), 0600), 0);
    {
        QFile big(IconPath("big.bmp"));
        ASSERT_TRUE(big.open(QIODevice::WriteOnly));
        ASSERT_TRUE(big.write("BM", 2) == 2);
        ASSERT_TRUE(big.resize(17 * 1024 * 1024));
    }
    ASSERT_TRUE(QDir().mkpath(IconPath("folder.bmp")));
    ASSERT_TRUE(QFile::link("/dev/zero", IconPath("zero.bmp")));
    const QStringList names = {"fifo.bmp", "big.bmp", "folder.bmp", "zero.bmp"};
    Changes changes;
    for (int n = 0; n < names.size(); ++n) {
        changes[QString("ImgOnName%1").arg(n)] = names[n];
        changes[QString("ImgOffName%1").arg(n)] = "off.bmp";
    }
    auto form = StartWith(changes);
    for (int n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(names[n].toStdString());
        EXPECT_TRUE(LoadedIcon(*form, form->Controller().ChannelAt(n).onIcon).Empty());
        EXPECT_EQ(MiddleOf(Find<TImage>(*form, "OutImage", n)), kOffColor)
            << "the channel's other icon still loads";
        EXPECT_EQ(("Icons/" + form->Controller().ChannelAt(n).onIcon), "Icons/" + names[n]);
    }
    form->FormClose();
    const QByteArray saved = ReadBytes(SettingsPath());
    for (int n = 0; n < names.size(); ++n)
        EXPECT_TRUE(saved.contains(QString("ImgOnName%1=%2\r\n").arg(n).arg(names[n]).toUtf8()));
}

// A name is shown as it was written, whatever it looks like, and every label of the window is
// exactly as large as Qt would make it for its caption and font.
TEST_F(SettingsTest, NamesShowAsWrittenAndLabelsFitThem) {
    const QStringList names{"<spare>",
                            "<b>bold</b>",
                            "<img src=\"/etc/hostname\">",
                            "a & b",
                            QString::fromUtf8("Čerpadlo č. 2"),
                            QString(300, QChar('W'))};
    Changes values;
    for (int n = 0; n < names.size(); ++n)
        values[QStringLiteral("outName%1").arg(n)] = names[n];
    auto form = StartWith(values);
    form->show();
    QCoreApplication::processEvents();
    for (int n = 0; n < names.size(); ++n) {
        SCOPED_TRACE(names[n].left(40).toStdString());
        const TLabel* label = Find<TLabel>(*form, "OutLabel", n);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        const QString shown = label->text();
        EXPECT_TRUE(names[n].startsWith(shown.left(shown.size() - 1)));
        // Markup would have been laid out as nothing, or as a picture.
        EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(shown) - 1);
        EXPECT_EQ(label->height(), label->fontMetrics().height());
    }
    for (const TLabel* label : form->findChildren<TLabel*>()) {
        if (label->text().isEmpty())
            continue; // a label that has had no caption yet
        SCOPED_TRACE(label->text().left(40).toStdString());
        EXPECT_EQ(label->size(), label->sizeHint());
    }
}

TEST_F(SettingsTest, MegabyteValuesLoadShowAndAreSavedWhole) {
    const QString name(1024 * 1024, QChar('N'));
    const QString caption(1024 * 1024, QChar('C'));
    auto form = StartWith({{"outName0", name}, {"devName1", caption}});
    form->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(Find<TLabel>(*form, "OutLabel", 0)->Caption(), name);
    EXPECT_EQ(Find<TGroupBox>(*form, "BoardBox", 1)->Caption(), caption);
    // Shown cut short, not laid out a megabyte wide.
    EXPECT_LT(Find<TLabel>(*form, "OutLabel", 0)->text().size(), 300);
    EXPECT_LT(Find<TGroupBox>(*form, "BoardBox", 1)->title().size(), 300);
    form->FormClose();
    const QByteArray saved = ReadBytes(SettingsPath());
    EXPECT_TRUE(saved.contains(("outName0=" + name + "\r\n").toUtf8()));
    EXPECT_TRUE(saved.contains(("devName1=" + caption + "\r\n").toUtf8()));
}

} // namespace
