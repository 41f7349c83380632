// The connection panel through its real controls: the port list, serial and LAN connect and
// disconnect, and which link a frame leaves on.
#include "form_fixture.h"
#include "link_helpers.h"

#include "link/line_speed.h"
#include "modbus/frames.h"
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
    void Toggle(TForm1& form) { Click(form.CheckBoxConnect); }

    void ConnectLan(TForm1& form, int port) {
        TypeInto(form.ComboBoxPort, kLan);
        TypeInto(form.EditPort, QString::number(port));
        Toggle(form);
        ASSERT_TRUE(form.CheckBoxConnect->Checked());
        ASSERT_TRUE(QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000));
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
        TypeInto(form.ComboBoxPort, "my port");

        form.ComboBoxPort->showPopup();
        form.ComboBoxPort->hidePopup();

        EXPECT_EQ(ItemsOf(form.ComboBoxPort), c.listed);
        EXPECT_EQ(form.ComboBoxPort->Text(), "my port");
        // Read afresh at every drop-down, not appended to the last list.
        form.ComboBoxPort->showPopup();
        form.ComboBoxPort->hidePopup();
        EXPECT_EQ(ItemsOf(form.ComboBoxPort), c.listed);

        // The speed list of the device panel shares the handler; it fills the port list only.
        const QStringList speeds = ItemsOf(form.ComboBoxSetSpeed);
        form.ComboBoxPort->ClearItems();
        form.ComboBoxSetSpeed->showPopup();
        form.ComboBoxSetSpeed->hidePopup();
        EXPECT_EQ(ItemsOf(form.ComboBoxPort), c.listed);
        EXPECT_EQ(ItemsOf(form.ComboBoxSetSpeed), speeds);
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
        TypeInto(form.ComboBoxPort, c.text);
        EXPECT_EQ(form.ComboBoxSpeed->Visible(), !c.lan);
        EXPECT_EQ(form.HostIP->Visible(), c.lan);
        EXPECT_EQ(form.EditPort->Visible(), c.lan);
        EXPECT_TRUE(form.Label3->Visible());
        EXPECT_EQ(form.Label1->Caption(), c.lan ? "IP address" : "RS baudrate");
        EXPECT_FALSE(form.CheckBoxConnect->Checked());
    }
}

TEST_F(ConnectionTest, SerialConnectThatCannotOpenUnticksAndLeavesThePortClosed) {
    const std::vector<QString> names = {"lan", "COM7", "COM8", "COMx", "COM"};
    TForm1& form = Built();
    LinkCom(form, 8, dir.File("no such device"));
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        TypeInto(form.ComboBoxPort, name);
        Toggle(form);
        EXPECT_FALSE(form.CheckBoxConnect->Checked());
        EXPECT_FALSE(form.COMPort.IsOpen());
        EXPECT_FALSE(form.ClientSocket1->Active());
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
    TypeInto(form.ComboBoxPort, "COM5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed.toStdString());
        TypeInto(form.ComboBoxSpeed, c.speed);
        Toggle(form);
        ASSERT_TRUE(form.CheckBoxConnect->Checked());
        ASSERT_TRUE(form.COMPort.IsOpen());
        EXPECT_EQ(form.COMPort.Dcb.BaudRate, c.baud);
        std::uint32_t lineBaud = 0;
        ASSERT_TRUE(ReadLineSpeed(form.COMPort.Fd(), lineBaud));
        EXPECT_EQ(lineBaud, c.baud);

        termios tio{};
        ASSERT_EQ(tcgetattr(form.COMPort.Fd(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF), 0u);
        EXPECT_EQ(form.COMPort.InQueueSize, 1024u);
        EXPECT_EQ(form.COMPort.OutQueueSize, 1024u);
        EXPECT_EQ(form.COMPort.Timeouts.WriteTotalTimeoutMultiplier, 10u);
        EXPECT_EQ(form.COMPort.Timeouts.WriteTotalTimeoutConstant, 100u);

        Toggle(form);
        EXPECT_FALSE(form.CheckBoxConnect->Checked());
        EXPECT_FALSE(form.COMPort.IsOpen());
    }
}

TEST_F(ConnectionTest, TcpPortThatIsNoNumberShowsTheErrorAndUnticksTheBox) {
    TForm1& form = Built();
    const QStringList history = ItemsOf(form.HostIP);
    TypeInto(form.HostIP, "127.0.0.1");
    TypeInto(form.EditPort, "80a");
    Toggle(form);
    EXPECT_EQ(shownErrors, QStringList{"'80a' is not a valid integer value"});
    EXPECT_FALSE(form.CheckBoxConnect->Checked());
    EXPECT_TRUE(form.StatusFailureText().contains("'80a' is not a valid integer value"));
    EXPECT_FALSE(form.ClientSocket1->Active());
    EXPECT_EQ(ItemsOf(form.HostIP), history);
}

TEST_F(ConnectionTest, AddressHistoryHoldsEachAddressOnceInOrder) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    ASSERT_EQ(ItemsOf(form.HostIP), QStringList{"127.0.0.1"});

    ConnectLan(form, sim.TcpPort());
    Toggle(form);
    EXPECT_FALSE(form.ClientSocket1->Active());
    ConnectLan(form, sim.TcpPort());
    EXPECT_EQ(ItemsOf(form.HostIP), QStringList{"127.0.0.1"});
    Toggle(form);

    // Nothing listens there: the address counts from the moment the socket is activated.
    TypeInto(form.HostIP, "127.0.0.2");
    Toggle(form);
    EXPECT_TRUE(form.ClientSocket1->Active());
    EXPECT_EQ(ItemsOf(form.HostIP), (QStringList{"127.0.0.1", "127.0.0.2"}));
    Toggle(form);
    TypeInto(form.HostIP, "127.0.0.1");
    ConnectLan(form, sim.TcpPort());
    EXPECT_EQ(ItemsOf(form.HostIP), (QStringList{"127.0.0.1", "127.0.0.2"}));
}

