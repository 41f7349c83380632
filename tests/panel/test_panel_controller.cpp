// The panel's controller without a window: channel modes, TIME pulses on a clock the test
// moves, the order of the queue, polling and its back-off, a lost line coming back, and a
// controller that goes away during an exchange. The devices answer from a pty in this process.
#include "line_device.h"

#include "device_panel.h"
#include "isolated_ports.h"
#include "modbus/frames.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
#include "support/temp_dir.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

constexpr int kCom = 7;
constexpr int kWaitMs = 5000;

// Only the first `length` bytes of the frame's buffer go on the line, so this copy is what a
// recorded request can be compared with.
Bytes Sent(const Frame& frame) {
    return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

// The members are built in declaration order: dir_ first, then ports_, which takes dir_. SetUp
// then points COM kCom at the pty and builds a panel on the clock the test moves.
class PanelControllerTest : public ::testing::Test {
protected:
    // Some tests call this again inside a loop to get a fresh panel for each case. Assigning
    // panel_ destroys the previous panel and repoints COM kCom at the device's current slave path.
    void SetUp() override {
        ASSERT_TRUE(device_.Ok());
        PointComAt(device_.SlavePath());
        panel_ = PanelOnCom(&clock_, kCom);
    }
    // The panel is dropped first, while the device, its pty and the port directory still exist.
    void TearDown() override { panel_.reset(); }

    void PointComAt(const std::string& path) { ::PointComAt(dir_, kCom, path); }

    // Connects, and lets the reads that follow every connect go through.
    void Connect() {
        // If the link is not up, ASSERT_EQ returns from Connect only, and the message carries the
        // panel's own account of the link.
        panel_->Connect();
        ASSERT_EQ(panel_->State(), LinkState::Up) << panel_->LinkStateText().toStdString();
        // The reads that a connect starts are let finish and then forgotten, so that a test's
        // Requests() holds only the frames its own actions caused.
        Settle();
        device_.ClearRequests();
    }

    // Until the line is free and nothing waits for it.
    bool Settle() {
        // False when the panel is still busy or still has work waiting after kWaitMs; callers
        // assert on it.
        return QTest::qWaitFor([&] { return PanelTestHook::Idle(*panel_); }, kWaitMs);
    }

    // The mode goes in first and then the time; seconds defaults to 0, which the TIME tests treat
    // as a pulse with no end.
    void Configure(int n, ChannelMode mode, int seconds = 0) {
        panel_->SetChannelMode(n, static_cast<int>(mode));
        panel_->SetChannelTime(n, seconds);
    }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
    LineDevice device_;
    // The panel's only time source: timers and pulse ends move only when the test calls Advance.
    ManualClock clock_;
    std::unique_ptr<PanelController> panel_;
};

TEST_F(PanelControllerTest, EachModeSwitchesItsRelayAndShowsWhatTheBoardConfirmed) {
    Connect();
    const int coil = 3;
    // The steps run in order on this one channel and keep its state between them. The bistable
    // steps depend on that: the second press turns off the relay that the first press switched on.
    const int n = ChannelOf(1, coil); // board at address 2
    struct Step {
        const char* what;
        ChannelMode mode;
        bool press; // false: release
        bool relayOn;
        Shown shown;
    };
    const Step steps[] = {
        {"monostable press", ChannelMode::Monostable, true, true, Shown::On},
        {"monostable release", ChannelMode::Monostable, false, false, Shown::Off},
        {"bistable press", ChannelMode::Bistable, true, true, Shown::On},
        {"bistable release does nothing", ChannelMode::Bistable, false, true, Shown::On},
        {"bistable press again", ChannelMode::Bistable, true, false, Shown::Off},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Configure(n, step.mode);
        step.press ? panel_->Press(n) : panel_->Release(n);
        ASSERT_TRUE(Settle());
        // The relay is read on the simulated board itself, not from the panel's view, so both what
        // the board holds and what the panel shows are checked.
        const Device& board = device_.Bus().At(device_.Bus().IndexOf(2));
        EXPECT_EQ((board.coils >> coil) & 1, step.relayOn ? 1 : 0);
        EXPECT_EQ(panel_->ChannelAt(n).shown, step.shown);
    }
    // A monostable press leaves the stored state 0: the release is what switches off.
    EXPECT_EQ(panel_->ChannelAt(n).OutState, 0);
}

TEST_F(PanelControllerTest, AnUnconfirmedBistablePressIsRepeatedByTheNextOne) {
    Connect();
    Configure(2, ChannelMode::Bistable);
    // The board at address 1 hears the press but does not answer, so the write stays unconfirmed
    // and the stored state and display do not move.
    device_.Silence(1);
    panel_->Press(2);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(panel_->ChannelAt(2).OutState, 0);
    EXPECT_EQ(panel_->ChannelAt(2).shown, Shown::Off);
    device_.Unsilence(1);
    device_.ClearRequests();
    panel_->Press(2);
    ASSERT_TRUE(Settle());
    // Only one frame goes out, and it is an on. The toggle starts again from the stored 0, so the
    // lost press is neither resent nor counted as having switched.
    ASSERT_EQ(device_.Requests().size(), 1u);
    EXPECT_EQ(device_.Requests()[0], Sent(WriteCoilFrame(1, 2, true)));
    EXPECT_EQ(panel_->ChannelAt(2).shown, Shown::On);
}

TEST_F(PanelControllerTest, ATimePulseEndsAfterItsTimeAndAPressDuringItStartsTheTimeAgain) {
    Connect();
    Configure(5, ChannelMode::Time, 3);
    panel_->Press(5);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(panel_->ChannelAt(5).shown, Shown::On);
    // With a 3 s pulse started at t=0, the second press at t=2000 moves the end to t=5000. The old
    // end at t=3000 falls inside the 2999 ms advance and sends no off.
    clock_.Advance(2000);
    // Pressed again with one second left: the pulse runs three seconds from here.
    panel_->Press(5);
    ASSERT_TRUE(Settle());
    clock_.Advance(2999);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(panel_->ChannelAt(5).shown, Shown::On);
    device_.ClearRequests();
    // This reaches t=5000, exactly three seconds after the second press, and one off frame goes
    // out.
    clock_.Advance(1);
    ASSERT_TRUE(Settle());
    ASSERT_EQ(device_.Requests().size(), 1u);
    EXPECT_EQ(device_.Requests()[0], Sent(WriteCoilFrame(1, 5, false)));
    EXPECT_EQ(panel_->ChannelAt(5).shown, Shown::Off);
}

TEST_F(PanelControllerTest, EachConfirmedReplyChangesAChannelOnceAndStoresItsStateOnce) {
    Connect();
    const int n = 3;
    struct Step {
        const char* what;
        ChannelMode mode;
        std::function<void(PanelController&)> act;
        int changes;        // ChannelChanged(n) from the act to the line at rest
        std::uint8_t state; // OutState after it
        Shown shown;
    };
    const Step steps[] = {
        {"monostable press", ChannelMode::Monostable, [](PanelController& p) { p.Press(n); }, 1, 0,
         Shown::On},
        {"monostable release", ChannelMode::Monostable, [](PanelController& p) { p.Release(n); }, 1,
         0, Shown::Off},
        {"bistable press", ChannelMode::Bistable, [](PanelController& p) { p.Press(n); }, 1, 1,
         Shown::On},
        {"bistable press again", ChannelMode::Bistable, [](PanelController& p) { p.Press(n); }, 1,
         0, Shown::Off},
        {"time press", ChannelMode::Time, [](PanelController& p) { p.Press(n); }, 1, 0, Shown::On},
        {"all off", ChannelMode::Bistable, [](PanelController& p) { p.AllOff(0); }, 1, 0,
         Shown::Off},
        {"all on", ChannelMode::Bistable, [](PanelController& p) { p.AllOn(0); }, 1, 1, Shown::On},
        {"read of the relays", ChannelMode::Bistable, [](PanelController& p) { p.ReadRelays(0); },
         1, 1, Shown::On},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        Configure(n, step.mode);
        // The channel is let settle before the spy exists, so signals from Configure or an earlier
        // step are not counted.
        ASSERT_TRUE(Settle());
        QSignalSpy changes(panel_.get(), &PanelController::ChannelChanged);
        step.act(*panel_);
        ASSERT_TRUE(Settle());
        int ofChannel = 0;
        // The first argument of ChannelChanged is the channel number; signals for other channels,
        // such as the rest of the board on AllOn, are skipped.
        for (const QList<QVariant>& change : changes)
            ofChannel += change.at(0).toInt() == n ? 1 : 0;
        EXPECT_EQ(ofChannel, step.changes);
        EXPECT_EQ(panel_->ChannelAt(n).OutState, step.state);
        EXPECT_EQ(panel_->ChannelAt(n).shown, step.shown);
    }
}

TEST_F(PanelControllerTest, APulseCountsFromItsSwitchOnGoingOutNotFromItsReply) {
    struct Case {
        const char* what;
        std::function<void(PanelController&)> start;
        int coil;
    };
    const Case cases[] = {
        {"a TIME press",
         [](PanelController& p) {
             p.SetChannelMode(5, static_cast<int>(ChannelMode::Time));
             p.SetChannelTime(5, 3);
             p.Press(5);
         },
         5},
        {"a script's pulse", [](PanelController& p) { p.Pulse(6, 3000, {}); }, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh panel on the same device, and Connect clears the requests that
        // the previous case left.
        SetUp();
        Connect();
        // The board takes 300 ms of the panel's clock to answer the switch-on.
        device_.onRequest = [this](const Bytes&) { clock_.Advance(300); };
        c.start(*panel_);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return panel_->ChannelAt(c.coil).shown == Shown::On; }, kWaitMs));
        // The hook is cleared so that later requests, including the off, no longer move the clock.
        device_.onRequest = nullptr;
        ASSERT_TRUE(Settle());
        device_.ClearRequests();
        // Three seconds after the on went out, not after its reply came.
        clock_.Advance(2699);
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(device_.Requests().empty());
        clock_.Advance(1);
        ASSERT_TRUE(Settle());
        EXPECT_EQ(device_.Requests(), std::vector<Bytes>{Sent(WriteCoilFrame(1, c.coil, false))});
        EXPECT_EQ(panel_->ChannelAt(c.coil).shown, Shown::Off);
    }
}

