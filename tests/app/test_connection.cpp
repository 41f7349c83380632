// The connection panel through its real controls: the port list, serial and LAN connect and
// disconnect, and which link a frame leaves on.
#include "form_fixture.h"
#include "link_helpers.h"

#include "link/line_speed.h"
#include "modbus/frames.h"
#include "panel/panel_test_hook.h"
#include "panel/tcomsocket.h"
#include "support/sim_process.h"

#include <QTest>

#include <termios.h>

namespace {

class ConnectionTest : public FormTest {
protected:
    TForm1& Built() {
        TForm1& form = Form();
        comMap_.Apply();
        return form;
    }

    // Ticks or unticks the box with the mouse.
    void Toggle(TForm1& form) { Click(Find<TCheckBox>(form, "CheckBoxConnect")); }

    void ConnectLan(TForm1& form, int port) {
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
        TypeInto(Find<TEdit>(form, "EditPort"), QString::number(port));
        Toggle(form);
        ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
        ASSERT_TRUE(QTest::qWaitFor([&] { return Up(form); }, 5000));
    }

    static bool Up(TForm1& form) { return form.Controller().State() == LinkState::Up; }
    // Nothing is connected or being connected: no port is open, no socket is active.
    static bool Down(TForm1& form) {
        return form.Controller().State() == LinkState::Down &&
               PanelTestHook::LinkOnLine(form.Controller()) == nullptr;
    }
    // Whether another program could open the port now: the window holds it no more.
    static bool FreeForOthers(const char* com) {
        TCOMSocket other;
        if (!other.SetPortName(com) || !other.Open())
            return false;
        other.Close();
        return true;
    }

    IsolatedComMap comMap_;
};

std::string Hex(const Frame& frame) {
    static const char* const kDigits = "0123456789ABCDEF";
    std::string text;
    for (int i = 0; i < frame.length; ++i) {
        text += kDigits[frame.bytes[i] >> 4];
        text += kDigits[frame.bytes[i] & 0xF];
    }
    return text;
}

struct PortListCase {
    const char* name;
    std::vector<int> ports; // COM numbers linked to ptys of their own
    QStringList listed;
};

TEST_F(ConnectionTest, DropDownListsPortsByNumberThenLanAndKeepsTheText) {
    const std::vector<PortListCase> cases = {
        {"three ports", {10, 2, 1}, {"COM1", "COM2", "COM10", "LAN"}},
        {"no ports", {}, {"LAN"}},
    };
    TForm1& form = Built();
    for (const PortListCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(form.Environment().portsDir.toStdString());
        std::vector<std::unique_ptr<PtyPair>> ptys;
        for (int n : c.ports) {
            ptys.push_back(std::make_unique<PtyPair>());
            ASSERT_TRUE(ptys.back()->Ok());
            LinkCom(form, n, ptys.back()->SlavePath());
        }
        // A link whose device has gone is no port.
        LinkCom(form, 4, dir.File("gone"));
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "my port");

        Find<TComboBox>(form, "ComboBoxPort")->showPopup();
        Find<TComboBox>(form, "ComboBoxPort")->hidePopup();

        // Each port is listed with what is behind it: "COM1 - /dev/pts/3".
        auto names = [&form] {
            QStringList listed;
            for (const QString& item : ItemsOf(Find<TComboBox>(form, "ComboBoxPort")))
                listed << item.section(QStringLiteral(" - "), 0, 0);
            return listed;
        };
        EXPECT_EQ(names(), c.listed);
        EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "my port");
        // Read afresh at every drop-down, not appended to the last list.
        Find<TComboBox>(form, "ComboBoxPort")->showPopup();
        Find<TComboBox>(form, "ComboBoxPort")->hidePopup();
        EXPECT_EQ(names(), c.listed);

