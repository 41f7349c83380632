// Finding devices against relaysim: devices at their own speed, each answer classified, a
// cancel that keeps what was found, and the link given back as it was.
#include "isolated_ports.h"
#include "panel/panel_controller.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <tuple>

namespace {

constexpr int kWaitMs = 30000;

class DeviceScanTest : public ::testing::Test {
protected:
    // Runs the plan to its end; what was found, as (baud, address, kind).
    std::set<std::tuple<int, int, FoundKind>> Scan(PanelController& panel, const ScanPlan& plan) {
        std::set<std::tuple<int, int, FoundKind>> found;
        QObject::connect(&panel, &PanelController::DeviceFound, &panel, [&](const FoundDevice& d) {
            found.insert({d.baud, d.address, d.kind});
        });
        QSignalSpy finished(&panel, &PanelController::ScanFinished);
        panel.StartScan(plan);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs));
        if (!finished.isEmpty()) {
            EXPECT_FALSE(finished[0][0].toBool());
            EXPECT_EQ(finished[0][1].toString(), QString());
        }
        return found;
    }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
};

TEST_F(DeviceScanTest, FindsEachDeviceAtItsSpeedAndSaysWhatItIs) {
    SimProcess sim({"--ports", dir_.File("ports"), "--com", "7", "--device", "board:7@19200",
                    "--device", "board:12@19200", "--device", "sensor:3@19200", "--device",
                    "other:9@19200"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    PanelController panel;
    ScanPlan plan;
    plan.port = "COM7";
    plan.speeds = {9600, 19200};
    plan.firstAddress = 1;
    plan.lastAddress = 12;
    const auto found = Scan(panel, plan);
    const std::set<std::tuple<int, int, FoundKind>> expected = {
        // At 9600 the devices do not hear the line: what answers is garbled.
        {9600, 3, FoundKind::Garbled},
        {9600, 7, FoundKind::Garbled},
        {9600, 9, FoundKind::Garbled},
        {9600, 12, FoundKind::Garbled},
        {19200, 3, FoundKind::TemperatureSensor},
        {19200, 7, FoundKind::RelayBoard},
        {19200, 9, FoundKind::OtherDevice},
        {19200, 12, FoundKind::RelayBoard},
    };
    EXPECT_EQ(found, expected);
    // The scan had the line: nothing was connected before, nothing is after.
    EXPECT_EQ(panel.State(), LinkState::Down);
}

TEST_F(DeviceScanTest, OverLanOnlyAddressesAreTriedAndTheOperatorsLinkComesBack) {
    SimProcess sim({"--ports", dir_.File("ports"), "--com", "8"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    PanelController panel;
    LinkSettings link;
    link.port = "COM8";
    link.baud = "9600";
    panel.SetLinkSettings(link);
    panel.Connect();
    ASSERT_EQ(panel.State(), LinkState::Up);
    const QString before = panel.LinkStateText();

    ScanPlan plan;
    plan.port = kLan;
    plan.host = "127.0.0.1";
    plan.tcpPort = sim.TcpPort();
    plan.firstAddress = 1;
    plan.lastAddress = 4;
    const auto found = Scan(panel, plan);
    const std::set<std::tuple<int, int, FoundKind>> expected = {
        {0, 1, FoundKind::RelayBoard},
        {0, 2, FoundKind::RelayBoard},
        {0, 3, FoundKind::TemperatureSensor},
    };
    EXPECT_EQ(found, expected);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.State() == LinkState::Up; }, kWaitMs));
    EXPECT_EQ(panel.LinkStateText(), before);
}

TEST_F(DeviceScanTest, ACancelStopsTheLineAtOnceAndKeepsWhatWasFound) {
    SimProcess sim({"--ports", dir_.File("ports"), "--com", "9", "--baud", "2400"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    PanelController panel;
    int found = 0;
    QObject::connect(&panel, &PanelController::DeviceFound, &panel,
                     [&](const FoundDevice&) { ++found; });
    QSignalSpy finished(&panel, &PanelController::ScanFinished);
    ScanPlan plan;
    plan.port = "COM9";
    plan.speeds = {2400};
    panel.StartScan(plan);
    // Boards 1 and 2 answer first; then the silent addresses begin.
    ASSERT_TRUE(QTest::qWaitFor([&] { return found >= 2; }, kWaitMs));
    panel.CancelScan();
    ASSERT_EQ(finished.size(), 1);
    EXPECT_TRUE(finished[0][0].toBool());
    EXPECT_FALSE(panel.Scanning());
    EXPECT_FALSE(panel.Busy());
    EXPECT_EQ(panel.State(), LinkState::Down);
    const int kept = found;
    QTest::qWait(300);
    EXPECT_EQ(found, kept) << "nothing is probed after a cancel";
}

} // namespace
