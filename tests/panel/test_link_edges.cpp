// The edges of real lines: a link that goes away inside the very call that writes or drains
// it, a TCP peer that closes at once or resets in the middle of a reply, a line that echoes
// what is sent, and a lost serial line whose name now leads elsewhere.
#include "line_device.h"

#include "isolated_ports.h"
#include "modbus/frames.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
#include "panel/tcomsocket.h"
#include "panel/tcp_link.h"
#include "support/temp_dir.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <poll.h>
#include <sys/socket.h>

namespace {

constexpr int kCom = 7;
constexpr int kWaitMs = 5000;
// A reply window for devices that answer from the test's own event loop.
constexpr int kPatientMs = 1500;

Bytes Sent(const Frame& frame) {
    return Bytes(frame.bytes.begin(), frame.bytes.begin() + frame.length);
}

// A link whose drain and write run what the test asks, as a connection whose loss Qt reports
// from inside those calls.
class TrapLink : public LineLink {
public:
    std::function<void()> onDiscard;
    std::function<void()> onWrite;
    bool up = true;

    bool IsUp() const override { return up; }
    void DiscardInput() override {
        if (onDiscard)
            onDiscard();
    }
    int WriteBytes(const std::uint8_t*, int count) override {
        if (onWrite)
            onWrite();
        return up ? count : 0;
    }
    bool WaitReadable(int) override { return false; }
    int ReadBytes(std::uint8_t*, int) override { return 0; }
    int Baud() const override { return 115200; }
};

struct TrapCase {
    const char* name;
    bool inDrain; // else in the write
    bool goesDown;
};

class LinkGoneInsideACallTest : public ::testing::TestWithParam<TrapCase> {};

TEST_P(LinkGoneInsideACallTest, EndsTheExchangeAsLostAndGoesOn) {
    const TrapCase& c = GetParam();
    ExchangeQueue queue;
    TrapLink link;
    queue.SetLink(&link);
    // What the owner does when it hears of the loss: the link is taken away.
    const std::function<void()> lose = [&] {
        link.up = !c.goesDown;
        queue.SetLink(nullptr);
    };
    (c.inDrain ? link.onDiscard : link.onWrite) = lose;

    std::vector<Reason> first, second;
    queue.Enqueue(ReadCoilsCommand(1), ExchangeQueue::Priority::Operator,
                  [&](const CommandResult& result) { first.push_back(result.reason); });
    queue.Enqueue(ReadInputsCommand(1), ExchangeQueue::Priority::Operator,
                  [&](const CommandResult& result) { second.push_back(result.reason); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first.empty() && !second.empty(); }, kWaitMs));
    EXPECT_EQ(first, std::vector<Reason>{Reason::LinkLost});
    EXPECT_EQ(second, std::vector<Reason>{Reason::NoLink});
    EXPECT_FALSE(queue.Busy());
    EXPECT_EQ(queue.Waiting(), 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, LinkGoneInsideACallTest,
                         ::testing::Values(TrapCase{"DrainThenAway", true, false},
                                           TrapCase{"DrainAndDown", true, true},
                                           TrapCase{"WriteThenAway", false, false},
                                           TrapCase{"WriteAndDown", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TCP peers that go away.

// Sets a socket up so that closing it resets the connection instead of ending it.
void ResetOnClose(qintptr fd) {
    linger hard{};
    hard.l_onoff = 1;
    hard.l_linger = 0;
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

// Waits, without running the event loop, until the kernel has the peer's end for `fd`.
bool PeerEndArrived(qintptr fd) {
    pollfd p{static_cast<int>(fd), POLLIN | POLLRDHUP, 0};
    return ::poll(&p, 1, kWaitMs) == 1;
}

struct PeerCase {
    const char* name;
    bool reset;   // else an orderly close
    bool inWrite; // the end is found by a write, else by a drain
};

class TcpPeerGoneTest : public ::testing::TestWithParam<PeerCase> {};

TEST_P(TcpPeerGoneTest, TheLossIsToldAfterTheCallThatFoundIt) {
    const PeerCase& c = GetParam();
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    TcpLink link;
    QSignalSpy made(&link, &TcpLink::ConnectionMade);
    QSignalSpy lost(&link, &TcpLink::ConnectionLost);
    link.Connect(QStringLiteral("127.0.0.1"), server.serverPort());
    ASSERT_TRUE(server.waitForNewConnection(kWaitMs));
    QTcpSocket* peer = server.nextPendingConnection();
    ASSERT_TRUE(made.wait(kWaitMs) || made.count() == 1);
    if (c.reset)
        ResetOnClose(peer->socketDescriptor());
    peer->abort();

    auto* socket = link.findChild<QTcpSocket*>();
    ASSERT_NE(socket, nullptr);
    ASSERT_TRUE(PeerEndArrived(socket->socketDescriptor()));
    const Frame request = ReadCoilsFrame(1);
    if (c.inWrite)
        (void)link.WriteBytes(request.Data(), request.length);
    else
        link.DiscardInput();
    EXPECT_EQ(lost.count(), 0) << "told from inside the call";
    ASSERT_TRUE(QTest::qWaitFor([&] { return lost.count() == 1; }, kWaitMs));
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpPeerGoneTest,
                         ::testing::Values(PeerCase{"ClosedFoundByDrain", false, false},
                                           PeerCase{"ResetFoundByDrain", true, false},
                                           PeerCase{"ResetFoundByWrite", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A gateway that takes a connection and ends it at once, or that begins a reply and resets.
class ShortLivedGateway : public QObject {
public:
    explicit ShortLivedGateway(bool midFrame) : midFrame_(midFrame) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                ++connections;
                if (!midFrame_) {
                    peer->abort();
                    peer->deleteLater();
                    continue;
                }
                connect(peer, &QTcpSocket::readyRead, peer, [peer] {
                    peer->readAll();
                    peer->write(QByteArray::fromHex("010101"));
                    peer->flush();
                    ResetOnClose(peer->socketDescriptor());
                    peer->abort();
                    peer->deleteLater();
                });
            }
        });
    }
    quint16 Port() const { return server_.serverPort(); }
    int connections = 0;

private:
    QTcpServer server_;
    bool midFrame_;
};

class GatewayGoneTest : public ::testing::TestWithParam<bool> {};

TEST_P(GatewayGoneTest, ThePanelSaysSoAndGoesOn) {
    ShortLivedGateway gateway(GetParam());
    ManualClock clock;
    PanelController panel(&clock);
    panel.SetBoardAddressText(0, "1");
    panel.SetBoardAddressText(1, "2");
    LinkSettings link;
    link.port = QStringLiteral("LAN");
    link.host = QStringLiteral("127.0.0.1");
    link.tcpPort = QString::number(gateway.Port());
    panel.SetLinkSettings(link);
    QSignalSpy failures(&panel, &PanelController::Failure);
    int losses = 0;
    std::vector<CommandResult> results;
    QObject::connect(&panel, &PanelController::LinkStateChanged, &panel, [&](LinkState state) {
        if (state == LinkState::Lost)
            ++losses;
        if (state == LinkState::Up && losses == 0)
            panel.ReadRelays(0, [&](const CommandResult& result) { results.push_back(result); });
    });
    panel.Connect();
    // The reads at connect and the operator's run into the gateway's end.
    ASSERT_TRUE(QTest::qWaitFor([&] { return losses == 1 && results.size() == 1; }, kWaitMs))
        << panel.LinkStateText().toStdString();
    EXPECT_FALSE(results.front().Ok());
    EXPECT_FALSE(failures.isEmpty());
    // Tried again on the clock, and lost again, as often as the gateway does it.
    for (int round = 2; round <= 4; ++round) {
        clock.Advance(1000);
        ASSERT_TRUE(QTest::qWaitFor([&] { return losses == round; }, kWaitMs)) << round;
    }
    EXPECT_GE(gateway.connections, 4);
    panel.Disconnect();
    EXPECT_EQ(panel.State(), LinkState::Down);
}

INSTANTIATE_TEST_SUITE_P(Gateways, GatewayGoneTest, ::testing::Bool(), [](const auto& info) {
    return info.param ? "ResetMidFrame" : "ClosesAtOnce";
});

// ---- Lines over a pty of this process.

class LineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device_.Ok());
        PointComAt(device_.SlavePath());
    }

    void PointComAt(const std::string& path) {
        const std::filesystem::path link = dir_.File("ports") + "/COM" + std::to_string(kCom);
        std::filesystem::remove(link);
        if (!path.empty())
            std::filesystem::create_symlink(path, link);
    }

    static QString Port() { return QStringLiteral("COM%1").arg(kCom); }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
    LineDevice device_;
};

// ---- A line that echoes.

struct EchoCase {
    const char* name;
    bool echoes;
    bool answers;   // a board at address 1
    bool told;      // the operator said the line echoes
    bool confirmed; // what the write must come to
    bool probed;    // a read of the board went out first to find out
};

class EchoLineTest : public LineTest, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoLineTest, AWriteIsConfirmedOnlyByItsDevice) {
    const EchoCase& c = GetParam();
    device_.Echo(c.echoes);
    if (!c.answers)
        device_.Silence(1);
    TCOMSocket line;
    LineFormat format;
    format.baud = 115200;
    ASSERT_TRUE(line.Open(Port(), format));
    ExchangeQueue queue;
    // The device answers from this very event loop: a window long enough that it always gets
    // its turn before the window ends, however busy the machine.
    queue.SetReplyTiming(ReplyTiming{kPatientMs});
    queue.SetLocalEcho(c.told);
    queue.SetLink(&line);
    QSignalSpy found(&queue, &ExchangeQueue::EchoFound);

