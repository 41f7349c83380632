// The LAN link in each protocol a gateway may speak: exchanges of every command against relaysim,
// Modbus TCP against libmodbus's server, and the gateways' habits played by small servers of the
// test's own: late replies with old transaction ids, another unit answering, lengths no reply
// has, the gateway's own exceptions, idle connections closed, a second client refused, datagrams
// lost or sent from another port.
#include "modbus/mbap.h"
#include "panel/panel_controller.h"
#include "support/libmodbus_server.h"
#include "support/sim_process.h"
#include "support/temp_dir.h"
#include "vcl/inifile.h"

#include <QFile>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

// Each wait on the event loop gives up after this long, so a command whose outcome never comes
// fails its test instead of hanging it. The finder test below waits longer.
constexpr int kWaitMs = 10000;

using Answer = std::function<QByteArray(const QByteArray& request)>;

// The port relaysim printed for a protocol of --listen.
int ListenPort(const SimProcess& sim, LanProtocol protocol) {
    const std::string key = std::string(LanProtocolKey(protocol)) + "=127.0.0.1:";
    const std::string& line = sim.ReadyLine();
    const std::size_t at = line.find(key);
    return at == std::string::npos ? -1 : std::stoi(line.substr(at + key.size()));
}

// Every LAN link in these tests goes to the local host. The port is carried as text, as the
// settings hold it, and tempId 3 sends ReadTemperatures to relaysim's sensor.
LinkSettings Lan(int port, LanProtocol protocol) {
    LinkSettings link;
    link.port = kLan;
    link.host = QStringLiteral("127.0.0.1");
    link.tcpPort = QString::number(port);
    link.protocol = protocol;
    link.tempId = QStringLiteral("3"); // relaysim's sensor
    return link;
}

// Runs a command through the panel and the event loop until its outcome comes.
CommandResult Await(const std::function<void(PanelController::Done)>& command) {
    // The result stays empty until the panel calls the done callback. qWaitFor pumps the event
    // loop so that the callback can run. When no outcome arrives, the expectation fails and a
    // default CommandResult stands in.
    std::optional<CommandResult> result;
    command([&](const CommandResult& r) { result = r; });
    EXPECT_TRUE(QTest::qWaitFor([&] { return result.has_value(); }, kWaitMs));
    return result.value_or(CommandResult{});
}

// The reply to an MBAP request: its header with the length of `pdu`, the given unit id.
QByteArray MbapReply(const QByteArray& request, const QByteArray& pdu, int unit = -1,
                     int transactionOffset = 0) {
    // The reply starts as a copy of the request's header, so the protocol id and unit id carry
    // over unless they are overwritten below.
    QByteArray reply = request.left(kMbapHeaderSize);
    // The transaction id is big-endian in bytes 0 and 1. An offset of -1 turns 0x0001 into 0x0000,
    // the id of an earlier request. From 0x0000 it gives -1, which the masks below write as
    // 0xFFFF.
    const int tid = ((static_cast<quint8>(request[0]) << 8) | static_cast<quint8>(request[1])) +
                    transactionOffset;
    reply[0] = static_cast<char>((tid >> 8) & 0xFF);
    reply[1] = static_cast<char>(tid & 0xFF);
    // MBAP's length field counts the unit byte as well as the PDU. The PDU "850a" is two bytes, so
    // bytes 4 and 5 become 0x00 and 0x03.
    reply[4] = static_cast<char>(((pdu.size() + 1) >> 8) & 0xFF);
    reply[5] = static_cast<char>((pdu.size() + 1) & 0xFF);
    // A unit of -1 keeps the request's unit. Any other value makes the reply come from a different
    // unit.
    if (unit >= 0)
        reply[6] = static_cast<char>(unit);
    return reply + pdu;
}

// A write's sound reply repeats the request's PDU.
QByteArray Echo(const QByteArray& request, int unit = -1, int transactionOffset = 0) {
    // Only write requests are answered this way here. For SwitchChannel, a sound reply mirrors the
    // request's PDU, so the request's own bytes serve, with the header adjusted as above.
    return MbapReply(request, request.mid(kMbapHeaderSize), unit, transactionOffset);
}