TEST_F(PanelControllerTest, AnAddressThatNamesNoDeviceSendsNothingAndSaysWhy) {
    Connect();
    struct Case {
        const char* text;
        const char* why;
    };
    const Case cases[] = {
        {"abc", "'abc' is not a valid integer value"},
        {"", "'' is not a valid integer value"},
        {"256", "256 is no bus address (0 to 247)"},
        {"300", "300 is no bus address"},
        {"-1", "-1 is no bus address"},
    };
    // One channel of each mode on board 0, so that Press and Release below go through every mode's
    // path with an invalid address.
    Configure(0, ChannelMode::Monostable);
    Configure(1, ChannelMode::Bistable);
    Configure(2, ChannelMode::Time, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        panel_->SetBoardAddressText(0, c.text);
        device_.ClearRequests();
        QSignalSpy failures(panel_.get(), &PanelController::Failure);
        std::vector<Reason> reasons;
        const auto keep = [&](const CommandResult& r) { reasons.push_back(r.reason); };
        // Five calls with callbacks, plus the Pulse below with its own, make the six outcomes
        // waited for.
        panel_->SwitchChannel(0, true, keep);
        panel_->AllOn(0, keep);
        panel_->AllOff(0, keep);
        panel_->ReadRelays(0, keep);
        panel_->ReadInputs(0, keep);
        EXPECT_TRUE(reasons.empty()) << "an outcome never comes inside the call";
        // Press and Release have no callback; they show up only as Failure signals and as sent
        // frames, of which there must be none.
        for (int n = 0; n < 3; ++n) {
            panel_->Press(n);
            panel_->Release(n);
        }
        panel_->Pulse(3, 1000, [&](const PanelController::PulseOutcome& o) { keep(o.on); });
        // The callbacks come later, from the event loop, so the test waits for all six instead of
        // counting at once.
        ASSERT_TRUE(QTest::qWaitFor([&] { return reasons.size() == 6u; }, kWaitMs));
        ASSERT_TRUE(Settle());
        // 2000 ms passes both the 1 s TIME channel's end and the 1000 ms pulse, so any off they
        // would send would be recorded by now.
        clock_.Advance(2000);
        ASSERT_TRUE(Settle());
        EXPECT_TRUE(device_.Requests().empty());
        for (Reason reason : reasons)
            EXPECT_EQ(reason, Reason::NoLink);
        ASSERT_FALSE(failures.isEmpty());
        for (const QList<QVariant>& failure : failures)
            EXPECT_TRUE(failure.at(0).toString().contains(c.why))
                << failure.at(0).toString().toStdString();
        // An address text that names no device reads back as address 0.
        EXPECT_EQ(panel_->BoardAddress(0), 0);
    }
    // A held output's off goes where its press went, whatever the field says meanwhile.
    panel_->SetBoardAddressText(0, "1");
    panel_->Press(0);
    ASSERT_TRUE(Settle());
    panel_->SetBoardAddressText(0, "x");
    device_.ClearRequests();
    panel_->Release(0);
    ASSERT_TRUE(Settle());
    // The release uses the address stored at press time, not the field's "x", so it still reaches
    // address 1.
    EXPECT_EQ(device_.Requests(), std::vector<Bytes>{Sent(WriteCoilFrame(1, 0, false))});
}

