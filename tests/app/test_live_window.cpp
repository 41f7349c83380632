// The window while it talks to the boards: states read at connect, polling that follows the
// inputs and marks a silent board, work that waits for a running exchange, the poll period
// from the settings file, and icon lists that follow their folder.
#include "form_fixture.h"
#include "link_helpers.h"

#include "support/sim_process.h"

#include <QFile>
#include <QTest>

#include <functional>
#include <memory>

namespace {

enum class Link { Serial, Tcp };

std::string LinkName(const ::testing::TestParamInfo<Link>& info) {
    return info.param == Link::Serial ? "Serial" : "Tcp";
}

constexpr int kSimCom = 6;

TBitmap Solid(QColor color) {
    QImage image(68, 64, QImage::Format_RGB32);
    image.fill(color);
    return TBitmap(image);
}

void WriteSettings(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

class LiveWindowTest : public FormTest, public ::testing::WithParamInterface<Link> {
protected:
    void SetUp() override {
        FormTest::SetUp();
        std::filesystem::create_directories(dir.File("ports"));
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.File("ports"), "--com", std::to_string(kSimCom), "--boards", "1,2"});
        ASSERT_TRUE(sim_->Ready()) << sim_->Error();
    }
    void TearDown() override {
        FormTest::TearDown();
        sim_.reset();
    }

    // The window with distinct icons, its boards at 1 and 2, connected as the operator does.
    TForm1& Connected() {
        TForm1& form = Form();
        comMap_.Apply();
        form.AddressCombo[0]->SetText("1");
        form.AddressCombo[1]->SetText("2");
        for (int c = 0; c < kChannels; ++c) {
            form.OnBitmap[c] = on_;
            form.OffBitmap[c] = off_;
        }
        if (GetParam() == Link::Serial) {
            TypeInto(form.ComboBoxPort, "COM" + QString::number(kSimCom));
            TypeInto(form.ComboBoxSpeed, "115200");
            Click(form.CheckBoxConnect);
            EXPECT_TRUE(form.COMPort.IsOpen());
        } else {
            TypeInto(form.ComboBoxPort, kLan);
            TypeInto(form.HostIP, "127.0.0.1");
            TypeInto(form.EditPort, QString::number(sim_->TcpPort()));
            Click(form.CheckBoxConnect);
            EXPECT_TRUE(QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000));
        }
        return form;
    }

    bool Shows(int c, const TBitmap& b) { return Form().OutImage[c]->Picture() == b.Image(); }
    bool LampOn(int c) { return Form().InImage[c]->Picture() == Form().Image3->Picture(); }
    // Which inputs of a board the lamps show, as the simulator writes them.
    QString Lamps(int b) {
        int bits = 0;
        for (int k = 0; k < kChannelsPerBoard; ++k)
            if (LampOn(ChannelOf(b, k)))
                bits |= 1 << k;
        return QStringLiteral("%1").arg(bits, 2, 16, QChar('0')).toUpper();
    }
    std::size_t Requests() { return sim_->Log().size(); }

    std::unique_ptr<SimProcess> sim_;
    IsolatedComMap comMap_;
    TBitmap on_ = Solid(Qt::red);
    TBitmap off_ = Solid(Qt::blue);
};

TEST_P(LiveWindowTest, ConnectShowsWhatTheBoardsHold) {
    ASSERT_TRUE(sim_->Ok("coils 1 05"));
    ASSERT_TRUE(sim_->Ok("inputs 1 81"));
    ASSERT_TRUE(sim_->Ok("coils 2 80"));
    ASSERT_TRUE(sim_->Ok("inputs 2 3C"));
    TForm1& form = Connected();
    QTRY_COMPARE_WITH_TIMEOUT(Lamps(1), QString("3C"), 5000);
    EXPECT_EQ(Lamps(0), "81");
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        const bool on = c == 0 || c == 2 || c == 15;
        EXPECT_EQ(form.OutState[c], on ? 1 : 0);
        EXPECT_TRUE(Shows(c, on ? on_ : off_));
    }
    EXPECT_FALSE(form.NoReplyLabel[0]->isVisible());
}