// A Modbus TCP gateway played by the test: each request gets what `answer` makes of it.
class FakeTcpGateway : public QObject {
public:
    // Listening on port 0 lets the system pick a free port, which tests read back through Port().
    // Every request on a connection goes through `answer`, and an empty answer means the gateway
    // stays silent.
    explicit FakeTcpGateway(Answer answer, bool oneClient = false)
        : answer_(std::move(answer)), oneClient_(oneClient) {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* peer = server_.nextPendingConnection()) {
                // The count includes a connection that is refused at once. A one-client test can
                // therefore tell that the second client reached the gateway.
                ++connections;
                // One client at a time: the next is taken and closed at once.
                if (oneClient_ && current_) {
                    peer->disconnectFromHost();
                    peer->deleteLater();
                    continue;
                }
                current_ = peer;
                // Everything readable at once is taken as one request. Because the panel keeps one
                // request outstanding, each read here holds one request. A single write may carry
                // two replies back to back, as the stale-then-sound cases need.
                connect(peer, &QTcpSocket::readyRead, peer, [this, peer] {
                    const QByteArray request = peer->readAll();
                    requests << request;
                    const QByteArray reply = answer_(request);
                    if (!reply.isEmpty())
                        peer->write(reply);
                });
            }
        });
    }
    quint16 Port() const { return server_.serverPort(); }
    // The gateway ends the connection in order, as one does after its idle time.
    void CloseClient() {
        if (current_)
            current_->disconnectFromHost();
        // Clearing current_ lets a one-client gateway accept the panel's next connection instead
        // of refusing it as a second client.
        current_ = nullptr;
    }
    int connections = 0;
    QList<QByteArray> requests;

private:
    QTcpServer server_;
    Answer answer_;
    bool oneClient_;
    // current_ is a QPointer, so it becomes null once the socket it names is deleted. A later
    // CloseClient or one-client check then sees no client instead of a dangling socket.
    QPointer<QTcpSocket> current_;
};

// A UDP gateway played by the test; `fromOtherPort` answers from a socket of another port.
class FakeUdpGateway : public QObject {
public:
    // Both sockets bind to free local ports. Each datagram is one request, and an empty answer
    // drops it, as a lost datagram would be.
    explicit FakeUdpGateway(Answer answer) : answer_(std::move(answer)) {
        socket_.bind(QHostAddress::LocalHost, 0);
        other_.bind(QHostAddress::LocalHost, 0);
        connect(&socket_, &QUdpSocket::readyRead, this, [this] {
            while (socket_.hasPendingDatagrams()) {
                const QNetworkDatagram datagram = socket_.receiveDatagram();
                requests << datagram.data();
                const QByteArray reply = answer_(datagram.data());
                if (reply.isEmpty())
                    continue;
                // A reply from other_ reaches the panel's address and port but comes from a port
                // the panel did not send to. The test cases expect the panel to treat that as no
                // reply.
                QUdpSocket& from = fromOtherPort ? other_ : socket_;
                from.writeDatagram(reply, datagram.senderAddress(),
                                   static_cast<quint16>(datagram.senderPort()));
            }
        });
    }
    quint16 Port() const { return socket_.localPort(); }
    bool fromOtherPort = false;
    QList<QByteArray> requests;

private:
    QUdpSocket socket_;
    QUdpSocket other_;
    Answer answer_;
};

// A panel set up for the gateway tests: boards 1 and 2 at indices 0 and 1, and timers on a clock
// the test moves by hand.
class GatewayPanel {
public:
    // clock is declared before panel, so it is built first and is still alive for as long as the
    // panel holds its pointer.
    explicit GatewayPanel(const LinkSettings& link) : panel(&clock) {
        // Without a read at connect, connecting sends no request. The counts of gateway.requests
        // then hold only the command under test.
        panel.SetReadBoardsAtConnect(false);
        panel.SetBoardAddressText(0, QStringLiteral("1"));
        panel.SetBoardAddressText(1, QStringLiteral("2"));
        panel.SetLinkSettings(link);
    }
    // Returns whether the link came Up within the wait. The LAN connect finishes on the event
    // loop, not inside Connect().
    bool Connect() {
        panel.Connect();
        return QTest::qWaitFor([&] { return panel.State() == LinkState::Up; }, kWaitMs);
    }
    ManualClock clock;
    PanelController panel;
};

// ---- Every command in every protocol, against relaysim.

