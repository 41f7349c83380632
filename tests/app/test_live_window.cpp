// The window while it talks to the boards: states read at connect, polling that follows the
// inputs and marks a silent board, work that waits for a running exchange, the poll period
// from the settings file, and icon lists that follow their folder.
#include "link_helpers.h"
#include "sim_form_fixture.h"

#include "panel/panel_test_hook.h"
#include "support/sim_process.h"

#include <QFile>
#include <QTest>

#include <functional>
#include <memory>

namespace {

constexpr int kSimCom = 6;
const QColor kOn = Qt::red;
const QColor kOff = Qt::blue;

void WriteSettings(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

class LiveWindowTest : public SimFormTest, public ::testing::WithParamInterface<Link> {
protected:
    void SetUp() override {
        SimFormTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartSim(kSimCom, {"--boards", "1,2"}));
    }

    // The window with distinct icons, its boards at 1 and 2, connected as the operator does;
    // `moreSettings` go into its settings file.
    TForm1& Connected(const QByteArray& moreSettings = {}) {
        WriteChannelIcons([](int) { return kOn; }, [](int) { return kOff; }, moreSettings);
        TForm1& form = Form();
        comMap_.Apply();
        Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
        Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
        EXPECT_TRUE(ConnectTyped(form, GetParam(), kSimCom));
        return form;
    }

    bool Shows(int c, const QColor& color) {
        return MiddleOf(Find<TImage>(Form(), "OutImage", c)) == color.rgb();
    }
    bool LampOn(int c) {
        return Find<TImage>(Form(), "InImage", c)->Picture() ==
               Find<TImage>(Form(), "Image3")->Picture();
    }
    // Which inputs of a board the lamps show, as the simulator writes them.
    QString Lamps(int b) {
        int bits = 0;
        for (int k = 0; k < kChannelsPerBoard; ++k)
            if (LampOn(ChannelOf(b, k)))
                bits |= 1 << k;
        return QStringLiteral("%1").arg(bits, 2, 16, QChar('0')).toUpper();
    }
    // Waits until the lamps of board b show `inputs`.
    bool LampsShow(int b, const QString& inputs, int timeoutMs = 5000) {
        return QTest::qWaitFor([&] { return Lamps(b) == inputs; }, timeoutMs);
    }
    std::size_t Requests() { return sim_->Log().size(); }

    IsolatedComMap comMap_;
};

TEST_P(LiveWindowTest, ConnectShowsWhatTheBoardsHold) {
    ASSERT_TRUE(sim_->Ok("coils 1 05"));
    ASSERT_TRUE(sim_->Ok("inputs 1 81"));
    ASSERT_TRUE(sim_->Ok("coils 2 80"));
    ASSERT_TRUE(sim_->Ok("inputs 2 3C"));
    TForm1& form = Connected();
    EXPECT_TRUE(LampsShow(1, "3C")) << Lamps(1).toStdString();
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Lamps(0), "81");
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        const bool on = c == 0 || c == 2 || c == 15;
        EXPECT_EQ(form.Controller().ChannelAt(c).OutState, on ? 1 : 0);
        EXPECT_TRUE(Shows(c, on ? kOn : kOff));
    }
    EXPECT_FALSE(Find(form, "NoReplyLabel", 0)->isVisible());
}

TEST_P(LiveWindowTest, PollingFollowsTheInputsAndMarksASilentBoard) {
    TForm1& form = Connected("pollPeriod=100\r\n");
    form.show();
    ASSERT_EQ(form.Controller().PollPeriodMs(), 100);
    ASSERT_TRUE(WaitIdle(form));
    TCheckBox* poll = Find<TCheckBox>(form, "PollCheck", 0);
    TLabel* mark = Find<TLabel>(form, "NoReplyLabel", 0);
    Click(poll);
    ASSERT_TRUE(poll->Checked());
    EXPECT_TRUE(form.Controller().BoardAt(0).polling);

    for (const char* inputs : {"0F", "A0", "00"}) {
        ASSERT_TRUE(sim_->Ok(std::string("inputs 1 ") + inputs));
        ASSERT_TRUE(LampsShow(0, inputs, 3000)) << Lamps(0).toStdString();
    }
    // Relays switched behind the window's back show too.
    ASSERT_TRUE(sim_->Ok("coils 1 40"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(6, kOn); }, 3000));
    EXPECT_EQ(form.Controller().ChannelAt(6).OutState, 1);

    // A board that stops answering is marked, and the mark goes once it answers again.
    ASSERT_TRUE(sim_->Ok("fault 1 silence"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return mark->isVisible(); }, 5000));
    EXPECT_EQ(mark->Caption(), "no reply");
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_TRUE(sim_->Ok("inputs 1 11"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mark->isVisible(); }, 5000));
    ASSERT_TRUE(LampsShow(0, "11", 3000)) << Lamps(0).toStdString();
    // The other board was never polled.
    EXPECT_EQ(Lamps(1), "00");

    // Polling off: the board is no longer polled, and what was under way comes to its end.
    Click(poll);
    EXPECT_FALSE(poll->Checked());
    EXPECT_FALSE(form.Controller().BoardAt(0).polling);
    ASSERT_TRUE(WaitIdle(form));
}