TEST_F(ConnectionTest, UntickClosesTheLinkThatWasConnected) {
    TForm1& form = Built();
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    LinkCom(form, 3, device.SlavePath());

    TypeInto(form.ComboBoxPort, "COM3");
    Toggle(form);
    ASSERT_TRUE(form.CheckBoxConnect->Checked());
    ASSERT_TRUE(form.COMPort.IsOpen());

    TypeInto(form.ComboBoxPort, "LAN");
    EXPECT_TRUE(form.COMPort.IsOpen()) << "changing the combo closes nothing";
    Toggle(form);
    EXPECT_FALSE(form.CheckBoxConnect->Checked());
    EXPECT_FALSE(form.ClientSocket1->Active());
    // The port is not left held against every other program.
    EXPECT_FALSE(form.COMPort.IsOpen());

    // So the next connect to it goes through at once.
    TypeInto(form.ComboBoxPort, "COM3");
    Toggle(form);
    EXPECT_TRUE(form.CheckBoxConnect->Checked());
    EXPECT_TRUE(form.COMPort.IsOpen());
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

TEST_F(ConnectionTest, NothingIsSentWhileTheBoxIsUnticked) {
    SimProcess sim({"--ports", dir.File("ports"), "--com", "6"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    form.AddressCombo[0]->SetText("1");
    form.OutState[0] = 1;

    const auto sendEverything = [&form] {
        EXPECT_FALSE(form.Tovan_send(0, form.OutState[0] != 0));
        EXPECT_FALSE(form.Tovan_allOn(0));
        form.ReadRelayState(0);
        EXPECT_EQ(form.Bus().Transact(SetAddressFrame(9)).reason, Reason::NoLink);
    };

    // Unticking closes the port that was connected, even with LAN chosen meanwhile: a port
    // left open would stay held against every other program.
    TypeInto(form.ComboBoxPort, "COM6");
    Toggle(form);
    ASSERT_TRUE(form.COMPort.IsOpen());
    TypeInto(form.ComboBoxPort, "LAN");
    Toggle(form);
    TypeInto(form.ComboBoxPort, "COM6");
    ASSERT_FALSE(form.CheckBoxConnect->Checked());
    EXPECT_FALSE(form.COMPort.IsOpen());
    ASSERT_TRUE(sim.Ok("log clear"));
    sendEverything();

    // The same for the TCP connection, unticked with a port name chosen.
    TypeInto(form.ComboBoxPort, "LAN");
    ConnectLan(form, sim.TcpPort());
    TypeInto(form.ComboBoxPort, "COM6");
    Toggle(form);
    TypeInto(form.ComboBoxPort, "LAN");
    ASSERT_FALSE(form.CheckBoxConnect->Checked());
    EXPECT_FALSE(form.ClientSocket1->Active());
    sendEverything();

    // Ticked again, the connect reads the boards' states, then a request goes out: nothing
    // the unticked window tried may come before them.
    Toggle(form);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.ClientSocket1->Connected(); }, 5000));
    form.OutState[0] = 1;
    EXPECT_TRUE(form.Tovan_send(0, form.OutState[0] != 0));
    const std::vector<SimProcess::LogEntry> log = sim.Log();
    ASSERT_GE(log.size(), 1u);
    for (std::size_t i = 0; i + 1 < log.size(); ++i) {
        const std::string function = log[i].hex.substr(2, 2);
        EXPECT_TRUE(function == "01" || function == "02") << log[i].hex;
    }
    EXPECT_EQ(log.back().hex, Hex(WriteCoilFrame(1, 0, true)));
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 01");
}

TEST_F(ConnectionTest, EachFrameLeavesInOneWriteUnchanged) {
    const std::vector<Frame> frames = {WriteCoilFrame(1, 3, true), WriteAllCoilsFrame(2, false),
                                       SetAddressFrame(7), SetSpeedFrame(1, 5), ReadAddressFrame()};
    TForm1& form = Built();
    PtyPair device;
    ASSERT_TRUE(device.Ok());
    LinkCom(form, 9, device.SlavePath());
    TypeInto(form.ComboBoxPort, "COM9");
    Toggle(form);
    ASSERT_TRUE(form.COMPort.IsOpen());
    for (const Frame& frame : frames) {
        SCOPED_TRACE(Hex(frame));
        (void)form.Bus().Transact(frame);
        const std::vector<std::uint8_t> got = device.ReadOnce(2000);
        EXPECT_EQ(got, std::vector<std::uint8_t>(frame.Data(), frame.Data() + frame.length));
    }
    // A command's frame, too, goes out whole before its reply wait.
    form.AddressCombo[0]->SetText("1");
    EXPECT_FALSE(form.Tovan_allOn(0));
    const Frame allOn = WriteAllCoilsFrame(1, true);
    EXPECT_EQ(device.ReadOnce(2000),
              std::vector<std::uint8_t>(allOn.Data(), allOn.Data() + allOn.length));
}

TEST_F(ConnectionTest, FramesReachTheDeviceUnchangedOverLan) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    const std::vector<Frame> frames = {WriteCoilFrame(1, 3, true), WriteAllCoilsFrame(2, false),
                                       SetSpeedFrame(1, 5)};
    TForm1& form = Built();
    ConnectLan(form, sim.TcpPort());
    ASSERT_TRUE(sim.Ok("log clear"));
    for (const Frame& frame : frames)
        (void)form.Bus().Transact(frame);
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