class ProtocolExchangeTest : public ::testing::TestWithParam<LanProtocol> {
protected:
    // sim_ has already started, in its initializer below, before SetUp runs. A port of 0 in
    // --listen lets relaysim choose one and print it in its ready line.
    void SetUp() override {
        ASSERT_TRUE(sim_.Ready()) << sim_.Error();
        port_ = ListenPort(sim_, GetParam());
        ASSERT_GT(port_, 0) << sim_.ReadyLine();
    }
    // --no-pty leaves relaysim with only the LAN listener of the protocol under test.
    SimProcess sim_{{"--no-pty", "--listen", std::string(LanProtocolKey(GetParam())) + ":0"}};
    int port_ = -1;
};

// The steps share relaysim's state and run in order. The relay read expects 0x04 because the first
// step set channel 2 of board 1 (bit 2). All on and all off touch only board 2, so board 1 keeps
// 04 throughout.
TEST_P(ProtocolExchangeTest, EachCommandIsCarriedOutAndJudged) {
    GatewayPanel g(Lan(port_, GetParam()));
    ASSERT_TRUE(g.Connect()) << g.panel.LinkStateText().toStdString();
    PanelController& panel = g.panel;
    if (GetParam() != kDefaultLanProtocol) {
        EXPECT_TRUE(panel.LinkStateText().contains(LanProtocolText(GetParam())))
            << panel.LinkStateText().toStdString();
    }

    struct Step {
        const char* name;
        std::function<void(PanelController::Done)> command;
        std::function<void(const CommandResult&)> check;
    };
    // The inputs are set before any step, so that the inputs read has a known value, 0xA5, to
    // match.
    ASSERT_TRUE(sim_.Ok("inputs 1 A5"));
    const std::vector<Step> steps = {
        {"switch", [&](auto done) { panel.SwitchChannel(2, true, done); },
         [&](const CommandResult&) { EXPECT_EQ(sim_.Command("coils 1"), "ok coils 1 04"); }},
        {"all on", [&](auto done) { panel.AllOn(1, done); },
         [&](const CommandResult&) { EXPECT_EQ(sim_.Command("coils 2"), "ok coils 2 FF"); }},
        {"read relays", [&](auto done) { panel.ReadRelays(0, done); },
         [](const CommandResult& r) { EXPECT_EQ(r.bits.to_ulong(), 0x04u); }},
        {"read inputs", [&](auto done) { panel.ReadInputs(0, done); },
         [](const CommandResult& r) { EXPECT_EQ(r.bits.to_ulong(), 0xA5u); }},
        {"temperature", [&](auto done) { panel.ReadTemperatures(done); },
         [](const CommandResult& r) {
             EXPECT_EQ(r.temperatures.first, 2345);
             EXPECT_EQ(r.temperatures.second, -510);
         }},
        {"address", [&](auto done) { panel.ReadAddress(2, done); },
         [](const CommandResult& r) { EXPECT_EQ(r.value, 2); }},
        {"speed", [&](auto done) { panel.SetSpeed(1, 5, done); },
         [&](const CommandResult&) { EXPECT_EQ(sim_.Command("reg 1 1001"), "ok reg 1 1001 5"); }},
        {"all off", [&](auto done) { panel.AllOff(1, done); },
         [&](const CommandResult&) { EXPECT_EQ(sim_.Command("coils 2"), "ok coils 2 00"); }},
    };
    // A step's check runs only after its command has succeeded. The following step then sees the
    // state that this one left.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const CommandResult result = Await(step.command);
        ASSERT_TRUE(result.Ok()) << result.Text();
        EXPECT_GE(result.replyTimeUs, 0);
        step.check(result);
    }
}

TEST_P(ProtocolExchangeTest, ALateReplyIsNeverTakenForTheNextRequest) {
    // RTU framing has no transaction id: there only what came before a request is dropped.
    if (!UsesMbap(GetParam()))
        GTEST_SKIP() << "no transaction id to tell a late reply by";
    GatewayPanel g(Lan(port_, GetParam()));
    ASSERT_TRUE(g.Connect());
    ASSERT_TRUE(sim_.Ok("coils 1 0F"));
    // The first read's reply comes after its window; the second request is a different one.
    ASSERT_TRUE(sim_.Ok("fault 1 late 250 count 1"));
    // This read's reply arrives after its window, so the read reports no reply. The reply still
    // comes in later, while the next request is outstanding.
    const CommandResult first = Await([&](auto done) { g.panel.ReadRelays(0, done); });
    EXPECT_EQ(first.reason, Reason::NoReply) << first.Text();
    ASSERT_TRUE(sim_.Ok("inputs 1 33"));
    // A different function and a different value: had the late coil reply (0x0F) been taken for
    // this request, the bits would read 0x0F instead of 0x33.
    const CommandResult second = Await([&](auto done) { g.panel.ReadInputs(0, done); });
    ASSERT_TRUE(second.Ok()) << second.Text();
    EXPECT_EQ(second.bits.to_ulong(), 0x33u);
}

