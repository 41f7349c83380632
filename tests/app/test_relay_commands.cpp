// The relay board commands of the window against the simulated boards, over the simulator's
// pty and over TCP: what is confirmed, what is read back, and what a bad reply leaves alone.
#include "form_fixture.h"
#include "link_helpers.h"

#include "link/serial_link.h"
#include "modbus/frames.h"
#include "support/sim_process.h"
#include "vcl/exceptions.h"

#include <QPainter>
#include <QTest>

#include <functional>
#include <memory>

namespace {

enum class Link { Serial, Tcp };

std::string LinkName(const ::testing::TestParamInfo<Link>& info) {
    return info.param == Link::Serial ? "Serial" : "Tcp";
}

constexpr int kSimCom = 4;

QImage Filled(QColor color, int w = 68, int h = 64) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

class RelayCommandTest : public FormTest, public ::testing::WithParamInterface<Link> {
protected:
    void SetUp() override {
        FormTest::SetUp();
        std::filesystem::create_directories(dir.File("ports"));
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{
            "--ports", dir.File("ports"), "--com", std::to_string(kSimCom), "--boards", "1,2,27"});
        ASSERT_TRUE(sim_->Ready()) << sim_->Error();
        TForm1& form = Form();
        comMap_.Apply();
        form.AddressCombo[0]->SetText("1");
        form.AddressCombo[1]->SetText("2");
        GiveChannelsOwnIcons(form);
        Connect(form);
    }
    void TearDown() override {
        FormTest::TearDown();
        sim_.reset();
    }

    void Connect(TForm1& form) {
        if (GetParam() == Link::Serial) {
            TypeInto(form.ComboBoxPort, "COM" + QString::number(kSimCom));
            TypeInto(form.ComboBoxSpeed, "115200");
            Click(form.CheckBoxConnect);
            ASSERT_TRUE(form.COMPort.IsOpen());
            link_ = std::make_unique<SerialLink>(form.COMPort);
        } else {
            TypeInto(form.ComboBoxPort, kLan);
            TypeInto(form.HostIP, "127.0.0.1");
            TypeInto(form.EditPort, QString::number(sim_->TcpPort()));
            Click(form.CheckBoxConnect);
            ASSERT_TRUE(QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000));
        }
        ASSERT_TRUE(form.CheckBoxConnect->Checked());
    }

    // The link the window's replies come back on, for waiting out stray bytes.
    ByteLink& ReplyLink() {
        if (GetParam() == Link::Serial)
            return *link_;
        return *Form().ClientSocket1;
    }

    // Distinct on and off icons for every channel, so a picture tells which was drawn.
    void GiveChannelsOwnIcons(TForm1& form) {
        for (int c = 0; c < kChannels; ++c) {
            form.OnBitmap[c] = TBitmap(Filled(QColor(250, 10 * c, 0)));
            form.OffBitmap[c] = TBitmap(Filled(QColor(0, 10 * c, 250)));
        }
    }

    // Every output and input picture of both boards set to a picture no command draws.
    void MarkPictures(TForm1& form) {
        const TBitmap marker(Filled(Qt::magenta, 120, 120));
        for (int c = 0; c < kChannels; ++c) {
            form.OutImage[c]->SetPicture(marker);
            form.InImage[c]->SetPicture(marker);
        }
    }

    bool AllMarked(TForm1& form, int from, int to) {
        const QImage marker = Filled(Qt::magenta, 120, 120);
        for (int c = from; c < to; ++c)
            if (!ShowsPicture(form.OutImage[c], marker) || !ShowsPicture(form.InImage[c], marker))
                return false;
        return true;
    }

    std::string Coils(int address) { return sim_->Command("coils " + std::to_string(address)); }

    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<SerialLink> link_;
    IsolatedComMap comMap_;
};

