// The relay board commands of the window against the simulated boards, over the simulator's
// pty and over TCP: what is confirmed, what is read back, and what a bad reply leaves alone.
#include "link_helpers.h"
#include "sim_form_fixture.h"

#include "modbus/frames.h"
#include "vcl/exceptions.h"

#include <QPainter>
#include <QTest>

#include <functional>
#include <memory>

namespace {

constexpr int kSimCom = 4;

QImage Filled(QColor color, int w = 68, int h = 64) {
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(color);
    return image;
}

// Distinct on and off icons for every channel, so a picture tells which was drawn.
QColor OnColor(int c) {
    return QColor(250, 10 * c, 0);
}

QColor OffColor(int c) {
    return QColor(0, 10 * c, 250);
}

using Start = std::function<void(TForm1&, const PanelController::Done&)>;

// Runs a command of the window's controller and waits for its outcome.
std::optional<CommandResult> OutcomeOf(TForm1& form, const Start& start) {
    return Await([&](const PanelController::Done& done) { start(form, done); });
}

// Whether the command's outcome came and was a sound, confirmed one.
bool Confirmed(TForm1& form, const Start& start) {
    const std::optional<CommandResult> result = OutcomeOf(form, start);
    EXPECT_TRUE(result) << "no outcome";
    return result && result->Ok();
}

class RelayCommandTest : public SimFormTest, public ::testing::WithParamInterface<Link> {
protected:
    void SetUp() override {
        SimFormTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(StartSim(kSimCom, {"--boards", "1,2,27"}));
        WriteChannelIcons(OnColor, OffColor);
        TForm1& form = Form();
        comMap_.Apply();
        Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
        Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
        Connect(form);
        stray_ = std::make_unique<StrayWatch>(form.Controller());
    }
    void TearDown() override {
        stray_.reset();
        SimFormTest::TearDown();
    }

    void Connect(TForm1& form) {
        ASSERT_TRUE(ConnectTyped(form, GetParam(), kSimCom));
        ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
        // The reads of the boards' states at connect are over before a test begins.
        ASSERT_TRUE(WaitIdle(form));
    }

    // Waits until the part of a reply that came after its wait has arrived, and the line's
    // queue has dropped it as bytes nobody asked for.
    bool TailDropped(int strayBefore) {
        return QTest::qWaitFor([&] { return stray_->bytes > strayBefore; }, 5000);
    }

    // Every output and input picture of both boards set to a picture no command draws.
    void MarkPictures(TForm1& form) {
        const TBitmap marker(Filled(Qt::magenta, 120, 120));
        for (int c = 0; c < kChannels; ++c) {
            Find<TImage>(form, "OutImage", c)->SetPicture(marker);
            Find<TImage>(form, "InImage", c)->SetPicture(marker);
        }
    }

    bool AllMarked(TForm1& form, int from, int to) {
        const QImage marker = Filled(Qt::magenta, 120, 120);
        for (int c = from; c < to; ++c)
            if (!ShowsPicture(Find<TImage>(form, "OutImage", c), marker) ||
                !ShowsPicture(Find<TImage>(form, "InImage", c), marker))
                return false;
        return true;
    }

    bool ShowsChannel(TForm1& form, int c, bool on) {
        return ShowsPicture(Find<TImage>(form, "OutImage", c),
                            Filled(on ? OnColor(c) : OffColor(c)));
    }

    // The relay states the controller holds for channels [from, to).
    std::vector<int> States(TForm1& form, int from, int to) {
        std::vector<int> states;
        for (int c = from; c < to; ++c)
            states.push_back(form.Controller().ChannelAt(c).OutState);
        return states;
    }