// A board that stays silent fails only its own command. The link stays up.
TEST_P(ProtocolExchangeTest, ASilentBoardIsNoReply) {
    GatewayPanel g(Lan(port_, GetParam()));
    ASSERT_TRUE(g.Connect());
    ASSERT_TRUE(sim_.Ok("fault 2 silence count 1"));
    const CommandResult result = Await([&](auto done) { g.panel.ReadRelays(1, done); });
    EXPECT_EQ(result.reason, Reason::NoReply) << result.Text();
    EXPECT_EQ(g.panel.State(), LinkState::Up);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolExchangeTest,
                         ::testing::Values(LanProtocol::RtuTcp, LanProtocol::ModbusTcp,
                                           LanProtocol::RtuUdp, LanProtocol::ModbusUdp),
                         [](const auto& info) {
                             // Parameter names in googletest may hold only letters, digits and
                             // underscores, so the hyphens of the protocol key are removed.
                             std::string name = LanProtocolKey(info.param);
                             std::erase(name, '-');
                             return name;
                         });

// RTU over TCP is what it always was: the request's own bytes, CRC and all.
TEST(RtuOverTcpTest, GoesOnTheWireAsBefore) {
    // Over RTU framing, the sound reply to a single-coil write is the request's own bytes, so this
    // gateway returns each request unchanged.
    FakeTcpGateway gateway([](const QByteArray& request) { return request; });
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::RtuTcp));
    ASSERT_TRUE(g.Connect());
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(1, true, done); });
    EXPECT_TRUE(result.Ok()) << result.Text();
    // The request must match the frame for address 1, channel 1, on: byte for byte, CRC included,
    // with no header in front.
    const Frame frame = WriteCoilFrame(1, 1, true);
    ASSERT_EQ(gateway.requests.size(), 1);
    EXPECT_EQ(gateway.requests.front(),
              QByteArray(reinterpret_cast<const char*>(frame.Data()), frame.length));
}

// ---- Modbus TCP against libmodbus.

