// Pressing output pictures in each mode and the board-wide buttons, against simulated
// boards on a serial line. A press queues its command; its outcome is waited for before it is
// looked at.
#include "sim_form_fixture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTest>

namespace {

constexpr int kComNumber = 41;
const QColor kOn = Qt::red;
const QColor kOff = Qt::blue;

class ChannelTest : public SimFormTest {
protected:
    void SetUp() override {
        SimFormTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartSim(kComNumber));
        // Every channel shows red when on and blue when off.
        WriteChannelIcons([](int) { return kOn; }, [](int) { return kOff; });
        TForm1& form = Form();
        form.show();
        ASSERT_NO_FATAL_FAILURE(ConnectBoards(form, kComNumber));
    }

    TImage* Out(int c) { return Find<TImage>(Form(), "OutImage", c); }
    bool Shows(int c, const QColor& color) { return MiddleOf(Out(c)) == color.rgb(); }
    const Channel& Data(int c) { return Form().Controller().ChannelAt(c); }
    std::size_t Requests() { return sim_->Log().size(); }
    // What the output pictures of channels [from, to) show.
    std::vector<QImage> Pictures(int from, int to) {
        std::vector<QImage> pictures;
        for (int c = from; c < to; ++c)
            pictures.push_back(Out(c)->Picture());
        return pictures;
    }
};

TEST_F(ChannelTest, MonostableIsOnWhileHeld) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(3, 0);
    Press(Out(3));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 08");
    EXPECT_TRUE(Shows(3, kOn));
    // A confirmed press leaves the state at 0: the release commands off in any case.
    EXPECT_EQ(Data(3).OutState, 0);
    Release(Out(3));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_TRUE(Shows(3, kOff));
}

TEST_F(ChannelTest, APressAndItsReleaseDrawThePictureOnceForEachReply) {
    TForm1& form = Form();
    struct Case {
        const char* what;
        int mode;
        int channel;
        int draws; // of the channel, from the press to the line at rest after the release
        QColor shown;
    };
    // MONOSTABIL: the press's reply and the release's; the others: the press's reply.
    const Case cases[] = {
        {"monostable", 0, 4, 2, kOff}, {"bistable", 1, 12, 1, kOn}, {"time, no end", 2, 6, 1, kOn}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        form.Controller().SetChannelMode(c.channel, c.mode);
        form.Controller().SetChannelTime(c.channel, 0);
        QSignalSpy drawn(&form.Controller(), &PanelController::ChannelChanged);
        Press(Out(c.channel));
        ASSERT_TRUE(WaitIdle(form));
        Release(Out(c.channel));
        ASSERT_TRUE(WaitIdle(form));
        int draws = 0;
        for (const QList<QVariant>& channel : drawn)
            draws += channel.at(0).toInt() == c.channel ? 1 : 0;
        EXPECT_EQ(draws, c.draws);
        EXPECT_TRUE(Shows(c.channel, c.shown));
    }
}

TEST_F(ChannelTest, AnyMouseButtonSwitches) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(10, 1);
    Press(Out(10), Qt::RightButton);
    Release(Out(10), Qt::RightButton);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 04");
    Press(Out(10), Qt::MiddleButton);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 00");
}

TEST_F(ChannelTest, BistableTogglesFromItsState) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(5, 1);
    Click(Out(5));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 20");
    EXPECT_EQ(Data(5).OutState, 1);
    EXPECT_TRUE(Shows(5, kOn));
    Click(Out(5));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_EQ(Data(5).OutState, 0);
    EXPECT_TRUE(Shows(5, kOff));
}

TEST_F(ChannelTest, UnconfirmedBistablePressKeepsStateAndPictureSoTheNextPressRepeatsIt) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(2, 1);
    ASSERT_TRUE(Shows(2, kOff));
    ASSERT_TRUE(sim_->Ok("fault 1 silence count 1"));
    Click(Out(2));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Data(2).OutState, 0);
    EXPECT_TRUE(Shows(2, kOff));
    // The board did not hear it: the next press asks for "on" again, and is confirmed.
    Click(Out(2));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(sim_->Log().back().hex.substr(0, 12), "01050002FF00");
    EXPECT_EQ(Coils(1), "ok coils 1 04");
    EXPECT_EQ(Data(2).OutState, 1);
    EXPECT_TRUE(Shows(2, kOn));
}