TEST_P(RelayCommandTest, WritesAreConfirmedAndSwitchTheCoils) {
    struct Case {
        const char* name;
        std::function<bool(TForm1&)> command;
        std::string coils1;
        std::string coils2;
    };
    const std::vector<Case> cases = {
        {"coil 3 on",
         [](TForm1& f) {
             f.OutState[3] = 1;
             return f.Tovan_send(3, f.OutState[3] != 0);
         },
         "08", "00"},
        {"coil 11 on",
         [](TForm1& f) {
             f.OutState[11] = 7;
             return f.Tovan_send(11, f.OutState[11] != 0);
         },
         "08", "08"},
        {"coil 3 off",
         [](TForm1& f) {
             f.OutState[3] = 0;
             return f.Tovan_send(3, f.OutState[3] != 0);
         },
         "00", "08"},
        {"all on 0", [](TForm1& f) { return f.Tovan_allOn(0); }, "FF", "08"},
        {"all off 1", [](TForm1& f) { return f.Tovan_allOff(1); }, "FF", "00"},
        {"coil 0 off",
         [](TForm1& f) {
             f.OutState[0] = 0;
             return f.Tovan_send(0, f.OutState[0] != 0);
         },
         "FE", "00"},
        {"all off 0", [](TForm1& f) { return f.Tovan_allOff(0); }, "00", "00"},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.command(form));
        EXPECT_EQ(Coils(1), "ok coils 1 " + c.coils1);
        EXPECT_EQ(Coils(2), "ok coils 2 " + c.coils2);
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_P(RelayCommandTest, BadRepliesConfirmNothingAndChangeNoPicture) {
    struct Command {
        const char* name;
        int replyLength;
        std::function<bool(TForm1&)> run; // false: not confirmed, or a read
    };
    const std::vector<Command> commands = {
        {"coil 2 on", 8,
         [](TForm1& f) {
             f.OutState[2] = 1;
             return f.Tovan_send(2, f.OutState[2] != 0);
         }},
        {"all on", 8, [](TForm1& f) { return f.Tovan_allOn(0); }},
        {"all off", 8, [](TForm1& f) { return f.Tovan_allOff(0); }},
        {"read relays", 6,
         [](TForm1& f) {
             f.ReadRelayState(0);
             return false;
         }},
        {"read inputs", 6,
         [](TForm1& f) {
             f.ReadInputState(0);
             return false;
         }},
    };
    struct Fault {
        const char* name;
        std::function<std::string(int replyLength)> fault;
        bool tail; // part of the reply comes after the window has closed
    };
    // Every fault against every command is the core's table; here two of them show that the
    // window draws nothing from a reply the core did not take.
    const std::vector<Fault> faults = {
        {"exception", [](int) { return std::string("exception 2"); }, false},
        {"one byte short", [](int n) { return "split " + std::to_string(n - 1) + " 400"; }, true},
    };
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 1 5A"));
    ASSERT_TRUE(sim_->Ok("inputs 1 C3"));
    const std::array<std::uint8_t, 8> callerState = {1, 0, 1, 0, 0, 1, 0, 1};
    for (const Fault& fault : faults) {
        for (const Command& command : commands) {
            SCOPED_TRACE(std::string(fault.name) + " / " + command.name);
            MarkPictures(form);
            std::copy(callerState.begin(), callerState.end(), form.OutState.begin());
            ASSERT_TRUE(sim_->Ok("fault 1 " + fault.fault(command.replyLength) + " count 1"));

            EXPECT_FALSE(command.run(form));

            EXPECT_TRUE(AllMarked(form, 0, kChannels));
            EXPECT_TRUE(std::equal(callerState.begin(), callerState.end(), form.OutState.begin()));
            if (fault.tail) {
                // The rest of the reply still comes; let it arrive before the next case.
                EXPECT_TRUE(ReplyLink().WaitReadable(5000));
                ReplyLink().DiscardInput();
            }
            ASSERT_TRUE(sim_->Ok("coils 1 5A"));
        }
    }
    // A sound reply after all of them is taken again.
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
    form.ReadRelayState(0);
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(form.OutState[k], (0x5A >> k) & 1) << k;
}

TEST_P(RelayCommandTest, ShortEchoIsNotConfirmedEvenWhereTheMissingByteIsZero) {
    // Board 27, coil 0 on: 1B 05 00 00 FF 00 8E 00, whose last byte equals an empty position.
    TForm1& form = Form();
    form.AddressCombo[0]->SetText("27");
    form.OutState[0] = 1;
    ASSERT_TRUE(sim_->Ok("fault 27 split 7 400 count 1"));
    EXPECT_FALSE(form.Tovan_send(0, form.OutState[0] != 0));
    EXPECT_TRUE(ReplyLink().WaitReadable(5000));
    ReplyLink().DiscardInput();
    // A reply with one byte too many still holds the echo in its first bytes.
    ASSERT_TRUE(sim_->Ok("fault 27 extra count 1"));
    EXPECT_TRUE(form.Tovan_send(0, form.OutState[0] != 0));
    EXPECT_TRUE(form.Tovan_send(0, form.OutState[0] != 0));
}

TEST_P(RelayCommandTest, ReplySplitOverTwoPollsIsCollected) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("fault all split 3 8 count 1"));
    form.OutState[5] = 1;
    EXPECT_TRUE(form.Tovan_send(5, form.OutState[5] != 0));
    ASSERT_TRUE(sim_->Ok("fault all split 3 40 count 1"));
    MarkPictures(form);
    form.ReadRelayState(0);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(form.OutState[k], k == 5 ? 1 : 0) << k;
        EXPECT_TRUE(
            ShowsPicture(form.OutImage[k], (k == 5 ? form.OnBitmap[k] : form.OffBitmap[k]).Image()))
            << k;
    }
}

TEST_P(RelayCommandTest, LateReplyIsNotTakenByTheNextCommand) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 1 FF"));
    ASSERT_TRUE(sim_->Ok("fault 1 late 400 count 1"));
    form.OutState.fill(1);
    MarkPictures(form);
    form.ReadRelayState(0);
    EXPECT_TRUE(AllMarked(form, 0, kChannels));

    // The late reply (all coils on) is waiting when the next read goes out.
    ASSERT_TRUE(ReplyLink().WaitReadable(5000));
    ASSERT_TRUE(sim_->Ok("coils 1 00"));
    form.ReadRelayState(0);
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(form.OutState[k], 0) << k;
        EXPECT_TRUE(ShowsPicture(form.OutImage[k], form.OffBitmap[k].Image())) << k;
    }

    // The same for a write: a late echo of "all on" must not confirm a single-coil write.
    ASSERT_TRUE(sim_->Ok("fault 1 late 400 count 1"));
    EXPECT_FALSE(form.Tovan_allOn(0));
    ASSERT_TRUE(ReplyLink().WaitReadable(5000));
    ASSERT_TRUE(sim_->Ok("fault 1 silence count 1"));
    form.OutState[0] = 0;
    EXPECT_FALSE(form.Tovan_send(0, form.OutState[0] != 0));
}

