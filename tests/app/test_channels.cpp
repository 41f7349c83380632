// Pressing output pictures in each mode and the board-wide buttons, against simulated
// boards on a serial line.
#include "form_fixture.h"
#include "support/sim_process.h"

#include <QTest>

namespace {

constexpr int kComNumber = 41;

TBitmap Solid(QColor color) {
    QImage image(68, 64, QImage::Format_RGB32);
    image.fill(color);
    return TBitmap(image);
}

class ChannelTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.Path() + "/ports", "--com", std::to_string(kComNumber)});
        ASSERT_TRUE(sim_->Ready()) << sim_->Error();
        TForm1& form = Form();
        form.show();
        form.ComboBoxPort->SetText(QStringLiteral("COM%1").arg(kComNumber));
        form.AddressCombo[0]->SetText("1");
        form.AddressCombo[1]->SetText("2");
        form.CheckBoxConnect->SetChecked(true);
        ASSERT_TRUE(form.COMPort.IsOpen());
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
    std::size_t Requests() { return sim_->Log().size(); }
    // What the output pictures of channels [from, to) show.
    std::vector<QImage> Pictures(int from, int to) {
        std::vector<QImage> pictures;
        for (int c = from; c < to; ++c)
            pictures.push_back(Form().OutImage[c]->Picture());
        return pictures;
    }

    std::unique_ptr<SimProcess> sim_;
    TBitmap on_ = Solid(Qt::red);
    TBitmap off_ = Solid(Qt::blue);
};

TEST_F(ChannelTest, MonostableIsOnWhileHeld) {
    TForm1& form = Form();
    form.OutMode[3] = 0;
    Press(form.OutImage[3]);
    EXPECT_EQ(Coils(1), "ok coils 1 08");
    EXPECT_TRUE(Shows(3, on_));
    // A confirmed press leaves the state at 0: the release commands off in any case.
    EXPECT_EQ(form.OutState[3], 0);
    Release(form.OutImage[3]);
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_TRUE(Shows(3, off_));
}

TEST_F(ChannelTest, AnyMouseButtonSwitches) {
    TForm1& form = Form();
    form.OutMode[10] = 1;
    Press(form.OutImage[10], Qt::RightButton);
    Release(form.OutImage[10], Qt::RightButton);
    EXPECT_EQ(Coils(2), "ok coils 2 04");
    Press(form.OutImage[10], Qt::MiddleButton);
    EXPECT_EQ(Coils(2), "ok coils 2 00");
}

TEST_F(ChannelTest, BistableTogglesFromItsState) {
    TForm1& form = Form();
    form.OutMode[5] = 1;
    Click(form.OutImage[5]);
    EXPECT_EQ(Coils(1), "ok coils 1 20");
    EXPECT_EQ(form.OutState[5], 1);
    EXPECT_TRUE(Shows(5, on_));
    Click(form.OutImage[5]);
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    EXPECT_EQ(form.OutState[5], 0);
    EXPECT_TRUE(Shows(5, off_));
}

TEST_F(ChannelTest, UnconfirmedBistablePressKeepsStateAndPictureSoTheNextPressRepeatsIt) {
    TForm1& form = Form();
    form.OutMode[2] = 1;
    form.OutImage[2]->Canvas().Draw(0, 0, off_);
    ASSERT_TRUE(sim_->Ok("fault 1 silence count 1"));
    Click(form.OutImage[2]);
    EXPECT_EQ(form.OutState[2], 0);
    EXPECT_TRUE(Shows(2, off_));
    // The board did not hear it: the next press asks for "on" again, and is confirmed.
    Click(form.OutImage[2]);
    EXPECT_EQ(sim_->Log().back().hex.substr(0, 12), "01050002FF00");
    EXPECT_EQ(Coils(1), "ok coils 1 04");
    EXPECT_EQ(form.OutState[2], 1);
    EXPECT_TRUE(Shows(2, on_));
}

TEST_F(ChannelTest, TimePulseSwitchesOffAfterItsTime) {
    TForm1& form = Form();
    form.OutMode[9] = 2;
    form.OutTime[9] = 1;
    Click(form.OutImage[9]);
    EXPECT_EQ(Coils(2), "ok coils 2 02");
    EXPECT_TRUE(Shows(9, on_));
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(Coils(2)), QString("ok coils 2 00"), 5000);
    QTRY_VERIFY_WITH_TIMEOUT(Shows(9, off_), 2000);
    EXPECT_EQ(form.OutState[9], 0);
}

TEST_F(ChannelTest, PressDuringPulseRestartsIt) {
    TForm1& form = Form();
    form.OutMode[0] = 2;
    form.OutTime[0] = 1;
    QElapsedTimer clock;
    Click(form.OutImage[0]);
    clock.start();
    QTest::qWait(600);
    Click(form.OutImage[0]);
    QElapsedTimer sinceSecond;
    sinceSecond.start();
    // Past the first pulse's end, the relay is still on.
    QTest::qWait(1250 - static_cast<int>(clock.elapsed()));
    if (sinceSecond.elapsed() < 950) {
        EXPECT_EQ(Coils(1), "ok coils 1 01");
    }
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(Coils(1)), QString("ok coils 1 00"), 5000);
}