TEST_P(LiveWindowTest, PollingFollowsTheInputsAndMarksASilentBoard) {
    WriteSettings(Environment().settingsPath, "[Settings]\r\npollPeriod=100\r\n");
    TForm1& form = Connected();
    form.show();
    ASSERT_EQ(form.PollPeriodMs, 100);
    Click(form.PollCheck[0]);
    ASSERT_TRUE(form.PollCheck[0]->Checked());

    for (const char* inputs : {"0F", "A0", "00"}) {
        ASSERT_TRUE(sim_->Ok(std::string("inputs 1 ") + inputs));
        QTRY_COMPARE_WITH_TIMEOUT(Lamps(0), QString(inputs), 3000);
    }
    // Relays switched behind the window's back show too.
    ASSERT_TRUE(sim_->Ok("coils 1 40"));
    QTRY_VERIFY_WITH_TIMEOUT(Shows(6, on_), 3000);
    EXPECT_EQ(form.OutState[6], 1);

    // A board that stops answering is marked, and the mark goes once it answers again.
    ASSERT_TRUE(sim_->Ok("fault 1 silence"));
    QTRY_VERIFY_WITH_TIMEOUT(form.NoReplyLabel[0]->isVisible(), 5000);
    EXPECT_EQ(form.NoReplyLabel[0]->Caption(), "no reply");
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_TRUE(sim_->Ok("inputs 1 11"));
    QTRY_VERIFY_WITH_TIMEOUT(!form.NoReplyLabel[0]->isVisible(), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(Lamps(0), QString("11"), 3000);
    // The other board was never polled.
    EXPECT_EQ(Lamps(1), "00");

    // Polling off: nothing more is asked.
    Click(form.PollCheck[0]);
    QTest::qWait(50);
    const std::size_t before = Requests();
    QTest::qWait(400);
    EXPECT_EQ(Requests(), before);
}

TEST_P(LiveWindowTest, APulseEndThatFallsDueWaitsForTheRunningExchanges) {
    TForm1& form = Connected();
    ASSERT_TRUE(sim_->Ok("fault 2 silence"));
    ASSERT_TRUE(sim_->Ok("log clear"));
    form.OutMode[0] = 2;
    form.OutTime[0] = 1;
    Click(form.OutImage[0]);
    ASSERT_EQ(sim_->Command("coils 1"), "ok coils 1 01");
    // Silent reads of the other board, one after another, past the pulse's end.
    QElapsedTimer clock;
    clock.start();
    int reads = 0;
    while (clock.elapsed() < 1400) {
        form.ReadRelayState(1);
        ++reads;
    }
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(sim_->Command("coils 1")),
                              QString("ok coils 1 00"), 3000);
    // On the line: the switch-on, every read, and only then the switch-off.
    const std::vector<SimProcess::LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(reads + 2));
    EXPECT_EQ(log.front().hex.substr(0, 4), "0105");
    for (int i = 1; i <= reads; ++i)
        EXPECT_EQ(log[i].hex.substr(0, 4), "0201") << i;
    EXPECT_EQ(log.back().hex.substr(0, 4), "0105");
}

INSTANTIATE_TEST_SUITE_P(Links, LiveWindowTest, ::testing::Values(Link::Serial, Link::Tcp),
                         LinkName);

class LiveWindowSettingsTest : public FormTest {};

TEST_F(LiveWindowSettingsTest, PollPeriodComesFromTheSettingsFile) {
    struct Case {
        const char* line;
        int period;
    };
    const Case cases[] = {
        {"", 1000},
        {"pollPeriod=250\r\n", 250},
        {"pollPeriod=20\r\n", 100}, // never faster than 100 ms
        {"pollPeriod=fast\r\n", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        WriteSettings(Environment().settingsPath, QByteArray("[Settings]\r\n") + c.line);
        TForm1 form(Environment());
        EXPECT_EQ(form.PollPeriodMs, c.period);
        // Polling is the operator's choice: it starts off.
        for (int b = 0; b < kBoards; ++b)
            EXPECT_FALSE(form.PollCheck[b]->Checked());
    }
}

TEST_F(LiveWindowSettingsTest, IconListsFollowTheFolder) {
    const QString icons = QString::fromStdString(dir.File("Icons/"));
    QDir().mkpath(icons);
    QImage(4, 4, QImage::Format_RGB32).save(icons + "a.bmp", "BMP");
    TForm1& form = Form();
    form.ImgOnPath[5] = "Icons/a.bmp";
    form.ImgOffPath[5] = "Icons/gone.bmp";
    Click(form.OutImage[5]);
    ASSERT_EQ(form.ComboBox6->ItemCount(), 1);
    EXPECT_EQ(form.ComboBox6->Text(), "a.bmp");
    // The channel's own file is offered even when it is not in the folder.
    ASSERT_EQ(form.ComboBox3->ItemCount(), 2);
    EXPECT_EQ(form.ComboBox3->Text(), "gone.bmp");

    QImage(4, 4, QImage::Format_RGB32).save(icons + "B.bmp", "BMP");
    QTRY_COMPARE_WITH_TIMEOUT(form.ComboBox6->ItemCount(), 2, 5000);
    EXPECT_EQ(form.ComboBox6->Item(1), "B.bmp");
    EXPECT_EQ(form.ComboBox6->Text(), "a.bmp");
    EXPECT_EQ(form.ComboBox3->Text(), "gone.bmp");

    // Another channel: its own files selected, the one added for the first channel gone.
    form.ImgOnPath[6] = "Icons/B.bmp";
    form.ImgOffPath[6] = "Icons/a.bmp";
    Click(form.OutImage[6]);
    EXPECT_EQ(form.ComboBox6->Text(), "B.bmp");
    ASSERT_EQ(form.ComboBox3->ItemCount(), 2);
    EXPECT_EQ(form.ComboBox3->Text(), "a.bmp");
}

} // namespace
