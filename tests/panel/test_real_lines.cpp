// Real lines against relaysim: slow boards behind slow USB adapters confirmed at every speed
// without a setting, a line format that must match, ports by their Linux names, and a broken
// port link that says why instead of reaching another device.
#include "isolated_ports.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

constexpr int kWaitMs = 20000;

class RealLineTest : public ::testing::Test {
protected:
    // Connects the panel to `port` at `baud` in `format`; true once up.
    static bool Connect(PanelController& panel, const QString& port, int baud,
                        const QString& format = "8N1") {
        LinkSettings link;
        link.port = port;
        link.baud = QString::number(baud);
        link.format = format;
        panel.SetLinkSettings(link);
        panel.Connect();
        return panel.State() == LinkState::Up;
    }

    static bool Settle(PanelController& panel) {
        return QTest::qWaitFor([&] { return PanelTestHook::Idle(panel); }, kWaitMs);
    }

    // Switches coil 0 of board 1 on and off `presses` times; how many writes were confirmed.
    static int ConfirmedPresses(PanelController& panel, int presses) {
        int confirmed = 0;
        for (int i = 0; i < presses; ++i) {
            bool done = false;
            panel.SwitchChannel(0, i % 2 == 0, [&](const CommandResult& r) {
                confirmed += r.Ok() ? 1 : 0;
                done = true;
            });
            if (!QTest::qWaitFor([&] { return done; }, kWaitMs))
                break;
        }
        return confirmed;
    }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
};

TEST_F(RealLineTest, ASlowBoardBehindASlowAdapterIsConfirmedAtEverySpeed) {
    struct Case {
        int baud;
        int turnaroundMs;
        int latencyMs;
    };
    const Case cases[] = {
        {2400, 0, 0},   {2400, 40, 16},  {9600, 40, 16},
        {115200, 0, 0}, {115200, 40, 0}, {115200, 40, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.baud << " baud, turnaround " << c.turnaroundMs
                                        << " ms, adapter " << c.latencyMs << " ms");
        SimProcess sim({"--ports", dir_.File("ports"), "--com", "3", "--baud",
                        std::to_string(c.baud), "--turnaround", std::to_string(c.turnaroundMs),
                        "--adapter-latency", std::to_string(c.latencyMs)});
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        PanelController panel;
        panel.SetBoardAddressText(0, "1");
        ASSERT_TRUE(Connect(panel, "COM3", c.baud));
        ASSERT_TRUE(Settle(panel));
        EXPECT_EQ(ConfirmedPresses(panel, 6), 6);
    }
}

TEST_F(RealLineTest, TheLineFormatMustMatchTheBoards) {
    SimProcess sim({"--ports", dir_.File("ports"), "--com", "4", "--device", "board:1/8E1"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    PanelController panel;
    panel.SetBoardAddressText(0, "1");
    // At 8N1 the board makes no sense of the line: never a confirmed write.
    ASSERT_TRUE(Connect(panel, "COM4", 9600, "8N1"));
    ASSERT_TRUE(Settle(panel));
    EXPECT_EQ(ConfirmedPresses(panel, 2), 0);
    std::string line;
    ASSERT_TRUE(sim.Ok("coils 1", &line));
    EXPECT_EQ(line, "coils 1 00") << "a write the board did not understand changed nothing";
    // Even parity, as the board has it: driven.
    panel.Disconnect();
    ASSERT_TRUE(Connect(panel, "COM4", 9600, "8E1"));
    ASSERT_TRUE(Settle(panel));
    EXPECT_EQ(ConfirmedPresses(panel, 1), 1);
    EXPECT_TRUE(panel.LinkStateText().contains("9600 8E1 connected"))
        << panel.LinkStateText().toStdString();
}

TEST_F(RealLineTest, APortByItsLinuxNameAndABrokenComLinkThatSaysWhy) {
    SimProcess sim({"--ports", dir_.File("ports"), "--com", "5"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::string byId = dir_.File("by-id") + "/usb-Test_Adapter_0001-if00-port0";
    std::filesystem::create_symlink(sim.PtyPath(), byId);
    PanelController panel;
    EXPECT_TRUE(Connect(panel, QString::fromStdString(byId), 115200))
        << panel.LinkStateText().toStdString();
    panel.Disconnect();

    // COM6 is a link to a device that is gone: the connect says so and goes nowhere else.
    std::filesystem::create_symlink(dir_.File("dev") + "/ttyUSB7", dir_.File("ports") + "/COM6");
    QSignalSpy failed(&panel, &PanelController::ConnectFailed);
    EXPECT_FALSE(Connect(panel, "COM6", 115200));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed[0][0].toString().contains("points to"))
        << failed[0][0].toString().toStdString();
    EXPECT_EQ(panel.State(), LinkState::Down);
}

} // namespace
