// The status line and the kept link through the real window: why a connect failed, a lost
// line noticed and connected again, and a peer that floods the connection.
#include "form_fixture.h"
#include "link_helpers.h"

#include "panel/gateway_link.h"
#include "panel/panel_test_hook.h"
#include "panel/tcp_link.h"
#include "support/pty_pair.h"
#include "support/sim_process.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <filesystem>
#include <memory>

namespace {

class LinkStatusTest : public FormTest {
public:
    TForm1& Built() {
        TForm1& form = Form();
        comMap_.Apply();
        return form;
    }

    void ConnectSerial(TForm1& form, int n) {
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM" + QString::number(n));
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
    }

    void ConnectLan(TForm1& form, int port) {
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
        TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
        TypeInto(Find<TEdit>(form, "EditPort"), QString::number(port));
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
    }

    static bool Up(TForm1& form) { return form.Controller().State() == LinkState::Up; }
    // The LAN link's socket, while the LAN link is connected or being connected.
    static TcpLink* Socket(TForm1& form) {
        // The queue's link over LAN is the gateway link; the TCP client is its transport.
        LineLink* link = PanelTestHook::LinkOnLine(form.Controller());
        if (auto* gateway = dynamic_cast<GatewayLink*>(link))
            link = gateway->Transport();
        return dynamic_cast<TcpLink*>(link);
    }

    IsolatedComMap comMap_;
};

TEST_F(LinkStatusTest, FailedConnectsUntickAndSayWhy) {
    struct Case {
        const char* name;
        std::function<void(LinkStatusTest&, TForm1&)> connect;
        const char* says;
    };
    // A port held by another program: this process holds the pty first.
    PtyPair held;
    ASSERT_TRUE(held.Ok());
    TCOMSocket other;
    int freePort = 0;
    {
        QTcpServer probe;
        ASSERT_TRUE(probe.listen(QHostAddress::LocalHost, 0));
        freePort = probe.serverPort();
    }
    const std::vector<Case> cases = {
        {"no such device", [](LinkStatusTest& t, TForm1& f) { t.ConnectSerial(f, 77); },
         "COM77: no such device"},
        {"held by another program",
         [&](LinkStatusTest& t, TForm1& f) {
             LinkCom(f, 5, held.SlavePath());
             ASSERT_TRUE(other.SetPortName("COM5"));
             ASSERT_TRUE(other.Open());
             t.ConnectSerial(f, 5);
         },
         "is in use by another program"},
        {"not a port name",
         [](LinkStatusTest&, TForm1& f) {
             TypeInto(Find<TComboBox>(f, "ComboBoxPort"), "lan");
             Click(Find<TCheckBox>(f, "CheckBoxConnect"));
         },
         "\"lan\" is not a port name"},
        {"refused", [&](LinkStatusTest& t, TForm1& f) { t.ConnectLan(f, freePort); },
         "connection refused"},
    };
    TForm1& form = Built();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shownErrors.clear();
        c.connect(*this, form);
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return !Find<TCheckBox>(form, "CheckBoxConnect")->Checked(); }, 8000));
        EXPECT_TRUE(form.StatusFailureText().contains(c.says))
            << form.StatusFailureText().toStdString();
        EXPECT_EQ(form.StatusLinkText(), "not connected");
    }
    // The refused connect also keeps its message box.
    EXPECT_EQ(shownErrors.size(), 1);
}

TEST_F(LinkStatusTest, ExchangeFailuresNameTheBoardAndTheFault) {
    std::filesystem::create_directories(dir.File("ports"));
    SimProcess sim({"--ports", dir.File("ports"), "--com", "8"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    ConnectSerial(form, 8);
    ASSERT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(form.StatusLinkText().startsWith("COM8 (")) << form.StatusLinkText().toStdString();
    EXPECT_TRUE(form.StatusLinkText().endsWith("115200 8N1 connected"))
        << form.StatusLinkText().toStdString();

    struct Case {
        const char* fault;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"silence", "no reply from the device at address 2"},
        {"badcrc", "reply from the device at address 2 with a bad CRC"},
        {"exception 2", "refused the request: exception 02 (illegal data address)"},
        {"exception 4", "exception 04 (device failure)"},
    };
    Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ASSERT_TRUE(sim.Ok(std::string("fault 2 ") + c.fault + " count 1"));
        form.ReadInputState(1);
        ASSERT_TRUE(WaitIdle(form));
        EXPECT_TRUE(form.StatusFailureText().contains(c.says))
            << form.StatusFailureText().toStdString();
    }
}