TEST_P(LiveWindowTest, APulseEndThatFallsDueWaitsForTheRunningExchanges) {
    TForm1& form = Connected();
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim_->Ok("fault 2 silence"));
    ASSERT_TRUE(sim_->Ok("log clear"));
    PanelController& panel = form.Controller();
    panel.SetChannelMode(0, 2);
    panel.SetChannelTime(0, 1);
    QElapsedTimer clock;
    clock.start();
    Click(Find(form, "OutImage", 0));
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_EQ(sim_->Command("coils 1"), "ok coils 1 01");
    // Silent reads of the other board, one after another, past the pulse's end: each is given
    // when the one before has ended, so the line is never free.
    int reads = 0;
    std::function<void()> next = [&] {
        if (clock.elapsed() >= 1400)
            return;
        ++reads;
        panel.ReadRelays(1, [&](const CommandResult&) { next(); });
    };
    next();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sim_->Command("coils 1") == "ok coils 1 00"; }, 5000));
    ASSERT_TRUE(WaitIdle(form));
    // On the line: the switch-on, every read, and only then the switch-off.
    const std::vector<SimProcess::LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), static_cast<std::size_t>(reads + 2));
    EXPECT_EQ(log.front().hex.substr(0, 4), "0105");
    for (int i = 1; i <= reads; ++i)
        EXPECT_EQ(log[i].hex.substr(0, 4), "0201") << i;
    EXPECT_EQ(log.back().hex.substr(0, 4), "0105");
}

// Nothing waits for the line: a click while an exchange runs is handled at once, and its
// command goes out behind the running one.
TEST_P(LiveWindowTest, AClickDuringAnExchangeIsHandledAtOnceAndQueuedBehindIt) {
    TForm1& form = Connected();
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim_->Ok("fault 2 silence count 1"));
    ASSERT_TRUE(sim_->Ok("log clear"));
    PanelController& panel = form.Controller();
    panel.SetChannelMode(0, 1);
    Press(Find(form, "ReadRelaysImage", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.Busy(); }, 5000));
    Click(Find(form, "OutImage", 0));
    // Handled inside the click: the editor shows the channel, and its switch waits its turn.
    EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "OUT0");
    EXPECT_TRUE(panel.Busy());
    EXPECT_EQ(PanelTestHook::Waiting(panel), 1);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(sim_->Command("coils 1"), "ok coils 1 01");
    EXPECT_TRUE(Shows(0, kOn));
    const std::vector<SimProcess::LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].hex.substr(0, 4), "0201");
    EXPECT_EQ(log[1].hex.substr(0, 12), "01050000FF00");
}

// A close while an exchange runs closes the window at once; the settings are saved.
TEST_P(LiveWindowTest, ACloseDuringAnExchangeClosesAtOnce) {
    TForm1& form = Connected();
    form.show();
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim_->Ok("fault 2 silence count 1"));
    Press(Find(form, "ReadRelaysImage", 1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().Busy(); }, 5000));
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    // Closed while the exchange was still on the line.
    EXPECT_TRUE(form.Controller().Busy());
    // The close saved the settings: the file now holds the link's section too.
    QFile saved(Environment().settingsPath);
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_TRUE(saved.readAll().contains("[Connection]"));
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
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
        EXPECT_EQ(form.Controller().PollPeriodMs(), c.period);
        // Polling is the operator's choice: it starts off.
        for (int b = 0; b < kBoards; ++b) {
            EXPECT_FALSE(Find<TCheckBox>(form, "PollCheck", b)->Checked());
            EXPECT_FALSE(form.Controller().BoardAt(b).polling);
        }
    }
}

TEST_F(LiveWindowSettingsTest, IconListsFollowTheFolder) {
    const QString icons = QString::fromStdString(dir.File("Icons/"));
    QDir().mkpath(icons);
    QImage(4, 4, QImage::Format_RGB32).save(icons + "a.bmp", "BMP");
    TForm1& form = Form();
    TComboBox* onIcon = Find<TComboBox>(form, "ComboBox6");
    TComboBox* offIcon = Find<TComboBox>(form, "ComboBox3");
    form.Controller().SetChannelIcons(5, "a.bmp", "gone.bmp");
    Click(Find(form, "OutImage", 5));
    ASSERT_EQ(onIcon->ItemCount(), 1);
    EXPECT_EQ(onIcon->Text(), "a.bmp");
    // The channel's own file is offered even when it is not in the folder.
    ASSERT_EQ(offIcon->ItemCount(), 2);
    EXPECT_EQ(offIcon->Text(), "gone.bmp");

    QImage(4, 4, QImage::Format_RGB32).save(icons + "B.bmp", "BMP");
    ASSERT_TRUE(QTest::qWaitFor([&] { return onIcon->ItemCount() == 2; }, 5000));
    EXPECT_EQ(onIcon->Item(1), "B.bmp");
    EXPECT_EQ(onIcon->Text(), "a.bmp");
    EXPECT_EQ(offIcon->Text(), "gone.bmp");

    // Another channel: its own files selected, the one added for the first channel gone.
    form.Controller().SetChannelIcons(6, "B.bmp", "a.bmp");
    Click(Find(form, "OutImage", 6));
    EXPECT_EQ(onIcon->Text(), "B.bmp");
    ASSERT_EQ(offIcon->ItemCount(), 2);
    EXPECT_EQ(offIcon->Text(), "a.bmp");
}

} // namespace