TEST(LibmodbusPeerTest, SwitchesAndReadsOverModbusTcp) {
    // The server answers only for unit 1, which is the panel's board index 0. Inputs 0 and 7 read
    // back as 0x81, and coil 3 reads as 0x08.
    LibmodbusServer server(1);
    ASSERT_TRUE(server.Ok());
    server.SetInput(0, true);
    server.SetInput(7, true);
    GatewayPanel g(Lan(server.Port(), LanProtocol::ModbusTcp));
    ASSERT_TRUE(g.Connect());
    PanelController& panel = g.panel;
    CommandResult result = Await([&](auto done) { panel.SwitchChannel(3, true, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    EXPECT_TRUE(server.Coil(3));
    result = Await([&](auto done) { panel.ReadRelays(0, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    EXPECT_EQ(result.bits.to_ulong(), 0x08u);
    result = Await([&](auto done) { panel.ReadInputs(0, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    EXPECT_EQ(result.bits.to_ulong(), 0x81u);
    result = Await([&](auto done) { panel.AllOn(0, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    for (int c = 0; c < 8; ++c)
        EXPECT_TRUE(server.Coil(c)) << c;
    result = Await([&](auto done) { panel.ReadAddress(1, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    EXPECT_EQ(result.value, 1);
    result = Await([&](auto done) { panel.SwitchChannel(3, false, done); });
    ASSERT_TRUE(result.Ok()) << result.Text();
    EXPECT_FALSE(server.Coil(3));
    // Another unit id is not the server's: it stays silent.
    result = Await([&](auto done) { panel.ReadRelays(1, done); });
    EXPECT_EQ(result.reason, Reason::NoReply) << result.Text();
}

// A server of unit 5 is found at that address only. The other addresses of the range stay silent,
// and the longer wait leaves room for their timeouts.
TEST(LibmodbusPeerTest, TheFinderListsTheServersUnit) {
    LibmodbusServer server(5);
    ASSERT_TRUE(server.Ok());
    ManualClock clock;
    PanelController panel(&clock);
    panel.SetLinkSettings(Lan(server.Port(), LanProtocol::ModbusTcp));
    ScanPlan plan;
    plan.port = kLan;
    plan.host = QStringLiteral("127.0.0.1");
    // The scan plan carries its own host, port and protocol, apart from the link settings set
    // above.
    plan.tcpPort = server.Port();
    plan.protocol = LanProtocol::ModbusTcp;
    plan.firstAddress = 1;
    plan.lastAddress = 8;
    std::vector<FoundDevice> found;
    bool finished = false;
    QObject::connect(&panel, &PanelController::DeviceFound, &panel,
                     [&](const FoundDevice& device) { found.push_back(device); });
    QObject::connect(&panel, &PanelController::ScanFinished, &panel,
                     [&](bool, const QString& failure) {
                         finished = true;
                         EXPECT_TRUE(failure.isEmpty()) << failure.toStdString();
                     });
    panel.StartScan(plan);
    ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 60000));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().address, 5);
    EXPECT_EQ(found.front().kind, FoundKind::RelayBoard);
}

// ---- A Modbus TCP gateway's replies as they may come.

struct MbapCase {
    const char* name;
    Answer answer;
    Reason reason;
};

class MbapReplyCaseTest : public ::testing::TestWithParam<MbapCase> {};

// Each case's gateway answers the first coil write. The expected reason shows which reply, if any,
// the panel accepted.
TEST_P(MbapReplyCaseTest, OnlyTheAwaitedReplyCounts) {
    FakeTcpGateway gateway(GetParam().answer);
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::ModbusTcp));
    ASSERT_TRUE(g.Connect());
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(1, true, done); });
    EXPECT_EQ(result.reason, GetParam().reason) << result.Text();
    // One request outstanding at a time, whatever came back.
    EXPECT_EQ(gateway.requests.size(), 1);
    // None of these replies, however malformed, takes the link down.
    EXPECT_EQ(g.panel.State(), LinkState::Up);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, MbapReplyCaseTest,
    ::testing::Values(
        MbapCase{"Sound", [](const QByteArray& r) { return Echo(r); }, Reason::Ok},
        // An earlier request's reply first, then this one's: only this one counts.
        MbapCase{"StaleThenSound", [](const QByteArray& r) { return Echo(r, -1, -1) + Echo(r); },
                 Reason::Ok},
        MbapCase{"OnlyStale", [](const QByteArray& r) { return Echo(r, -1, -1); }, Reason::NoReply},
        MbapCase{"OtherUnitThenSound", [](const QByteArray& r) { return Echo(r, 9) + Echo(r); },
                 Reason::Ok},
        MbapCase{"OnlyOtherUnit", [](const QByteArray& r) { return Echo(r, 9); }, Reason::NoReply},
        MbapCase{"LengthTooShort",
                 [](const QByteArray& r) {
                     // Byte 5 is the low byte of the length. A length of 1 covers only the unit
                     // byte and leaves no PDU.
                     QByteArray reply = Echo(r);
                     reply[5] = 1;
                     return reply;
                 },
                 Reason::NoReply},
        MbapCase{"LengthOverlong",
                 [](const QByteArray& r) {
                     // Setting the high byte adds 256 to the announced length, so the panel waits
                     // for bytes that never come.
                     QByteArray reply = Echo(r);
                     reply[4] = 1;
                     return reply;
                 },
                 Reason::NoReply},
        // The header announces a byte more than the reply has: it never comes whole.
        MbapCase{"LengthOneTooMany",
                 [](const QByteArray& r) {
                     // One more than the bytes actually sent: the reply never completes within the
                     // window.
                     QByteArray reply = Echo(r);
                     reply[5] = static_cast<char>(reply[5] + 1);
                     return reply;
                 },
                 Reason::NoReply},
        MbapCase{"GatewayPathUnavailable",
                 [](const QByteArray& r) { return MbapReply(r, QByteArray::fromHex("850a")); },
                 Reason::Exception},
        MbapCase{"TargetFailedToRespond",
                 [](const QByteArray& r) { return MbapReply(r, QByteArray::fromHex("850b")); },
                 Reason::Exception}),
    [](const auto& info) { return std::string(info.param.name); });

// Each code gets a fresh gateway and panel. 0x81 is the exception form of function 1, which
// ReadRelays uses, and 0x0A and 0x0B are the gateway exceptions that standard Modbus defines.
TEST(GatewayExceptionTest, AreNamedAndASilentTargetReadsAsTheBoardNotAnswering) {
    for (const auto& [code, words] : std::vector<std::pair<int, std::string>>{
             {0x0A, "gateway path unavailable"}, {0x0B, "did not answer"}}) {
        FakeTcpGateway gateway([code](const QByteArray& r) {
            QByteArray pdu = QByteArray::fromHex("81");
            pdu.append(static_cast<char>(code));
            return MbapReply(r, pdu);
        });
        GatewayPanel g(Lan(gateway.Port(), LanProtocol::ModbusTcp));
        ASSERT_TRUE(g.Connect());
        QSignalSpy failures(&g.panel, &PanelController::Failure);
        const CommandResult result = Await([&](auto done) { g.panel.ReadRelays(0, done); });
        EXPECT_EQ(result.reason, Reason::Exception);
        EXPECT_EQ(result.exceptionCode, code);
        EXPECT_NE(result.Text().find(words), std::string::npos) << result.Text();
        // A Failure signal is emitted, but its text must not call the link lost, and the link
        // state stays Up.
        ASSERT_FALSE(failures.isEmpty());
        EXPECT_FALSE(failures.last().at(0).toString().contains("lost"));
        EXPECT_EQ(g.panel.State(), LinkState::Up);
    }
}

// ---- Gateways' habits.

TEST(GatewayHabitTest, AnIdleConnectionClosedByTheGatewayIsMadeAgainForTheNextCommand) {
    // A first command connects and succeeds before the spies start. They therefore record only
    // what follows the gateway's close.
    FakeTcpGateway gateway([](const QByteArray& r) { return Echo(r); });
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::ModbusTcp));
    ASSERT_TRUE(g.Connect());
    ASSERT_TRUE(Await([&](auto done) { g.panel.SwitchChannel(0, true, done); }).Ok());
    QSignalSpy failures(&g.panel, &PanelController::Failure);
    QSignalSpy states(&g.panel, &PanelController::LinkStateChanged);
    // Long after the last request the gateway ends the connection.
    g.clock.Advance(60000);
    // The test clock was moved first, so from the panel's side the close comes after a long idle
    // time, not right after a request.
    gateway.CloseClient();
    // The wait lets the panel's socket see the close before the next command.
    QTest::qWait(100);
    EXPECT_EQ(g.panel.State(), LinkState::Up);
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(0, false, done); });
    EXPECT_TRUE(result.Ok()) << result.Text();
    EXPECT_EQ(gateway.connections, 2);
    // googletest evaluates the streamed message only when the expectation fails, so first() is
    // called only when failures is not empty.
    EXPECT_TRUE(failures.isEmpty()) << failures.first().at(0).toString().toStdString();
    EXPECT_TRUE(states.isEmpty());
    EXPECT_FALSE(g.panel.LinkStateText().contains("lost"));
}

// The gateway answers the first request and stays silent on the second. It then closes the
// connection from a queued call, which runs after the readyRead handler has returned. To the panel
// the close follows its request at once.
TEST(GatewayHabitTest, AConnectionClosedRightAfterARequestIsALostLink) {
    FakeTcpGateway* gatewayPtr = nullptr;
    FakeTcpGateway gateway([&](const QByteArray& r) {
        // A function-local static is shared by every call of this lambda, so it counts the
        // requests across the whole test.
        static int n = 0;
        if (++n == 2)
            QMetaObject::invokeMethod(
                gatewayPtr, [&] { gatewayPtr->CloseClient(); }, Qt::QueuedConnection);
        return n == 2 ? QByteArray() : Echo(r);
    });
    gatewayPtr = &gateway;
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::ModbusTcp));
    ASSERT_TRUE(g.Connect());
    ASSERT_TRUE(Await([&](auto done) { g.panel.SwitchChannel(0, true, done); }).Ok());
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(0, false, done); });
    EXPECT_FALSE(result.Ok());
    // Unlike an idle close, a close while a request is outstanding makes the link Lost.
    EXPECT_TRUE(QTest::qWaitFor([&] { return g.panel.State() == LinkState::Lost; }, kWaitMs));
}