TEST_F(PanelControllerTest, ATimeChannelWithoutTimeStaysOn) {
    Connect();
    // A time of 0 seconds gives a TIME channel no end.
    Configure(6, ChannelMode::Time, 0);
    panel_->Press(6);
    ASSERT_TRUE(Settle());
    device_.ClearRequests();
    // An hour on the panel's clock passes with no off frame, and the relay at address 1, coil 6,
    // is still on.
    clock_.Advance(3600 * 1000);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(device_.Requests().empty());
    EXPECT_EQ((device_.Bus().At(device_.Bus().IndexOf(1)).coils >> 6) & 1, 1);
}

TEST_F(PanelControllerTest, OperatorCommandsGoInTheirOrderAndBeforeBackgroundWork) {
    Connect();
    Configure(0, ChannelMode::Monostable);
    // All queued while the line is still busy with the first: the release stays behind its
    // press, and the poll and the pulse end wait for every command of the operator.
    Configure(9, ChannelMode::Time, 1);
    // Channel 9 is coil 1 at address 2, as the expected frames show. Its 1 s pulse end becomes due
    // at the clock_.Advance(1000) below.
    panel_->Press(9);
    ASSERT_TRUE(Settle());
    device_.ClearRequests();
    // With address 2 silent, AllOn(1) waits for its reply window, and every call below is queued
    // behind it.
    device_.Silence(2);
    panel_->AllOn(1);                                          // runs first, into silence
    panel_->ReadBoard(0, ExchangeQueue::Priority::Background); // background
    clock_.Advance(1000);                                      // the pulse end: background
    panel_->Press(0);
    panel_->Release(0);
    ASSERT_TRUE(Settle());
    // AllOn goes first. The operator's press and release of channel 0 follow. Then comes the
    // background work: the board read's coils, the pulse end, and last the board read's inputs.
    const std::vector<Bytes> expected = {
        Sent(WriteAllCoilsFrame(2, true)), Sent(WriteCoilFrame(1, 0, true)),
        Sent(WriteCoilFrame(1, 0, false)), Sent(ReadCoilsFrame(1)),
        Sent(WriteCoilFrame(2, 1, false)), Sent(ReadInputsFrame(1)),
    };
    EXPECT_EQ(device_.Requests(), expected);
}