    std::unique_ptr<StrayWatch> stray_;
    IsolatedComMap comMap_;
};

TEST_P(RelayCommandTest, WritesAreConfirmedAndSwitchTheCoils) {
    struct Case {
        const char* name;
        Start command;
        std::string coils1;
        std::string coils2;
    };
    const std::vector<Case> cases = {
        {"coil 3 on",
         [](TForm1& f, const PanelController::Done& d) {
             f.Controller().SwitchChannel(3, true, d);
         },
         "08", "00"},
        {"coil 11 on",
         [](TForm1& f, const PanelController::Done& d) {
             f.Controller().SwitchChannel(11, true, d);
         },
         "08", "08"},
        {"coil 3 off",
         [](TForm1& f, const PanelController::Done& d) {
             f.Controller().SwitchChannel(3, false, d);
         },
         "00", "08"},
        {"all on 0", [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOn(0, d); },
         "FF", "08"},
        {"all off 1",
         [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOff(1, d); }, "FF",
         "00"},
        {"coil 0 off",
         [](TForm1& f, const PanelController::Done& d) {
             f.Controller().SwitchChannel(0, false, d);
         },
         "FE", "00"},
        {"all off 0",
         [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOff(0, d); }, "00",
         "00"},
    };
    TForm1& form = Form();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(Confirmed(form, c.command));
        EXPECT_EQ(Coils(1), "ok coils 1 " + c.coils1);
        EXPECT_EQ(Coils(2), "ok coils 2 " + c.coils2);
    }
    // The window's own forwarders queue the same commands.
    form.Tovan_send(5, true);
    form.Tovan_allOn(1);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(Coils(1), "ok coils 1 20");
    EXPECT_EQ(Coils(2), "ok coils 2 FF");
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_P(RelayCommandTest, BadRepliesConfirmNothingAndChangeNoPicture) {
    struct Command {
        const char* name;
        int replyLength;
        Start run;
    };
    const std::vector<Command> commands = {
        {"coil 2 on", 8,
         [](TForm1& f, const PanelController::Done& d) {
             f.Controller().SwitchChannel(2, true, d);
         }},
        {"all on", 8,
         [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOn(0, d); }},
        {"all off", 8,
         [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOff(0, d); }},
        {"read relays", 6,
         [](TForm1& f, const PanelController::Done& d) { f.Controller().ReadRelays(0, d); }},
        {"read inputs", 6,
         [](TForm1& f, const PanelController::Done& d) { f.Controller().ReadInputs(0, d); }},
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
    // The states the window holds, as a sound read gave them: 1 0 1 0 0 1 0 1.
    const std::vector<int> held = {1, 0, 1, 0, 0, 1, 0, 1};
    ASSERT_TRUE(sim_->Ok("coils 1 A5"));
    ASSERT_TRUE(Confirmed(
        form, [](TForm1& f, const PanelController::Done& d) { f.Controller().ReadRelays(0, d); }));
    ASSERT_EQ(States(form, 0, 8), held);
    ASSERT_TRUE(sim_->Ok("coils 1 5A"));
    ASSERT_TRUE(sim_->Ok("inputs 1 C3"));
    for (const Fault& fault : faults) {
        for (const Command& command : commands) {
            SCOPED_TRACE(std::string(fault.name) + " / " + command.name);
            MarkPictures(form);
            ASSERT_TRUE(sim_->Ok("fault 1 " + fault.fault(command.replyLength) + " count 1"));
            const int strayBefore = stray_->bytes;

            const std::optional<CommandResult> result = OutcomeOf(form, command.run);
            ASSERT_TRUE(result);
            EXPECT_FALSE(result->Ok());

            EXPECT_TRUE(AllMarked(form, 0, kChannels));
            EXPECT_EQ(States(form, 0, 8), held);
            if (fault.tail) {
                // The rest of the reply still comes; it is dropped before the next case.
                EXPECT_TRUE(TailDropped(strayBefore));
            }
            ASSERT_TRUE(sim_->Ok("coils 1 5A"));
        }
    }
    // A sound reply after all of them is taken again.
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    for (int k = 0; k < 8; ++k)
        EXPECT_EQ(form.Controller().ChannelAt(k).OutState, (0x5A >> k) & 1) << k;
}

TEST_P(RelayCommandTest, ShortEchoIsNotConfirmedEvenWhereTheMissingByteIsZero) {
    // Board 27, coil 0 on: 1B 05 00 00 FF 00 8E 00, whose last byte equals an empty position.
    TForm1& form = Form();
    const Start on = [](TForm1& f, const PanelController::Done& d) {
        f.Controller().SwitchChannel(0, true, d);
    };
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("27");
    ASSERT_TRUE(sim_->Ok("fault 27 split 7 400 count 1"));
    const int strayBefore = stray_->bytes;
    EXPECT_FALSE(Confirmed(form, on));
    EXPECT_TRUE(TailDropped(strayBefore));
    // A reply with one byte too many still holds the echo in its first bytes.
    ASSERT_TRUE(sim_->Ok("fault 27 extra count 1"));
    EXPECT_TRUE(Confirmed(form, on));
    EXPECT_TRUE(Confirmed(form, on));
}

TEST_P(RelayCommandTest, ReplySplitOverTwoPollsIsCollected) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("fault all split 3 8 count 1"));
    EXPECT_TRUE(Confirmed(form, [](TForm1& f, const PanelController::Done& d) {
        f.Controller().SwitchChannel(5, true, d);
    }));
    ASSERT_TRUE(sim_->Ok("fault all split 3 40 count 1"));
    MarkPictures(form);
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(form.Controller().ChannelAt(k).OutState, k == 5 ? 1 : 0) << k;
        EXPECT_TRUE(ShowsChannel(form, k, k == 5)) << k;
    }
}