        // The speed list of the device panel shares the handler; it fills the port list only.
        const QStringList speeds = ItemsOf(Find<TComboBox>(form, "ComboBoxSetSpeed"));
        Find<TComboBox>(form, "ComboBoxPort")->ClearItems();
        Find<TComboBox>(form, "ComboBoxSetSpeed")->showPopup();
        Find<TComboBox>(form, "ComboBoxSetSpeed")->hidePopup();
        EXPECT_EQ(names(), c.listed);
        EXPECT_EQ(ItemsOf(Find<TComboBox>(form, "ComboBoxSetSpeed")), speeds);
    }
}

TEST_F(ConnectionTest, PortTextChoosesTheFieldsShown) {
    struct Case {
        QString text;
        bool lan;
    };
    const std::vector<Case> cases = {
        {"COM3", false}, {"LAN", true}, {"lan", false}, {"LAN ", false}, {"LAN", true}};
    TForm1& form = Built();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), c.text);
        EXPECT_EQ(Find<TComboBox>(form, "ComboBoxSpeed")->Visible(), !c.lan);
        EXPECT_EQ(Find<TComboBox>(form, "HostIP")->Visible(), c.lan);
        EXPECT_EQ(Find<TEdit>(form, "EditPort")->Visible(), c.lan);
        EXPECT_TRUE(Find<TLabel>(form, "Label3")->Visible());
        EXPECT_EQ(Find<TLabel>(form, "Label1")->Caption(), c.lan ? "IP address" : "RS baudrate");
        EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    }
}

TEST_F(ConnectionTest, SerialConnectThatCannotOpenUnticksAndLeavesThePortClosed) {
    const std::vector<QString> names = {"lan", "COM7", "COM8", "COMx", "COM"};
    TForm1& form = Built();
    LinkCom(form, 8, dir.File("no such device"));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), name);
        Toggle(form);
        EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
        EXPECT_TRUE(Down(form));
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(ConnectionTest, SerialConnectConfiguresTheLine) {
    struct Case {
        QString speed;
        std::uint32_t baud;
    };
    const std::vector<Case> cases = {
        {"9600", 9600}, {"abc", 500000}, {"", 500000}, {"115200", 115200}, {"2400", 2400}};
    TForm1& form = Built();
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    LinkCom(form, 5, device.SlavePath());
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed.toStdString());
        TypeInto(Find<TComboBox>(form, "ComboBoxSpeed"), c.speed);
        Toggle(form);
        ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
        ASSERT_TRUE(Up(form));
        // The status line names the speed the port was set to.
        EXPECT_TRUE(form.StatusLinkText().endsWith(QStringLiteral(" %1 8N1 connected").arg(c.baud)))
            << form.StatusLinkText().toStdString();
        // The line itself, as the device's end of the pty sees it.
        std::uint32_t lineBaud = 0;
        ASSERT_TRUE(ReadLineSpeed(device.Master(), lineBaud));
        EXPECT_EQ(lineBaud, c.baud);

        termios tio{};
        ASSERT_EQ(tcgetattr(device.Master(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);

        Toggle(form);
        EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
        EXPECT_TRUE(Down(form));
        EXPECT_TRUE(FreeForOthers("COM5"));
    }
}

TEST_F(ConnectionTest, TcpPortThatIsNoNumberShowsTheErrorAndUnticksTheBox) {
    TForm1& form = Built();
    const QStringList history = ItemsOf(Find<TComboBox>(form, "HostIP"));
    TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
    TypeInto(Find<TEdit>(form, "EditPort"), "80a");
    Toggle(form);
    EXPECT_EQ(shownErrors, QStringList{"'80a' is not a valid integer value"});
    EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(form.StatusFailureText().contains("'80a' is not a valid integer value"));
    EXPECT_TRUE(Down(form));
    EXPECT_EQ(ItemsOf(Find<TComboBox>(form, "HostIP")), history);
}