TEST_F(PanelControllerTest, ASilentBoardIsMarkedAndPolledLessOftenUntilItAnswers) {
    Connect();
    // With a 100 ms period, a silent board is polled at 100, then 100+200=300, then 300+400=700.
    // The loop steps the clock 10 ms at a time and records the clock each time a request appears.
    panel_->SetPollPeriodMs(100);
    QSignalSpy marks(panel_.get(), &PanelController::BoardMarked);
    device_.Silence(2);
    panel_->SetPolling(1, true);
    // Each silent poll doubles the wait for the next: 100, 200, 400 ms.
    std::vector<qint64> pollsAt;
    for (int ms = 0; ms < 800; ms += 10) {
        const std::size_t before = device_.Requests().size();
        clock_.Advance(10);
        ASSERT_TRUE(Settle());
        if (device_.Requests().size() > before)
            pollsAt.push_back(clock_.NowMs());
    }
    EXPECT_EQ(pollsAt, (std::vector<qint64>{100, 300, 700}));
    EXPECT_FALSE(panel_->BoardAt(1).answering);
    // Only the coils are asked of a silent board: the inputs would cost another window.
    for (const Bytes& request : device_.Requests())
        EXPECT_EQ(request, Sent(ReadCoilsFrame(2)));

    // The clock stands at 800 after the loop. The next poll is due at 700+800=1500, so the 800 ms
    // advance to 1600 covers it, and the answer marks the board as answering again.
    device_.Unsilence(2);
    clock_.Advance(800);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(panel_->BoardAt(1).answering);
    ASSERT_FALSE(marks.isEmpty());
    // The second argument of BoardMarked is the answering flag, and the last mark must set it.
    EXPECT_TRUE(marks.last().at(1).toBool());
    panel_->SetPolling(1, false);
    device_.ClearRequests();
    // With polling off, ten seconds pass and nothing is sent.
    clock_.Advance(10000);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(device_.Requests().empty());
}