TEST_P(RelayCommandTest, LateReplyIsNotTakenByTheNextCommand) {
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 1 FF"));
    ASSERT_TRUE(sim_->Ok("fault 1 late 400 count 1"));
    MarkPictures(form);
    int strayBefore = stray_->bytes;
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_TRUE(AllMarked(form, 0, kChannels));
    EXPECT_EQ(States(form, 0, 8), std::vector<int>(8, 0));

    // The late reply (all coils on) comes after its wait, and is not taken by the next read.
    ASSERT_TRUE(TailDropped(strayBefore));
    ASSERT_TRUE(sim_->Ok("coils 1 00"));
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(form.Controller().ChannelAt(k).OutState, 0) << k;
        EXPECT_TRUE(ShowsChannel(form, k, false)) << k;
    }

    // The same for a write: a late echo of "all on" must not confirm a single-coil write.
    ASSERT_TRUE(sim_->Ok("fault 1 late 400 count 1"));
    strayBefore = stray_->bytes;
    EXPECT_FALSE(Confirmed(
        form, [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOn(0, d); }));
    ASSERT_TRUE(TailDropped(strayBefore));
    ASSERT_TRUE(sim_->Ok("fault 1 silence count 1"));
    EXPECT_FALSE(Confirmed(form, [](TForm1& f, const PanelController::Done& d) {
        f.Controller().SwitchChannel(0, false, d);
    }));
}