TEST_F(ChannelTest, TimeWithoutTimeKeepsRelayOn) {
    TForm1& form = Form();
    form.OutMode[4] = 2;
    form.OutTime[4] = 0;
    Click(form.OutImage[4]);
    EXPECT_EQ(Coils(1), "ok coils 1 10");
    EXPECT_EQ(form.OutState[4], 0);
    QTest::qWait(50);
    EXPECT_EQ(Coils(1), "ok coils 1 10");
}

TEST_F(ChannelTest, OtherModesOnlySelect) {
    TForm1& form = Form();
    for (int mode : {3, -1}) {
        SCOPED_TRACE(mode);
        form.OutMode[6] = mode;
        const std::size_t before = Requests();
        Click(form.OutImage[6]);
        EXPECT_EQ(Requests(), before);
        EXPECT_EQ(form.SelectedItem, 6);
        EXPECT_EQ(form.Edit3->Text(), "OUT6");
    }
}

TEST_F(ChannelTest, PressFillsTheSettingsPanel) {
    TForm1& form = Form();
    QDir().mkpath(QString::fromStdString(dir.File("Icons")));
    for (const char* name : {"b.bmp", "a.bmp", "c.BMP"})
        QImage(4, 4, QImage::Format_RGB32)
            .save(QString::fromStdString(dir.File("Icons/")) + name, "BMP");
    form.OutMode[12] = 3;
    form.OutTime[12] = 42;
    form.ImgOnPath[12] = "Icons/b.bmp";
    form.ImgOffPath[12] = "Icons/";
    form.OutLabel[12]->SetCaption("Pump");
    form.RadioGroup1->SetEnabled(false);
    Click(form.OutImage[12]);
    EXPECT_EQ(form.SelectedItem, 12);
    EXPECT_EQ(form.Edit3->Text(), "Pump");
    EXPECT_EQ(form.Edit2->Text(), "42");
    EXPECT_EQ(form.RadioGroup1->ItemIndex(), 2); // above the last item shows the last
    EXPECT_TRUE(form.RadioGroup1->Enabled());
    // Every icon of the folder is offered, sorted, with the channel's own selected.
    ASSERT_EQ(form.ComboBox6->ItemCount(), 3);
    EXPECT_EQ(form.ComboBox6->Item(0), "a.bmp");
    EXPECT_EQ(form.ComboBox6->Item(2), "c.BMP");
    EXPECT_EQ(form.ComboBox6->Text(), "b.bmp");
    // An empty icon name is offered as an empty item, selected.
    ASSERT_EQ(form.ComboBox3->ItemCount(), 4);
    EXPECT_EQ(form.ComboBox3->ItemIndex(), 0);
    EXPECT_EQ(form.ComboBox3->Text(), "");
}

TEST_F(ChannelTest, AllOnActsOnItsOwnBoardOnly) {
    TForm1& form = Form();
    Press(form.AllOnLabel[1]);
    Release(form.AllOnLabel[1]);
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    EXPECT_EQ(Coils(1), "ok coils 1 00");
    for (int c = 0; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(form.OutState[c], c >= 8 ? 1 : 0);
        EXPECT_EQ(Shows(c, on_), c >= 8);
    }
    Press(form.AllOffImage[1], Qt::RightButton);
    EXPECT_EQ(Coils(2), "ok coils 2 00");
    for (int c = 8; c < kChannels; ++c) {
        EXPECT_EQ(form.OutState[c], 0);
        EXPECT_TRUE(Shows(c, off_));
    }
}

TEST_F(ChannelTest, UnconfirmedAllOnChangesNothing) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("fault 1 exception 04 count 1"));
    // The pictures as the connect drew them from the boards' states.
    const std::vector<QImage> before = Pictures(0, kChannels);
    Press(form.AllOnImage[0]);
    for (int c = 0; c < kChannels; ++c)
        EXPECT_EQ(form.OutState[c], 0);
    EXPECT_EQ(Pictures(0, kChannels), before);
}

TEST_F(ChannelTest, ReadButtonsUpdateTheirBoard) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 2 05"));
    ASSERT_TRUE(sim_->Ok("inputs 2 80"));
    const std::vector<QImage> firstBoard = Pictures(0, 8);
    Press(form.ReadRelaysLabel[1]);
    Press(form.ReadInputsImage[1]);
    for (int c = 8; c < kChannels; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(form.OutState[c], (c == 8 || c == 10) ? 1 : 0);
        EXPECT_EQ(form.InImage[c]->Picture() == form.Image3->Picture(), c == 15);
    }
    EXPECT_EQ(Pictures(0, 8), firstBoard);
}

} // namespace