TEST_F(ConnectionTest, AddressHistoryHoldsEachAddressOnceInOrder) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    ASSERT_EQ(ItemsOf(Find<TComboBox>(form, "HostIP")), QStringList{"127.0.0.1"});

    ConnectLan(form, sim.TcpPort());
    Toggle(form);
    EXPECT_TRUE(Down(form));
    ConnectLan(form, sim.TcpPort());
    EXPECT_EQ(ItemsOf(Find<TComboBox>(form, "HostIP")), QStringList{"127.0.0.1"});
    Toggle(form);

    // Nothing listens there: the address counts from the moment the socket is activated.
    TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.2");
    Toggle(form);
    EXPECT_EQ(form.Controller().State(), LinkState::Connecting);
    EXPECT_EQ(ItemsOf(Find<TComboBox>(form, "HostIP")), (QStringList{"127.0.0.1", "127.0.0.2"}));
    Toggle(form);
    TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
    ConnectLan(form, sim.TcpPort());
    EXPECT_EQ(ItemsOf(Find<TComboBox>(form, "HostIP")), (QStringList{"127.0.0.1", "127.0.0.2"}));
}

TEST_F(ConnectionTest, UntickClosesTheLinkThatWasConnected) {
    TForm1& form = Built();
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    LinkCom(form, 3, device.SlavePath());

    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM3");
    Toggle(form);
    ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    ASSERT_TRUE(Up(form));
    ASSERT_FALSE(FreeForOthers("COM3"));

    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "LAN");
    EXPECT_TRUE(Up(form)) << "changing the combo closes nothing";
    EXPECT_FALSE(FreeForOthers("COM3"));
    Toggle(form);
    EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(Down(form));
    // The port is not left held against every other program.
    EXPECT_TRUE(FreeForOthers("COM3"));

    // So the next connect to it goes through at once.
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM3");
    Toggle(form);
    EXPECT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(Up(form));
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(ConnectionTest, NothingIsSentWhileTheBoxIsUnticked) {
    SimProcess sim({"--ports", dir.File("ports"), "--com", "6"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");

    // Every kind of command ends as not connected, and nothing leaves.
    const auto sendEverything = [&form] {
        PanelController& panel = form.Controller();
        const std::vector<std::function<void(const PanelController::Done&)>> commands = {
            [&](const PanelController::Done& done) { panel.SwitchChannel(0, true, done); },
            [&](const PanelController::Done& done) { panel.AllOn(0, done); },
            [&](const PanelController::Done& done) { panel.ReadRelays(0, done); },
            [&](const PanelController::Done& done) { panel.SetAddress(0, 9, done); },
        };
        for (const auto& command : commands) {
            const std::optional<CommandResult> result = Await(command);
            ASSERT_TRUE(result);
            EXPECT_EQ(result->reason, Reason::NoLink);
        }
        // The window's own buttons go the same way.
        form.Tovan_send(0, true);
        form.Tovan_allOn(0);
        form.ReadRelayState(0);
        ASSERT_TRUE(WaitIdle(form));
    };

    // Unticking closes the port that was connected, even with LAN chosen meanwhile: a port
    // left open would stay held against every other program.
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM6");
    Toggle(form);
    ASSERT_TRUE(Up(form));
    // The reads of the boards' states at connect are over before the test goes on.
    ASSERT_TRUE(WaitIdle(form));
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "LAN");
    Toggle(form);
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM6");
    ASSERT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(Down(form));
    ASSERT_TRUE(sim.Ok("log clear"));
    sendEverything();

    // The same for the TCP connection, unticked with a port name chosen.
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "LAN");
    ConnectLan(form, sim.TcpPort());
    ASSERT_TRUE(WaitIdle(form));
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM6");
    Toggle(form);
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "LAN");
    ASSERT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(Down(form));
    sendEverything();

    // Ticked again, the connect reads the boards' states, then a request goes out: nothing
    // the unticked window tried may come before them.
    Toggle(form);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Up(form); }, 5000));
    ASSERT_TRUE(WaitIdle(form));
    const std::optional<CommandResult> on = Await(
        [&](const PanelController::Done& done) { form.Controller().SwitchChannel(0, true, done); });
    ASSERT_TRUE(on);
    EXPECT_TRUE(on->Ok());
    const std::vector<SimProcess::LogEntry> log = sim.Log();
    ASSERT_GE(log.size(), 1u);
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const std::string function = log[i].hex.substr(2, 2);
        EXPECT_TRUE(function == "01" || function == "02") << log[i].hex;
    }
    EXPECT_EQ(log.back().hex, Hex(WriteCoilFrame(1, 0, true)));
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 01");
}