// The first panel connects and uses the connection. The second panel's connection is therefore
// accepted and closed at once.
TEST(GatewayHabitTest, AGatewayOfOneClientSaysItRefusedTheSecond) {
    FakeTcpGateway gateway([](const QByteArray& r) { return Echo(r); }, true);
    GatewayPanel first(Lan(gateway.Port(), LanProtocol::ModbusTcp));
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(Await([&](auto done) { first.panel.SwitchChannel(0, true, done); }).Ok());
    GatewayPanel second(Lan(gateway.Port(), LanProtocol::ModbusTcp));
    QSignalSpy failures(&second.panel, &PanelController::Failure);
    // Connect's outcome is waited on through the Failure signal, because the second panel is not
    // expected to come Up.
    second.panel.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !failures.isEmpty(); }, kWaitMs));
    EXPECT_TRUE(failures.last().at(0).toString().contains("refused a second connection"))
        << failures.last().at(0).toString().toStdString();
}

// Whatever is asked, the gateway returns a fixed reply with an MBAP header in front, which an
// RTU-framed link cannot parse.
TEST(GatewayHabitTest, AModbusTcpReplyOnRtuFramingSuggestsTheOtherProtocol) {
    // A gateway in Modbus TCP mode, asked in RTU: it answers with a header.
    FakeTcpGateway gateway(
        [](const QByteArray&) { return QByteArray::fromHex("000100000006 01 05 0001 ff00"); });
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::RtuTcp));
    ASSERT_TRUE(g.Connect());
    QSignalSpy notes(&g.panel, &PanelController::Note);
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(1, true, done); });
    EXPECT_FALSE(result.Ok());
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().at(0).toString().contains("Modbus TCP"));
}