TEST_F(PanelControllerTest, ALostLineIsShownAndComesBackByItself) {
    Connect();
    QSignalSpy failures(panel_.get(), &PanelController::Failure);
    QSignalSpy notes(panel_.get(), &PanelController::Note);
    // The pty's far end is closed; the panel must notice it and report the loss.
    device_.HangUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->State() == LinkState::Lost; }, kWaitMs));
    ASSERT_FALSE(failures.isEmpty());
    EXPECT_TRUE(failures.last().at(0).toString().contains("lost"));
    // While away, a command ends at once as not connected.
    bool ended = false;
    panel_->SwitchChannel(0, true, [&](const CommandResult& result) {
        ended = true;
        EXPECT_EQ(result.reason, Reason::NoLink);
    });
    EXPECT_FALSE(ended) << "an outcome never comes inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return ended; }, kWaitMs));

    // The device gives a new pty, so COM kCom is repointed at the current slave path before the
    // retry.
    device_.PlugIn();
    PointComAt(device_.SlavePath());
    clock_.Advance(1000);
    // The state is checked straight after the advance, without waiting, so the reconnect is
    // expected to run inside the 1000 ms advance itself.
    ASSERT_EQ(panel_->State(), LinkState::Up);
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().at(0).toString().contains("connected again"));
    // Coming back reads what the boards hold.
    ASSERT_TRUE(Settle());
    EXPECT_FALSE(device_.Requests().empty());
}

TEST_F(PanelControllerTest, WhatNoSoundReplySaidStaysUnknown) {
    // The board at address 2 is silent during the connect reads, so board index 1 starts out
    // unknown while board index 0 is read.
    device_.Silence(2);
    Connect();
    // A board counts as known only when its inputs and every one of its channels are known. The
    // unknown check needs all of them unknown, so a partly known board fails both.
    auto known = [&](int b) {
        bool all = panel_->BoardAt(b).inputsKnown;
        for (int k = 0; k < kChannelsPerBoard; ++k)
            all = all && panel_->ChannelAt(ChannelOf(b, k)).known;
        return all;
    };
    auto unknown = [&](int b) {
        bool none = !panel_->BoardAt(b).inputsKnown;
        for (int k = 0; k < kChannelsPerBoard; ++k)
            none = none && !panel_->ChannelAt(ChannelOf(b, k)).known;
        return none;
    };
    // The reads at connect: board 1 answered, board 2 did not.
    EXPECT_TRUE(known(0));
    EXPECT_TRUE(unknown(1));
    // The first sound reply tells the truth.
    device_.Unsilence(2);
    panel_->ReadBoard(1);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(known(1));
    // A board that stops answering is no longer known.
    device_.Silence(1);
    panel_->ReadBoard(0);
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(unknown(0));
    EXPECT_TRUE(known(1));
}