TEST_F(ChannelTest, TimePulseSwitchesOffAfterItsTime) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(9, 2);
    form.Controller().SetChannelTime(9, 1);
    Click(Out(9));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 02");
    EXPECT_TRUE(Shows(9, kOn));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Coils(2) == "ok coils 2 00"; }, 5000)) << Coils(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Shows(9, kOff); }, 2000));
    EXPECT_EQ(Data(9).OutState, 0);
}

TEST_F(ChannelTest, PressDuringPulseRestartsIt) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(0, 2);
    form.Controller().SetChannelTime(0, 1);
    ASSERT_TRUE(sim_->Ok("log clear"));
    Click(Out(0));
    ASSERT_TRUE(WaitIdle(form));
    // Pressed again while the relay is on: the second press starts the time again.
    Click(Out(0));
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Coils(1) == "ok coils 1 00"; }, 5000)) << Coils(1);
    ASSERT_TRUE(WaitIdle(form));
    // On the line: on, on again, and one switch-off, a whole pulse after the second switch-on
    // (the first pulse's end switched nothing off).
    const std::vector<SimProcess::LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].hex.substr(0, 12), "01050000FF00");
    EXPECT_EQ(log[1].hex.substr(0, 12), "01050000FF00");
    EXPECT_EQ(log[2].hex.substr(0, 12), "010500000000");
    EXPECT_GE(log[2].seconds - log[1].seconds, 0.999);
    EXPECT_TRUE(Shows(0, kOff));
}

TEST_F(ChannelTest, TimeWithoutTimeKeepsRelayOn) {
    TForm1& form = Form();
    form.Controller().SetChannelMode(4, 2);
    form.Controller().SetChannelTime(4, 0);
    ASSERT_TRUE(sim_->Ok("log clear"));
    Click(Out(4));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 10");
    EXPECT_EQ(Data(4).OutState, 0);
    // A read of the board goes over the line behind anything the press left to come: no
    // switch-off is among it.
    form.Controller().ReadBoard(0);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 10");
    for (const SimProcess::LogEntry& entry : sim_->Log())
        EXPECT_NE(entry.hex.substr(0, 12), "010500040000");
}

TEST_F(ChannelTest, OtherModesOnlySelect) {
    TForm1& form = Form();
    for (int mode : {3, -1}) {
        SCOPED_TRACE(mode);
        form.Controller().SetChannelMode(6, mode);
        const std::size_t before = Requests();
        Click(Out(6));
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_EQ(Requests(), before);
        EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "OUT6");
        // Not a silent dead output: the status line says why nothing was sent.
        EXPECT_TRUE(form.StatusFailureText().contains(
            QStringLiteral("OUT6: unknown mode %1 in the settings file, nothing was sent")
                .arg(mode)))
            << form.StatusFailureText().toStdString();
        EXPECT_EQ(Find<TLabel>(form, "ModeLabel", 6)->Caption(), "?");
    }
    // The channel is what the editor applies to.
    Find<TEdit>(form, "Edit3")->SetText("Six");
    Click(Find(form, "ChangeButtonImage"));
    EXPECT_EQ(Data(6).name, "Six");
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 6)->Caption(), "Six");
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// The settings panel filled by a press, without a line: the icon folder holds only the
// test's own icons.
class ChannelPressTest : public FormTest {};