// Every request goes unanswered over RTU framing on a connection that stays open.
TEST(GatewayHabitTest, SilenceOverRtuFramingWhileConnectedSuggestsTheOtherProtocol) {
    FakeTcpGateway gateway([](const QByteArray&) { return QByteArray(); });
    GatewayPanel g(Lan(gateway.Port(), LanProtocol::RtuTcp));
    ASSERT_TRUE(g.Connect());
    QSignalSpy notes(&g.panel, &PanelController::Note);
    // Four silent reads in a row. Each is only a missing reply, and after them a Note suggests
    // Modbus TCP.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(Await([&](auto done) { g.panel.ReadRelays(0, done); }).reason, Reason::NoReply);
    ASSERT_FALSE(notes.isEmpty());
    EXPECT_TRUE(notes.last().at(0).toString().contains("Modbus TCP"));
    EXPECT_EQ(g.panel.State(), LinkState::Up);
}

// ---- UDP.

struct UdpCase {
    // The protocol under test: RTU or MBAP framing, both over UDP.
    const char* name;
    LanProtocol protocol;
    // Whether the gateway answers from its second socket.
    bool fromOtherPort;
    // False makes the gateway drop the datagram, as if it were lost.
    bool answer;
    Reason reason;
};

class UdpGatewayTest : public ::testing::TestWithParam<UdpCase> {};

// One datagram must reach the gateway per command whatever happens to the reply, and the link
// stays up in every case.
TEST_P(UdpGatewayTest, ADatagramPerRequestAndRepliesOnlyFromTheGateway) {
    const UdpCase& c = GetParam();
    // c refers to the suite's parameter, which stays alive for the whole test, so capturing it by
    // reference lasts as long as the gateway.
    FakeUdpGateway gateway([&c](const QByteArray& r) {
        if (!c.answer)
            return QByteArray();
        // An RTU single-coil write is answered by its own bytes, and an MBAP write by its echoed
        // PDU under the adjusted header.
        return UsesMbap(c.protocol) ? Echo(r) : r;
    });
    gateway.fromOtherPort = c.fromOtherPort;
    GatewayPanel g(Lan(gateway.Port(), c.protocol));
    ASSERT_TRUE(g.Connect());
    const CommandResult result = Await([&](auto done) { g.panel.SwitchChannel(4, true, done); });
    EXPECT_EQ(result.reason, c.reason) << result.Text();
    ASSERT_EQ(gateway.requests.size(), 1);
    // The RTU frame holds the address, the PDU and two CRC bytes, while MBAP carries the PDU after
    // its header, which already holds the unit. An 8-byte RTU write is therefore 7 + 8 - 3 = 12
    // bytes with the standard seven-byte header.
    const Frame frame = WriteCoilFrame(1, 4, true);
    EXPECT_EQ(gateway.requests.front().size(),
              UsesMbap(c.protocol) ? kMbapHeaderSize + frame.length - 3 : frame.length);
    EXPECT_EQ(g.panel.State(), LinkState::Up);
}