TEST_F(PanelControllerTest, AControllerGoesAwayDuringAnExchangeWithoutCallingBack) {
    Connect();
    // With address 1 silent, ReadRelays waits on the line and AllOn is queued behind it, so one
    // exchange is in flight and one is waiting when the panel is destroyed.
    device_.Silence(1);
    bool called = false;
    panel_->ReadRelays(0, [&](const CommandResult&) { called = true; });
    panel_->AllOn(0, [&](const CommandResult&) { called = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->Busy(); }, kWaitMs));
    panel_.reset();
    // Pending events and timers get 50 ms to run, and neither callback may come from a destroyed
    // panel.
    QTest::qWait(50);
    EXPECT_FALSE(called);
}

TEST_F(PanelControllerTest, ReadsDrawWhatTheBoardHoldsAndABadAddressSendsNothing) {
    Connect();
    Device& board = device_.Bus().At(device_.Bus().IndexOf(1));
    // In 0xA5, bits 0, 2, 5 and 7 are set. For k=2, (0xA5 >> 2) & 1 is 1, so channel 2 must show
    // On with OutState 1.
    board.coils = 0xA5;
    board.inputs = 0x0F;
    QSignalSpy inputs(panel_.get(), &PanelController::InputsRead);
    panel_->ReadBoard(0, ExchangeQueue::Priority::Operator);
    ASSERT_TRUE(Settle());
    for (int k = 0; k < kChannelsPerBoard; ++k) {
        EXPECT_EQ(panel_->ChannelAt(k).shown, (0xA5 >> k) & 1 ? Shown::On : Shown::Off) << k;
        EXPECT_EQ(panel_->ChannelAt(k).OutState, (0xA5 >> k) & 1) << k;
    }
    ASSERT_EQ(inputs.size(), 1);
    // The second argument of InputsRead carries the board's input bits.
    EXPECT_EQ(inputs[0].at(1).value<BoardBits>().to_ulong(), 0x0Fu);

    device_.ClearRequests();
    // The previous address was valid. An invalid text must make AllOn send nothing and not throw.
    panel_->SetBoardAddressText(0, "abc");
    EXPECT_NO_THROW(panel_->AllOn(0));
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(device_.Requests().empty());
}

// A gateway the client cannot even try is a failed connect, told after the call, never an
// exception out of the panel.
TEST_F(PanelControllerTest, AGatewayThatCannotBeTriedIsAFailedConnectNotAnException) {
    struct Case {
        const char* host;
        const char* port;
        const char* says;
    };
    const Case cases[] = {{"plc.local", "502", "'plc.local' is not an IPv4 address"},
                          {"127.0.0.256", "502", "is not an IPv4 address"},
                          {"127.0.0.1", "70000", "70000 is not a TCP port"}};
    for (const Case& c : cases) {
        LinkSettings link = panel_->Link();
        // kLan switches the link to the gateway, so the connect uses the host and TCP port fields.
        link.port = kLan;
        link.host = c.host;
        link.tcpPort = c.port;
        panel_->SetLinkSettings(link);
        QSignalSpy failed(panel_.get(), &PanelController::ConnectFailed);
        EXPECT_NO_THROW(panel_->Connect()) << c.host;
        // Nothing may be reported inside Connect; the failure comes later, through the event loop.
        EXPECT_TRUE(failed.isEmpty()) << "told inside the call: " << c.host;
        ASSERT_TRUE(QTest::qWaitFor([&] { return !failed.isEmpty(); }, kWaitMs)) << c.host;
        EXPECT_TRUE(failed[0].at(0).toString().contains(c.says))
            << failed[0].at(0).toString().toStdString();
        EXPECT_NE(panel_->State(), LinkState::Up);
    }
}

// ---- The end: every relay gets what it is owed before the line closes.