TEST_P(RelayCommandTest, ReadRelayStateSetsOnlyItsBoard) {
    TForm1& form = Form();
    // The states the window holds before: board 0 all on, board 1 on at its odd channels.
    ASSERT_TRUE(sim_->Ok("coils 1 FF"));
    ASSERT_TRUE(sim_->Ok("coils 2 AA"));
    form.ReadRelayState(0);
    form.ReadRelayState(1);
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_EQ(States(form, 0, 8), std::vector<int>(8, 1));
    ASSERT_EQ(States(form, 8, 16), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
    ASSERT_TRUE(sim_->Ok("coils 2 05"));
    ASSERT_TRUE(sim_->Ok("coils 1 00"));
    MarkPictures(form);

    form.ReadRelayState(1);
    ASSERT_TRUE(WaitIdle(form));

    for (int c = 8; c < 16; ++c) {
        SCOPED_TRACE(c);
        const bool on = c == 8 || c == 10;
        EXPECT_EQ(form.Controller().ChannelAt(c).OutState, on ? 1 : 0);
        EXPECT_TRUE(ShowsChannel(form, c, on));
    }
    EXPECT_EQ(States(form, 0, 8), std::vector<int>(8, 1));
    EXPECT_TRUE(AllMarked(form, 0, 8));
}

TEST_P(RelayCommandTest, InputLampsFollowTheInputByte) {
    const std::vector<std::uint8_t> bytes = {0x80, 0x01, 0xA5, 0x00, 0xFF};
    TForm1& form = Form();
    const QImage& lampOff = Find<TImage>(form, "Image2")->Picture();
    const QImage& lampOn = Find<TImage>(form, "Image3")->Picture();
    for (std::uint8_t byte : bytes) {
        SCOPED_TRACE(static_cast<int>(byte));
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", byte);
        ASSERT_TRUE(sim_->Ok(std::string("inputs 1 ") + hex));
        ASSERT_TRUE(sim_->Ok("inputs 2 FF"));
        MarkPictures(form);
        form.ReadInputState(0);
        ASSERT_TRUE(WaitIdle(form));
        for (int k = 0; k < 8; ++k) {
            const bool on = (byte >> k) & 1;
            TImage* lamp = Find<TImage>(form, "InImage", k);
            EXPECT_TRUE(ShowsPicture(lamp, on ? lampOn : lampOff)) << k;
            EXPECT_FALSE(ShowsPicture(lamp, on ? lampOff : lampOn)) << k;
        }
        EXPECT_TRUE(AllMarked(form, 8, 16));
    }
}

TEST_P(RelayCommandTest, AnAddressOutsideTheBusIsRefusedNotCutToItsLowByte) {
    TForm1& form = Form();
    // Its low byte would reach the board at 44, and 256 every device.
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("300");
    ASSERT_TRUE(sim_->Ok("log clear"));
    EXPECT_FALSE(Confirmed(form, [](TForm1& f, const PanelController::Done& d) {
        f.Controller().SwitchChannel(3, true, d);
    }));
    EXPECT_TRUE(form.StatusFailureText().contains("300 is no bus address (0 to 247)"))
        << form.StatusFailureText().toStdString();
    try {
        form.Tovan_send(3, true);
        ADD_FAILURE() << "an address outside the bus is no address";
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "300 is no bus address (0 to 247)");
    }
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_TRUE(sim_->Log().empty());

    Find<TComboBox>(form, "AddressCombo", 0)->SetText("x1");
    EXPECT_THROW(form.Tovan_send(3, true), EConvertError);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_TRUE(sim_->Log().empty()) << "nothing is sent for an address that is no number";
}

INSTANTIATE_TEST_SUITE_P(BothLinks, RelayCommandTest, ::testing::Values(Link::Serial, Link::Tcp),
                         LinkName);

class LanNotUpTest : public FormTest {};

// Runs the commands together and gives their outcomes once all have come.
std::vector<CommandResult> RunAll(TForm1& form, const std::vector<Start>& starts) {
    auto results = std::make_shared<std::vector<CommandResult>>();
    for (const Start& start : starts)
        start(form, [results](const CommandResult& r) { results->push_back(r); });
    EXPECT_TRUE(QTest::qWaitFor([&] { return results->size() == starts.size(); }, 10000));
    return *results;
}

TEST_F(LanNotUpTest, WritesReportFalseWithoutAConnection) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    TypeInto(Find<TEdit>(form, "EditPort"), QString::number(sim.TcpPort()));
    Click(Find(form, "CheckBoxConnect"));
    ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    // Still connecting: nothing goes out and nothing is waited for.
    ASSERT_EQ(form.Controller().State(), LinkState::Connecting);
    const std::vector<Start> writes = {
        [](TForm1& f, const PanelController::Done& d) { f.Controller().SwitchChannel(1, true, d); },
        [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOn(0, d); },
        [](TForm1& f, const PanelController::Done& d) { f.Controller().AllOff(0, d); },
    };
    for (const CommandResult& result : RunAll(form, writes))
        EXPECT_EQ(result.reason, Reason::NoLink);

    // Dropped by the far end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000));
    // The connect has read the board's relays, all off, into the states.
    ASSERT_TRUE(WaitIdle(form));
    const Start on = [](TForm1& f, const PanelController::Done& d) {
        f.Controller().SwitchChannel(1, true, d);
    };
    EXPECT_TRUE(Confirmed(form, on));
    ASSERT_TRUE(sim.Ok("fault all hangup"));
    EXPECT_FALSE(Confirmed(form, on));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().State() != LinkState::Up; }, 5000));
    ASSERT_TRUE(sim.Ok("log clear"));
    for (const CommandResult& result : RunAll(form, {on, writes[1]}))
        EXPECT_EQ(result.reason, Reason::NoLink);
    EXPECT_TRUE(sim.Log().empty());
    ASSERT_TRUE(sim.Ok("clear"));
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 02");
}

} // namespace
