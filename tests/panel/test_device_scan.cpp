// Finding devices against relaysim: devices at their own speed, format and address, slow ones
// among fast ones, each answer classified with no ghost, a cancel that keeps what was found, and
// the link given back as it was, polling included.
#include "isolated_ports.h"
#include "modbus/frames.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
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

    // The same with each row's format.
    std::set<std::tuple<int, QString, int, FoundKind>> ScanRows(PanelController& panel,
                                                                const ScanPlan& plan) {
        std::set<std::tuple<int, QString, int, FoundKind>> rows;
        QObject::connect(&panel, &PanelController::DeviceFound, &panel, [&](const FoundDevice& d) {
            const bool fresh = rows.insert({d.baud, d.format, d.address, d.kind}).second;
            EXPECT_TRUE(fresh) << "row listed twice: " << d.address;
        });
        QSignalSpy finished(&panel, &PanelController::ScanFinished);
        QObject::connect(&panel, &PanelController::ScanProgressed, &panel,
                         [](const ScanProgress& p) { EXPECT_LE(p.done, p.total); });
        panel.StartScan(plan);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs));
        if (!finished.isEmpty()) {
            EXPECT_EQ(finished[0][1].toString(), QString());
        }
        return rows;
    }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
};

TEST_F(DeviceScanTest, EveryDeviceIsListedOnceAtItsOwnAddressSpeedAndFormatWithNoGhost) {
    using Row = std::tuple<int, QString, int, FoundKind>;
    struct Case {
        const char* name;
        std::vector<std::string> devices; // relaysim's options beyond the port
        QList<int> speeds;
        QStringList formats;
        int lastAddress;
        std::set<Row> expected;
    };
    const FoundKind board = FoundKind::RelayBoard;
    const std::vector<Case> cases = {
        // A slow board behind a USB adapter among fast devices, all at 19200 8E1: at the other
        // settings they are only noise, which their sound rows explain.
        {"slow_board_among_fast_devices_at_19200_8E1",
         {"--device", "board:17@19200/8E1", "--device", "board:42@19200/8E1+40", "--device",
          "sensor:9@19200/8E1", "--adapter-latency", "16", "--baud", "19200"},
         {9600, 19200},
         {"8N1", "8E1"},
         50,
         {{19200, "8E1", 9, FoundKind::TemperatureSensor},
          {19200, "8E1", 17, board},
          {19200, "8E1", 42, board}}},
        // Slow neighbours: each late reply lands in the next probe's window.
        {"slow_neighbours_at_consecutive_addresses",
         {"--device", "board:5+40", "--device", "board:6+40", "--device", "board:7", "--device",
          "board:8+40", "--adapter-latency", "16", "--baud", "9600"},
         {9600},
         {"8N1"},
         20,
         {{9600, "8N1", 5, board},
          {9600, "8N1", 6, board},
          {9600, "8N1", 7, board},
          {9600, "8N1", 8, board}}},
        {"a_device_at_another_format",
         {"--device", "board:4/8O1", "--device", "board:5/8N1", "--baud", "19200"},
         {19200},
         {"8N1", "8O1"},
         20,
         {{19200, "8N1", 5, board}, {19200, "8O1", 4, board}}},
        {"a_sensor_and_a_device_of_another_kind",
         {"--device", "board:2", "--device", "sensor:3", "--device", "other:12", "--baud", "19200"},
         {19200},
         {"8N1"},
         20,
         {{19200, "8N1", 2, board},
          {19200, "8N1", 3, FoundKind::TemperatureSensor},
          {19200, "8N1", 12, FoundKind::OtherDevice}}},
        // Nothing at the speeds scanned gives a sound reply: the row says it is only noise.
        {"only_noise",
         {"--device", "board:20@38400", "--baud", "9600"},
         {9600},
         {"8N1"},
         30,
         {{9600, "8N1", 20, FoundKind::Garbled}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--ports", dir_.File("ports"), "--com", "7", "--no-tcp"};
        args.insert(args.end(), c.devices.begin(), c.devices.end());
        SimProcess sim(args);
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        PanelController panel;
        ScanPlan plan;
        plan.port = "COM7";
        plan.speeds = c.speeds;
        plan.formats = c.formats;
        plan.firstAddress = 1;
        plan.lastAddress = c.lastAddress;
        EXPECT_EQ(ScanRows(panel, plan), c.expected);
    }
}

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
        // At 9600 the devices do not hear the line: what answers is garbled, and the sound
        // rows at 19200 say who that was.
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

// Polls that came due while the scan had the line run again once it is given back, however
// the scan ended; the panel's timers run on a clock the test moves.
TEST_F(DeviceScanTest, PollingGoesOnAfterAScanHoweverItEnds) {
    enum class End { Cancel, CancelAfterUse, RunToEnd };
    const std::vector<std::pair<const char*, End>> ends = {
        {"cancel", End::Cancel},
        {"cancel after a row was taken for board 1", End::CancelAfterUse},
        {"run to its end", End::RunToEnd},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        SimProcess sim({"--ports", dir_.File("ports"), "--com", "7", "--no-tcp", "--baud", "9600"});
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        ManualClock clock;
        PanelController panel(&clock);
        panel.SetBoardAddressText(0, "1");
        panel.SetBoardAddressText(1, "2");
        LinkSettings link;
        link.port = "COM7";
        link.baud = "9600";
        panel.SetLinkSettings(link);
        panel.Connect();
        ASSERT_EQ(panel.State(), LinkState::Up);
        panel.SetPollPeriodMs(100);
        panel.SetPolling(0, true);
        panel.SetPolling(1, true);

        QSignalSpy finished(&panel, &PanelController::ScanFinished);
        int probes = 0;
        QObject::connect(&panel, &PanelController::ScanProgressed, &panel,
                         [&](const ScanProgress&) { ++probes; });
        ScanPlan plan;
        plan.port = "COM7";
        plan.speeds = {9600};
        plan.lastAddress = end == End::RunToEnd ? 6 : 247;
        panel.StartScan(plan);
        ASSERT_TRUE(QTest::qWaitFor([&] { return probes >= 5 || !finished.isEmpty(); }, kWaitMs));
        // A second of polls falls due while the scan has the line.
        for (int ms = 0; ms < 1000; ms += 100)
            clock.Advance(100);
        if (end == End::CancelAfterUse) {
            panel.SetBoardAddressText(0, "2");
            link.baud = "9600";
            panel.SetLinkSettings(link);
        }
        if (end != End::RunToEnd)
            panel.CancelScan();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !finished.isEmpty(); }, kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return panel.State() == LinkState::Up; }, kWaitMs));
        EXPECT_TRUE(panel.BoardAt(0).polling);
        EXPECT_TRUE(panel.BoardAt(1).polling);

        // Each board is read again within a few poll periods.
        const std::string board1 = "010100000008", board2 = "020100000008";
        auto heard = [&](const std::string& prefix) {
            for (const SimProcess::LogEntry& entry : sim.Log())
                if (entry.hex.rfind(prefix, 0) == 0)
                    return true;
            return false;
        };
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel.Busy(); }, kWaitMs));
        ASSERT_TRUE(sim.Ok("log clear"));
        bool both = false;
        for (int round = 0; round < 20 && !both; ++round) {
            clock.Advance(100);
            ASSERT_TRUE(QTest::qWaitFor([&] { return PanelTestHook::Idle(panel); }, kWaitMs));
            both = heard(board2) && (heard(board1) || end == End::CancelAfterUse);
        }
        EXPECT_TRUE(both) << "polling did not come back";
    }
}

} // namespace