    std::optional<CommandResult> result;
    const Command write = SwitchCoilCommand(1, 3, true);
    queue.Enqueue(write, ExchangeQueue::Priority::Operator,
                  [&](const CommandResult& r) { result = r; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_EQ(result->Ok(), c.confirmed) << result->Text();
    EXPECT_EQ(queue.Echo(), c.echoes ? LineEcho::Echoes : LineEcho::Quiet);
    EXPECT_EQ(found.count(), c.echoes && !c.told ? 1 : 0);
    std::vector<Bytes> expected;
    if (c.probed)
        expected.push_back(Sent(ReadCoilsFrame(1)));
    expected.push_back(Sent(write.request));
    EXPECT_EQ(device_.Requests(), expected);
    EXPECT_EQ((device_.Bus().At(0).coils & (1u << 3)) != 0, c.answers);

    // Known from now on: the next write goes alone and is judged the same way.
    device_.ClearRequests();
    result.reset();
    const Command off = SwitchCoilCommand(1, 3, false);
    queue.Enqueue(off, ExchangeQueue::Priority::Operator,
                  [&](const CommandResult& r) { result = r; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_EQ(result->Ok(), c.confirmed) << result->Text();
    EXPECT_EQ(device_.Requests(), std::vector<Bytes>{Sent(off.request)});
    queue.SetLink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, EchoLineTest,
    ::testing::Values(EchoCase{"QuietWithBoard", false, true, false, true, true},
                      EchoCase{"QuietSilent", false, false, false, false, true},
                      EchoCase{"EchoWithBoard", true, true, false, true, true},
                      EchoCase{"EchoOnly", true, false, false, false, true},
                      EchoCase{"ToldEchoWithBoard", true, true, true, true, false},
                      EchoCase{"ToldEchoOnly", true, false, true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LineTest, TheConnectsReadsFindAnEchoAndTheStatusLineSaysSo) {
    device_.Echo(true);
    ManualClock clock;
    PanelController panel(&clock);
    panel.SetBoardAddressText(0, "1");
    panel.SetBoardAddressText(1, "2");
    LinkSettings link;
    link.port = Port();
    link.baud = "115200";
    link.replyTimeoutMs = kPatientMs;
    panel.SetLinkSettings(link);
    QSignalSpy notes(&panel, &PanelController::Note);
    panel.Connect();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return PanelTestHook::Idle(panel) && panel.BoardAt(1).inputsKnown; }, kWaitMs));
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().at(0).toString().contains("the line echoes what is sent"));
    // The boards' states came from their replies, not from the echo.
    device_.ClearRequests();
    std::optional<CommandResult> result;
    panel.SwitchChannel(0, true, [&](const CommandResult& r) { result = r; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    EXPECT_TRUE(result->Ok()) << result->Text();
    EXPECT_EQ(device_.Requests().size(), 1u);
    EXPECT_TRUE(panel.ChannelAt(0).OutState);
}

// ---- A lost line whose name now leads elsewhere.

TEST_F(LineTest, ALostLineComesBackOnlyToItsOwnDevice) {
    ManualClock clock;
    PanelController panel(&clock);
    panel.SetBoardAddressText(0, "1");
    LinkSettings link;
    link.port = Port();
    link.baud = "115200";
    panel.SetLinkSettings(link);
    QSignalSpy notes(&panel, &PanelController::Note);
    panel.Connect();
    ASSERT_EQ(panel.State(), LinkState::Up);
    const std::string own = device_.SlavePath();

    device_.HangUp();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.State() == LinkState::Lost; }, kWaitMs));
    // The device's program ends and takes its port link along; another program opens a pty,
    // which the kernel may give the very same node.
    PointComAt("");
    LineDevice reused;
    ASSERT_TRUE(reused.Ok());
    for (int round = 0; round < 3; ++round) {
        clock.Advance(1000);
        EXPECT_EQ(panel.State(), LinkState::Lost);
    }
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().at(0).toString().contains("leads to no device now"))
        << notes.last().at(0).toString().toStdString();
    EXPECT_TRUE(reused.Requests().empty());

    // The operator's name now leads to another device: never taken for the lost one.
    LineDevice other;
    ASSERT_TRUE(other.Ok());
    ASSERT_NE(other.SlavePath(), own);
    PointComAt(other.SlavePath());
    for (int round = 0; round < 3; ++round) {
        clock.Advance(1000);
        EXPECT_EQ(panel.State(), LinkState::Lost);
    }
    EXPECT_TRUE(notes.last().at(0).toString().contains("not to " + QString::fromStdString(own)))
        << notes.last().at(0).toString().toStdString();
    EXPECT_TRUE(other.Requests().empty());
    panel.Disconnect();
}

} // namespace