TEST_F(ChannelPressTest, PressFillsTheSettingsPanel) {
    TForm1& form = Form();
    QDir().mkpath(QString::fromStdString(dir.File("Icons")));
    for (const char* name : {"b.bmp", "a.bmp", "c.BMP"})
        QImage(4, 4, QImage::Format_RGB32)
            .save(QString::fromStdString(dir.File("Icons/")) + name, "BMP");
    PanelController& panel = form.Controller();
    panel.SetChannelMode(12, 3);
    panel.SetChannelTime(12, 42);
    panel.SetChannelIcons(12, "b.bmp", "");
    panel.SetChannelName(12, "Pump");
    TRadioGroup* mode = Find<TRadioGroup>(form, "RadioGroup1");
    TComboBox* onIcon = Find<TComboBox>(form, "ComboBox6");
    TComboBox* offIcon = Find<TComboBox>(form, "ComboBox3");
    mode->SetEnabled(false);
    Click(Find(form, "OutImage", 12));
    EXPECT_EQ(Find<TEdit>(form, "Edit3")->Text(), "Pump");
    EXPECT_EQ(Find<TEdit>(form, "Edit2")->Text(), "42");
    EXPECT_EQ(mode->ItemIndex(), -1); // a mode the program does not know is no choice
    EXPECT_TRUE(mode->Enabled());
    // Every icon of the folder is offered, sorted, with the channel's own selected.
    ASSERT_EQ(onIcon->ItemCount(), 3);
    EXPECT_EQ(onIcon->Item(0), "a.bmp");
    EXPECT_EQ(onIcon->Item(2), "c.BMP");
    EXPECT_EQ(onIcon->Text(), "b.bmp");
    // An empty icon name is offered as an empty item, selected.
    ASSERT_EQ(offIcon->ItemCount(), 4);
    EXPECT_EQ(offIcon->ItemIndex(), 0);
    EXPECT_EQ(offIcon->Text(), "");
    // The channel is what the editor applies to.
    Find<TEdit>(form, "Edit3")->SetText("Well pump");
    Click(Find(form, "ChangeButtonImage"));
    EXPECT_EQ(panel.ChannelAt(12).name, "Well pump");
}

TEST_F(ChannelTest, AllOnActsOnItsOwnBoardOnly) {
    TForm1& form = Form();
    Press(Find(form, "AllOnLabel", 1));
    Release(Find(form, "AllOnLabel", 1));
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Data(c).OutState, c >= 8 ? 1 : 0);
        EXPECT_EQ(Shows(c, kOn), c >= 8);
    }
    Press(Find(form, "AllOffImage", 1), Qt::RightButton);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(2), "ok coils 2 00");
    for (int c = 8; c < kChannels; ++c) {
        EXPECT_EQ(Data(c).OutState, 0);
        EXPECT_TRUE(Shows(c, kOff));
    }
}

TEST_F(ChannelTest, UnconfirmedAllOnChangesNothing) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("fault 1 exception 04 count 1"));
    // The pictures as the connect drew them from the boards' states.
    const std::vector<QImage> before = Pictures(0, kChannels);
    Press(Find(form, "AllOnImage", 0));
    ASSERT_TRUE(WaitIdle(form));
    for (int c = 0; c < kChannels; ++c)
        EXPECT_EQ(Data(c).OutState, 0);
    EXPECT_EQ(Pictures(0, kChannels), before);
}

TEST_F(ChannelTest, ReadButtonsUpdateTheirBoard) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 2 05"));
    ASSERT_TRUE(sim_->Ok("inputs 2 80"));
    const std::vector<QImage> firstBoard = Pictures(0, 8);
    Press(Find(form, "ReadRelaysLabel", 1));
    Press(Find(form, "ReadInputsImage", 1));
    ASSERT_TRUE(WaitIdle(form));
    const QImage& lampOn = Find<TImage>(form, "Image3")->Picture();
    for (int c = 8; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(Data(c).OutState, (c == 8 || c == 10) ? 1 : 0);
        EXPECT_EQ(Shows(c, kOn), c == 8 || c == 10);
        EXPECT_EQ(Find<TImage>(form, "InImage", c)->Picture() == lampOn, c == 15);
    }
    EXPECT_EQ(Pictures(0, 8), firstBoard);
}

} // namespace