TEST_P(RelayCommandTest, ReadRelayStateSetsOnlyItsBoard) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 2 05"));
    ASSERT_TRUE(sim_->Ok("coils 1 FF"));
    MarkPictures(form);
    form.OutState.fill(1);
    for (int c = 8; c < 16; ++c)
        form.OutState[c] = static_cast<std::uint8_t>(c % 2);

    form.ReadRelayState(1);

    for (int c = 8; c < 16; ++c) {
        SCOPED_TRACE(c);
        const bool on = c == 8 || c == 10;
        EXPECT_EQ(form.OutState[c], on ? 1 : 0);
        EXPECT_TRUE(
            ShowsPicture(form.OutImage[c], (on ? form.OnBitmap[c] : form.OffBitmap[c]).Image()));
    }
    for (int c = 0; c < 8; ++c)
        EXPECT_EQ(form.OutState[c], 1) << c;
    EXPECT_TRUE(AllMarked(form, 0, 8));
}

TEST_P(RelayCommandTest, InputLampsFollowTheInputByte) {
    const std::vector<std::uint8_t> bytes = {0x80, 0x01, 0xA5, 0x00, 0xFF};
    TForm1& form = Form();
    for (std::uint8_t byte : bytes) {
        SCOPED_TRACE(static_cast<int>(byte));
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        ASSERT_TRUE(sim_->Ok(std::string("inputs 1 ") + hex));
        ASSERT_TRUE(sim_->Ok("inputs 2 FF"));
        MarkPictures(form);
        form.ReadInputState(0);
        for (int k = 0; k < 8; ++k) {
            const bool on = (byte >> k) & 1;
            EXPECT_TRUE(ShowsPicture(form.InImage[k], (on ? form.Image3 : form.Image2)->Picture()))
                << k;
            EXPECT_FALSE(ShowsPicture(form.InImage[k], (on ? form.Image2 : form.Image3)->Picture()))
                << k;
        }
        EXPECT_TRUE(AllMarked(form, 8, 16));
    }
}

TEST_P(RelayCommandTest, AddressIsTheLowByteOfTheText) {
    TForm1& form = Form();
    form.AddressCombo[0]->SetText("300");
    ASSERT_TRUE(sim_->Ok("log clear"));
    form.OutState[3] = 1;
    EXPECT_FALSE(form.Tovan_send(3, form.OutState[3] != 0)); // no board at 44
    const std::vector<SimProcess::LogEntry> log = sim_->Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].hex.substr(0, 12), "2C050003FF00");

    form.AddressCombo[0]->SetText("x1");
    EXPECT_THROW(form.Tovan_send(3, form.OutState[3] != 0), EConvertError);
    EXPECT_EQ(sim_->Log().size(), 1u) << "nothing is sent for an address that is no number";
}

INSTANTIATE_TEST_SUITE_P(BothLinks, RelayCommandTest, ::testing::Values(Link::Serial, Link::Tcp),
                         LinkName);

class LanNotUpTest : public FormTest {};

TEST_F(LanNotUpTest, WritesReportFalseWithoutAConnection) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    form.AddressCombo[0]->SetText("1");
    TypeInto(form.EditPort, QString::number(sim.TcpPort()));
    Click(form.CheckBoxConnect);
    ASSERT_TRUE(form.CheckBoxConnect->Checked());
    // Still connecting: nothing goes out and nothing is waited for.
    ASSERT_FALSE(form.ClientSocket1->Connected());
    form.OutState[1] = 1;
    EXPECT_FALSE(form.Tovan_send(1, form.OutState[1] != 0));
    EXPECT_FALSE(form.Tovan_allOn(0));
    EXPECT_FALSE(form.Tovan_allOff(0));

    // Dropped by the far end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000));
    // The connect has read the board's relays, all off, into the states.
    form.OutState[1] = 1;
    EXPECT_TRUE(form.Tovan_send(1, form.OutState[1] != 0));
    ASSERT_TRUE(sim.Ok("fault all hangup"));
    EXPECT_FALSE(form.Tovan_send(1, form.OutState[1] != 0));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.ClientSocket1->Connected(); }, 5000));
    ASSERT_TRUE(sim.Ok("clear"));
    ASSERT_TRUE(sim.Ok("log clear"));
    EXPECT_FALSE(form.Tovan_send(1, form.OutState[1] != 0));
    EXPECT_FALSE(form.Tovan_allOn(0));
    EXPECT_TRUE(sim.Log().empty());
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 02");
}

} // namespace