// relaysim's hang-up closes the line; on the pty it comes back as a new pty that the COM name
// follows, on TCP it accepts the next connection. A new pty with another path is another device:
// the window waits and says so, and the operator connects to it by hand.
class LostLinkTest : public LinkStatusTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LostLinkTest, LostLineIsNoticedAndConnectedAgainWhileTicked) {
    const bool lan = GetParam();
    std::filesystem::create_directories(dir.File("ports"));
    SimProcess sim({"--ports", dir.File("ports"), "--com", "9"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Built();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    if (lan)
        ConnectLan(form, sim.TcpPort());
    else
        ConnectSerial(form, 9);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.StatusLinkText().endsWith(" connected"); }, 5000))
        << form.StatusLinkText().toStdString();

    ASSERT_TRUE(sim.Ok("fault all hangup 300 count 1"));
    // The hang-up comes with the next request; it is noticed then or by the watch.
    form.Tovan_allOn(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.StatusLinkText().contains("lost"); }, 5000))
        << form.StatusLinkText().toStdString();
    EXPECT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());

    // Back by itself once the line answers again, and commands go through.
    const std::filesystem::path com = dir.File("ports") + "/COM9";
    std::string comeBack;
    if (!lan) {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                std::error_code error;
                comeBack = std::filesystem::read_symlink(com, error).string();
                return !error;
            },
            5000));
    }
    if (lan || comeBack == sim.PtyPath()) {
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return form.StatusLinkText().endsWith(" connected"); }, 10000))
            << form.StatusLinkText().toStdString();
        EXPECT_TRUE(form.StatusFailureText().contains("connected again"))
            << form.StatusFailureText().toStdString();
    } else {
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return form.StatusFailureText().contains(
                    QStringLiteral("not to %1").arg(QString::fromStdString(sim.PtyPath())));
            },
            10000))
            << form.StatusFailureText().toStdString();
        EXPECT_TRUE(form.StatusLinkText().contains("lost")) << form.StatusLinkText().toStdString();
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return form.StatusLinkText().endsWith(" connected"); }, 5000))
            << form.StatusLinkText().toStdString();
    }
    const std::optional<CommandResult> off =
        Await([&](const PanelController::Done& done) { form.Controller().AllOff(0, done); });
    ASSERT_TRUE(off);
    EXPECT_TRUE(off->Ok()) << off->Text();
    EXPECT_EQ(sim.Command("coils 1"), "ok coils 1 00");

    // Unticking stops the tries.
    ASSERT_TRUE(sim.Ok("fault all hangup 300 count 1"));
    form.Tovan_allOn(0);
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.StatusLinkText().contains("lost"); }, 5000));
    Click(Find<TCheckBox>(form, "CheckBoxConnect"));
    EXPECT_EQ(form.StatusLinkText(), "not connected");
    // Nothing is connected or being tried: no port is open, no socket active.
    EXPECT_EQ(form.Controller().State(), LinkState::Down);
    EXPECT_EQ(PanelTestHook::LinkOnLine(form.Controller()), nullptr);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(form.StatusLinkText(), "not connected");
}

INSTANTIATE_TEST_SUITE_P(BothLinks, LostLinkTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tcp" : "Serial"; });

TEST_F(LinkStatusTest, UnaskedBytesAreDroppedBetweenExchanges) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<QTcpSocket> peer;
    QObject::connect(&server, &QTcpServer::newConnection,
                     [&] { peer.reset(server.nextPendingConnection()); });
    TForm1& form = Built();
    ConnectLan(form, server.serverPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer && Up(form); }, 5000));
    ASSERT_TRUE(WaitIdle(form));
    StrayWatch stray(form.Controller());
    peer->write(QByteArray("\x01\x05\x00\x03\xFF\x00", 6));
    // Gone as they come, without any request: nobody asked for them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return stray.bytes == 6; }, 5000)) << stray.bytes;
    ASSERT_NE(Socket(form), nullptr);
    EXPECT_EQ(Socket(form)->Buffered(), 0);
}

TEST_F(LinkStatusTest, FloodingPeerCostsBoundedMemoryAndExchangesStillEnd) {
    // A peer that sends without being asked, as fast as the connection takes it.
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    std::unique_ptr<QTcpSocket> peer;
    QObject::connect(&server, &QTcpServer::newConnection,
                     [&] { peer.reset(server.nextPendingConnection()); });
    const QByteArray chunk(64 * 1024, '\x55');
    qint64 sent = 0;
    TForm1& form = Built();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    ConnectLan(form, server.serverPort());
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer && Up(form); }, 5000));
    QObject::connect(peer.get(), &QTcpSocket::bytesWritten, [&](qint64 n) {
        sent += n;
        if (sent < 64LL * 1024 * 1024)
            peer->write(chunk);
    });
    peer->write(chunk);
    // Megabytes go over the connection while the window takes them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sent >= 16LL * 1024 * 1024; }, 20000)) << sent;

    // Far more was sent than is held: the program holds what Qt may buffer, no more.
    ASSERT_NE(Socket(form), nullptr);
    EXPECT_LE(Socket(form)->Buffered(), 64 * 1024);
    // An exchange in the middle of the flood ends, without a confirmation.
    const std::optional<CommandResult> on =
        Await([&](const PanelController::Done& done) { form.Controller().AllOn(0, done); });
    ASSERT_TRUE(on);
    EXPECT_FALSE(on->Ok());
    EXPECT_FALSE(form.StatusFailureText().isEmpty());
    EXPECT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
}

} // namespace