INSTANTIATE_TEST_SUITE_P(
    Datagrams, UdpGatewayTest,
    ::testing::Values(
        UdpCase{"RtuSound", LanProtocol::RtuUdp, false, true, Reason::Ok},
        UdpCase{"MbapSound", LanProtocol::ModbusUdp, false, true, Reason::Ok},
        UdpCase{"RtuFromAnotherPort", LanProtocol::RtuUdp, true, true, Reason::NoReply},
        UdpCase{"MbapFromAnotherPort", LanProtocol::ModbusUdp, true, true, Reason::NoReply},
        UdpCase{"RtuLost", LanProtocol::RtuUdp, false, false, Reason::NoReply},
        UdpCase{"MbapLost", LanProtocol::ModbusUdp, false, false, Reason::NoReply}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- The setting.

struct SettingCase {
    // The case name, which becomes the test's name.
    const char* name;
    const char* fileLine;              // the [Connection] line in the file, or empty
    std::optional<LanProtocol> chosen; // what the operator chose before the save, if anything
    LanProtocol loaded;
    const char* savedLine; // what the file holds after the save, or empty for no key
};

class ProtocolSettingTest : public ::testing::TestWithParam<SettingCase> {};

// Writes an INI file by hand, loads it, and optionally changes the protocol as the operator would.
// It then saves and checks the Protocol line in the file.
TEST_P(ProtocolSettingTest, IsReadAndWrittenOnlyWhereItSaysSomething) {
    const SettingCase& c = GetParam();
    TempDir dir;
    const QString path = QString::fromStdString(dir.File("relaypanel.ini"));
    // The lines end in CRLF, which is also what the saved line is matched with below.
    QByteArray text = "[Connection]\r\nPort=LAN\r\n";
    // The Protocol line, when there is one, sits between Port and TcpPort.
    if (*c.fileLine)
        text += QByteArray(c.fileLine) + "\r\n";
    text += "TcpPort=8090\r\n";
    {
        // The file is closed at the end of this block, so its bytes are on disk before TIniFile
        // reads it.
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    PanelController panel;
    TIniFile ini(path);
    panel.LoadSettings(ini);
    EXPECT_EQ(panel.Link().protocol, c.loaded);
    // The change goes through SetLinkSettings on a copy of the loaded link, so only the protocol
    // differs.
    if (c.chosen) {
        LinkSettings link = panel.Link();
        link.protocol = *c.chosen;
        panel.SetLinkSettings(link);
    }
    // SaveSettings fills the TIniFile, and only UpdateFile writes it back to disk.
    panel.SaveSettings(ini);
    ASSERT_TRUE(ini.UpdateFile()) << ini.LastError().toStdString();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray saved = file.readAll();
    // An empty savedLine means no Protocol key may appear at all.
    if (*c.savedLine) {
        EXPECT_TRUE(saved.contains(QByteArray(c.savedLine) + "\r\n")) << saved.toStdString();
    } else {
        EXPECT_FALSE(saved.contains("Protocol")) << saved.toStdString();
    }
    // A line the operator left alone survives the save as written, including a value that loads as
    // the default.
    if (*c.fileLine && !c.chosen) {
        EXPECT_TRUE(saved.contains(c.fileLine)) << "kept as the file had it";
    }
}

// Writing and reading follow different rules. A missing key loads the default and saves nothing,
// and an unknown value loads the default but is kept as written. A protocol the operator chooses
// is always written, even when it is the default, as in ChangedBackIsWritten.
INSTANTIATE_TEST_SUITE_P(
    Settings, ProtocolSettingTest,
    ::testing::Values(SettingCase{"Missing", "", std::nullopt, LanProtocol::RtuTcp, ""},
                      SettingCase{"ModbusTcp", "Protocol=modbus-tcp", std::nullopt,
                                  LanProtocol::ModbusTcp, "Protocol=modbus-tcp"},
                      SettingCase{"DefaultWrittenByHandStays", "Protocol=rtu-tcp", std::nullopt,
                                  LanProtocol::RtuTcp, "Protocol=rtu-tcp"},
                      SettingCase{"UnknownIsTheDefaultAndStays", "Protocol=carrier-pigeon",
                                  std::nullopt, LanProtocol::RtuTcp, "Protocol=carrier-pigeon"},
                      SettingCase{"ChosenIsWritten", "", LanProtocol::ModbusUdp,
                                  LanProtocol::RtuTcp, "Protocol=modbus-udp"},
                      SettingCase{"ChangedBackIsWritten", "Protocol=modbus-tcp",
                                  LanProtocol::RtuTcp, LanProtocol::ModbusTcp, "Protocol=rtu-tcp"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
