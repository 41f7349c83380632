// The controller feeds the history: each confirmed relay change with its cause, each input
// change a read or a poll saw (once per change, however often polled), the sensor's readings
// from its own poll, the link's ups and downs and each failure shown; on the clock the test
// moves, over devices on a pty in this process.
#include "line_device.h"

#include "device_panel.h"
#include "history/history_recorder.h"
#include "history/history_store.h"
#include "isolated_ports.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
#include "support/temp_dir.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

namespace {

constexpr int kCom = 7;
constexpr int kWaitMs = 5000;
// The wall clock of the history: the test's own, moved with the panel's.
constexpr qint64 kEpochMs = 1'800'000'000'000;

// kind, channel, value, cause (-1: none), time since the test began.
using Row = std::tuple<EventKind, int, double, int, qint64>;

class HistoryRecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device_.Ok());
        PointComAt(dir_, kCom, device_.SlavePath());
        panel_ = PanelOnCom(&clock_, kCom);
        LinkSettings link = panel_->Link();
        link.tempId = "3";
        panel_->SetLinkSettings(link);
        for (int n = 0; n < kChannels; ++n)
            panel_->SetChannelName(n, QStringLiteral("out %1").arg(n));
        store_ = std::make_unique<HistoryStore>(
            QString::fromStdString(dir_.File("relaypanel-history.db")));
        recorder_ = std::make_unique<HistoryRecorder>(*panel_, store_.get(),
                                                      [this] { return kEpochMs + clock_.NowMs(); });
    }
    void TearDown() override {
        recorder_.reset();
        panel_.reset();
    }

    bool Settle() {
        return QTest::qWaitFor([&] { return PanelTestHook::Idle(*panel_); }, kWaitMs);
    }

    // What the store holds from `since` on, as rows.
    std::vector<Row> Rows(qint64 since, std::optional<EventKind> kind = std::nullopt) {
        HistoryFilter filter;
        filter.sinceMs = kEpochMs + since;
        filter.kind = kind;
        std::vector<Row> rows;
        for (const HistoryEvent& event : store_->Query(filter))
            rows.emplace_back(event.kind, event.channel, event.value,
                              event.cause ? static_cast<int>(*event.cause) : -1,
                              event.timeMs - kEpochMs);
        return rows;
    }

    Device& DeviceAt(int address) { return device_.Bus().At(device_.Bus().IndexOf(address)); }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
    LineDevice device_;
    ManualClock clock_;
    std::unique_ptr<PanelController> panel_;
    std::unique_ptr<HistoryStore> store_;
    std::unique_ptr<HistoryRecorder> recorder_;
};

int C(Cause cause) {
    return static_cast<int>(cause);
}

TEST_F(HistoryRecorderTest, EachChangeIsRecordedOnceWithItsCause) {
    DeviceAt(1).coils = 0b0000'0001;
    DeviceAt(1).inputs = 0b0000'0010;
    panel_->Connect();
    ASSERT_TRUE(Settle());
    // At connect: the link, and every relay and input as first read.
    const std::vector<Row> atConnect = Rows(0);
    ASSERT_EQ(atConnect.size(), 1u + 2 * kChannels);
    EXPECT_EQ(atConnect[0], Row(EventKind::Link, -1, 1, -1, 0));
    EXPECT_EQ(atConnect[1], Row(EventKind::Relay, 0, 1, C(Cause::Read), 0));
    EXPECT_EQ(store_->Query({}).at(1).text, "out 0");

    clock_.Advance(1000);
    panel_->SetChannelMode(3, static_cast<int>(ChannelMode::Bistable));
    panel_->Press(3);
    ASSERT_TRUE(Settle());
    {
        const PanelController::CauseScope script(*panel_, Cause::Script);
        panel_->SwitchChannel(4, true);
    }
    ASSERT_TRUE(Settle());
    // Already off: a confirmed write that changes nothing is no event.
    panel_->SwitchChannel(5, false);
    ASSERT_TRUE(Settle());
    panel_->SetChannelMode(6, static_cast<int>(ChannelMode::Time));
    panel_->SetChannelTime(6, 2);
    panel_->Press(6);
    ASSERT_TRUE(Settle());
    clock_.Advance(2000);
    ASSERT_TRUE(Settle());
    clock_.Advance(1000);
    panel_->AllOff(0);
    ASSERT_TRUE(Settle());
    const std::vector<Row> expected = {
        {EventKind::Relay, 3, 1, C(Cause::Operator), 1000},
        {EventKind::Relay, 4, 1, C(Cause::Script), 1000},
        {EventKind::Relay, 6, 1, C(Cause::Operator), 1000},
        {EventKind::Relay, 6, 0, C(Cause::PulseEnd), 3000},
        // Only the relays the board-wide off changed.
        {EventKind::Relay, 0, 0, C(Cause::BoardCommand), 4000},
        {EventKind::Relay, 3, 0, C(Cause::BoardCommand), 4000},
        {EventKind::Relay, 4, 0, C(Cause::BoardCommand), 4000},
    };
    EXPECT_EQ(Rows(1000), expected);
}

TEST_F(HistoryRecorderTest, PollsRecordAnInputOncePerChangeAndTheSensorsReadings) {
    panel_->Connect();
    ASSERT_TRUE(Settle());
    clock_.Advance(1000);
    panel_->SetPollPeriodMs(1000);
    panel_->SetPolling(1, true);
    panel_->SetTemperaturePolling(true);
    DeviceAt(3).registers[0] = 2150;
    DeviceAt(3).registers[1] = static_cast<std::uint16_t>(-325);
    for (int poll = 1; poll <= 4; ++poll) {
        // The input closes before the second poll and opens before the fourth.
        if (poll == 2)
            DeviceAt(2).inputs = 0b1000'0000;
        if (poll == 4)
            DeviceAt(2).inputs = 0;
        if (poll == 3)
            DeviceAt(3).registers[0] = 2200;
        clock_.Advance(1000);
        ASSERT_TRUE(Settle());
    }
    const std::vector<Row> inputs = {
        {EventKind::Input, 15, 1, C(Cause::Poll), 3000},
        {EventKind::Input, 15, 0, C(Cause::Poll), 5000},
    };
    EXPECT_EQ(Rows(1000, EventKind::Input), inputs);
    const std::vector<TemperaturePoint> points = store_->Temperatures(kEpochMs, kEpochMs + 10000);
    ASSERT_EQ(points.size(), 4u);
    EXPECT_FLOAT_EQ(points[0].first, 21.5f);
    EXPECT_FLOAT_EQ(points[0].second, -3.25f);
    EXPECT_FLOAT_EQ(points[3].first, 22.0f);
    EXPECT_EQ(points[3].timeMs, kEpochMs + 5000);
}

TEST_F(HistoryRecorderTest, FailuresAndTheLinkGoingDownAreRecorded) {
    panel_->Connect();
    ASSERT_TRUE(Settle());
    clock_.Advance(1000);
    device_.Silence(2);
    panel_->ReadRelays(1);
    ASSERT_TRUE(Settle());
    panel_->Disconnect();
    ASSERT_TRUE(Settle());
    std::vector<HistoryEvent> events;
    for (const HistoryEvent& event : store_->Query({}))
        if (event.timeMs >= kEpochMs + 1000)
            events.push_back(event);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::Failure);
    EXPECT_FALSE(events[0].text.isEmpty());
    EXPECT_EQ(events[1].kind, EventKind::Link);
    EXPECT_EQ(events[1].value, 0);
}

} // namespace