// The panel's end, waited for; false when Ended did not come in time.
bool EndAndWait(PanelController& panel) {
    // The spy exists before End, so an Ended emitted inside the call is also counted. Exactly one
    // is expected.
    QSignalSpy ended(&panel, &PanelController::Ended);
    panel.End();
    return QTest::qWaitFor([&] { return ended.size() == 1; }, kWaitMs);
}

TEST_F(PanelControllerTest, TheEndSendsTheOffsOwedThenClosesTheLine) {
    const auto on = [](int address, int coil) { return Sent(WriteCoilFrame(address, coil, true)); };
    const auto off = [](int address, int coil) {
        return Sent(WriteCoilFrame(address, coil, false));
    };
    const auto shownOn = [](PanelController& panel, int n) {
        return QTest::qWaitFor([&] { return panel.ChannelAt(n).shown == Shown::On; }, kWaitMs);
    };
    struct Case {
        const char* name;
        // Brings about what is owed, on the clock the test moves.
        std::function<void(PanelController&, ManualClock&)> before;
        // Every request the boards hear from the case's start to the end's.
        std::vector<Bytes> frames;
    };
    const Case cases[] = {
        {"nothing owed", [](PanelController&, ManualClock&) {}, {}},
        {"a TIME pulse running",
         [&](PanelController& panel, ManualClock& clock) {
             panel.SetChannelMode(5, static_cast<int>(ChannelMode::Time));
             panel.SetChannelTime(5, 5);
             panel.Press(5);
             // The case stops here if the on is never shown. Even then, the ASSERT returns only
             // from this lambda, which is why the loop checks HasFatalFailure.
             ASSERT_TRUE(shownOn(panel, 5));
             // 1500 ms into a 5 s pulse, so the end comes well before the pulse's own time and
             // must send the off early.
             clock.Advance(1500);
         },
         {on(1, 5), off(1, 5)}},
        {"a TIME pulse whose switch-on is still to go out",
         [](PanelController& panel, ManualClock&) {
             panel.SetChannelMode(6, static_cast<int>(ChannelMode::Time));
             panel.SetChannelTime(6, 5);
             // End follows right after the press, so the end must let the switch-on go out before
             // the off.
             panel.Press(6);
         },
         {on(1, 6), off(1, 6)}},
        {"a TIME pulse whose end waits behind the operator's read",
         [&](PanelController& panel, ManualClock& clock) {
             panel.SetChannelMode(7, static_cast<int>(ChannelMode::Time));
             panel.SetChannelTime(7, 1);
             panel.Press(7);
             ASSERT_TRUE(shownOn(panel, 7));
             // The operator's read of board index 1 goes out between the on and the off, as the
             // expected frames show.
             panel.ReadRelays(1);
             clock.Advance(1000);
         },
         {on(1, 7), Sent(ReadCoilsFrame(2)), off(1, 7)}},
        {"a MONOSTABIL output held",
         [&](PanelController& panel, ManualClock&) {
             panel.SetChannelMode(ChannelOf(1, 3), static_cast<int>(ChannelMode::Monostable));
             panel.Press(ChannelOf(1, 3));
             ASSERT_TRUE(shownOn(panel, ChannelOf(1, 3)));
         },
         {on(2, 3), off(2, 3)}},
        {"a MONOSTABIL output let go before: its off once",
         [](PanelController& panel, ManualClock&) {
             panel.SetChannelMode(2, static_cast<int>(ChannelMode::Monostable));
             panel.Press(2);
             // The release already queues an off, so the end must not add another: only one off is
             // expected.
             panel.Release(2);
         },
         {on(1, 2), off(1, 2)}},
        {"a MONOSTABIL output whose mode changed while it was held",
         [&](PanelController& panel, ManualClock&) {
             panel.SetChannelMode(4, static_cast<int>(ChannelMode::Monostable));
             panel.Press(4);
             // The channel is held under Monostable when its mode changes to Bistable, and the off
             // is still owed.
             panel.SetChannelMode(4, static_cast<int>(ChannelMode::Bistable));
             ASSERT_TRUE(shownOn(panel, 4));
         },
         {on(1, 4), off(1, 4)}},
        {"a script's pulse running",
         [&](PanelController& panel, ManualClock& clock) {
             panel.Pulse(ChannelOf(1, 6), 5000, {});
             ASSERT_TRUE(shownOn(panel, ChannelOf(1, 6)));
             clock.Advance(1500);
         },
         {on(2, 6), off(2, 6)}},
        {"a script's pulse whose switch-on is still to go out",
         [](PanelController& panel, ManualClock&) { panel.Pulse(1, 5000, {}); },
         {on(1, 1), off(1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A panel of the case's own on the same line.
        SetUp();
        Connect();
        c.before(*panel_, clock_);
        // An ASSERT that failed inside a case's lambda stops the whole test here.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(EndAndWait(*panel_));
        EXPECT_EQ(device_.Requests(), c.frames);
        EXPECT_EQ(panel_->State(), LinkState::Down);
        // After the end, every coil on both boards is off, whatever the case switched on.
        for (int board = 1; board <= 2; ++board)
            EXPECT_EQ(device_.Bus().At(device_.Bus().IndexOf(board)).coils, 0) << board;
        // A command given now is not carried out.
        panel_->SwitchChannel(0, true);
        panel_->Press(0);
        EXPECT_FALSE(panel_->Busy());
        EXPECT_EQ(PanelTestHook::Waiting(*panel_), 0);
    }
}

TEST_F(PanelControllerTest, AScriptsPulseRunsOnThePanelsClockAndTheEndCutsItShort) {
    Connect();
    std::vector<PanelController::PulseOutcome> outcomes;
    const auto keep = [&](const PanelController::PulseOutcome& o) { outcomes.push_back(o); };
    panel_->Pulse(3, 5000, keep);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->ChannelAt(3).shown == Shown::On; }, kWaitMs));
    // At 4999 ms only the on has gone out; the off comes at 5000.
    clock_.Advance(4999);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(device_.Requests(), std::vector<Bytes>{Sent(WriteCoilFrame(1, 3, true))});
    clock_.Advance(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 1; }, kWaitMs));
    EXPECT_TRUE(outcomes[0].on.Ok());
    EXPECT_TRUE(outcomes[0].off.Ok());
    // A pulse that runs its full time is not cut short.
    EXPECT_FALSE(outcomes[0].cutShort);
    EXPECT_EQ(panel_->ChannelAt(3).shown, Shown::Off);

    device_.ClearRequests();
    panel_->Pulse(4, 5000, keep);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel_->ChannelAt(4).shown == Shown::On; }, kWaitMs));
    // At 1500 ms into the 5000 ms pulse, End sends the off early and reports the pulse as cut
    // short. The on and off are still both confirmed.
    clock_.Advance(1500);
    ASSERT_TRUE(EndAndWait(*panel_));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_TRUE(outcomes[1].on.Ok());
    EXPECT_TRUE(outcomes[1].off.Ok());
    EXPECT_TRUE(outcomes[1].cutShort);
    EXPECT_EQ(device_.Requests(), (std::vector<Bytes>{Sent(WriteCoilFrame(1, 4, true)),
                                                      Sent(WriteCoilFrame(1, 4, false))}));
}

TEST_F(PanelControllerTest, TheEndNeverOutlastsItsBound) {
    Connect();
    std::vector<PanelController::PulseOutcome> outcomes;
    panel_->Pulse(2, 5000, [&](const PanelController::PulseOutcome& o) { outcomes.push_back(o); });
    QSignalSpy ended(panel_.get(), &PanelController::Ended);
    // End comes right after Pulse, before the line has carried the switch-on.
    panel_->End();
    // The bound comes before the line has carried anything: the end is over all the same, and
    // the pulse says its off was not confirmed.
    clock_.Advance(kEndingBoundMs);
    ASSERT_EQ(ended.size(), 1);
    EXPECT_EQ(panel_->State(), LinkState::Down);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_TRUE(outcomes[0].cutShort);
    EXPECT_FALSE(outcomes[0].off.Ok());
    EXPECT_FALSE(panel_->Busy());
    EXPECT_EQ(PanelTestHook::Waiting(*panel_), 0);
}

} // namespace