// Sends a command's request through the window's line, as a queued operator command, and
// waits for its end.
std::optional<CommandResult> Send(TForm1& form, const Command& command) {
    return Await([&](const PanelController::Done& done) {
        PanelTestHook::Enqueue(form.Controller(), command, done);
    });
}

TEST_F(ConnectionTest, EachFrameLeavesInOneWriteUnchanged) {
    const std::vector<std::pair<Command, Frame>> commands = {
        {SwitchCoilCommand(1, 3, true), WriteCoilFrame(1, 3, true)},
        {WriteAllCoilsCommand(2, false), WriteAllCoilsFrame(2, false)},
        {SetAddressCommand(7), SetAddressFrame(7)},
        {SetSpeedCommand(1, 5), SetSpeedFrame(1, 5)},
        {ReadAddressCommand(), ReadAddressFrame()}};
    TForm1& form = Built();
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    LinkCom(form, 9, device.SlavePath());
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM9");
    Toggle(form);
    ASSERT_TRUE(Up(form));
    // The device answers nothing; no board has an address, so the connect read nothing.
    ASSERT_TRUE(WaitIdle(form));
    // A read shows the line does not echo, so no write below needs one before it.
    ASSERT_TRUE(Send(form, ReadCoilsCommand(1)));
    const Frame read = ReadCoilsFrame(1);
    EXPECT_EQ(device.ReadOnce(2000),
              std::vector<std::uint8_t>(read.Data(), read.Data() + read.length));
    for (const auto& [command, frame] : commands) {
        SCOPED_TRACE(Hex(frame));
        EXPECT_EQ(Hex(command.request), Hex(frame));
        const std::optional<CommandResult> result = Send(form, command);
        ASSERT_TRUE(result);
        EXPECT_FALSE(result->Ok());
        const std::vector<std::uint8_t> got = device.ReadOnce(2000);
        EXPECT_EQ(got, std::vector<std::uint8_t>(frame.Data(), frame.Data() + frame.length));
    }
    // A command's frame, too, goes out whole before its reply wait.
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    const std::optional<CommandResult> confirmed =
        Await([&](const PanelController::Done& done) { form.Controller().AllOn(0, done); });
    ASSERT_TRUE(confirmed);
    EXPECT_FALSE(confirmed->Ok());
    const Frame allOn = WriteAllCoilsFrame(1, true);
    EXPECT_EQ(device.ReadOnce(2000),
              std::vector<std::uint8_t>(allOn.Data(), allOn.Data() + allOn.length));
}

TEST_F(ConnectionTest, FramesReachTheDeviceUnchangedOverLan) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::vector<Command> commands = {SwitchCoilCommand(1, 3, true),
                                           WriteAllCoilsCommand(2, false), SetSpeedCommand(1, 5)};
    const std::vector<Frame> frames = {WriteCoilFrame(1, 3, true), WriteAllCoilsFrame(2, false),
                                       SetSpeedFrame(1, 5)};
    TForm1& form = Built();
    ConnectLan(form, sim.TcpPort());
    ASSERT_TRUE(WaitIdle(form));
    ASSERT_TRUE(sim.Ok("log clear"));
    for (const Command& command : commands)
        ASSERT_TRUE(Send(form, command));
    std::vector<SimProcess::LogEntry> log;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            log = sim.Log();
            return log.size() >= frames.size();
        },
        5000));
    ASSERT_EQ(log.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(log[i].line, "tcp");
        EXPECT_EQ(log[i].hex, Hex(frames[i]));
        EXPECT_TRUE(log[i].frame);
    }
}

} // namespace
