// The window over a Modbus TCP gateway, played by libmodbus's own server: the protocol chosen in
// the connection panel, the status line naming it, relays switched and read, inputs read, and
// polling heard by the server.
#include "form_fixture.h"
#include "link_helpers.h"
#include "support/libmodbus_server.h"

#include <QTest>

namespace {

class GatewayWindowTest : public FormTest {
protected:
    void SetUp() override {
        FormTest::SetUp();
        ASSERT_TRUE(server_.Ok());
    }

    // LAN, the server's port, Modbus TCP, connect.
    void ConnectOverModbusTcp(TForm1& form) {
        Find<TComboBox>(form, "AddressCombo", 0)->SetText(QStringLiteral("1"));
        TComboBox* protocol = Find<TComboBox>(form, "ComboBoxProtocol");
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), QStringLiteral("COM1"));
        EXPECT_FALSE(protocol->isVisibleTo(&form)) << "a serial port has no protocol";
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
        EXPECT_TRUE(protocol->isVisibleTo(&form));
        TypeInto(Find<TComboBox>(form, "HostIP"), QStringLiteral("127.0.0.1"));
        TypeInto(Find<TEdit>(form, "EditPort"), QString::number(server_.Port()));
        protocol->SetItemIndex(protocol->findText(QStringLiteral("Modbus TCP")));
        EXPECT_EQ(form.Controller().Link().protocol, LanProtocol::ModbusTcp);
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 10000));
        ASSERT_TRUE(WaitIdle(form));
    }

    LibmodbusServer server_{1};
};

TEST_F(GatewayWindowTest, SwitchesReadsAndPollsOverModbusTcp) {
    TForm1& form = Form();
    ConnectOverModbusTcp(form);
    EXPECT_EQ(form.StatusLinkText(),
              QStringLiteral("LAN 127.0.0.1:%1 Modbus TCP connected").arg(server_.Port()));

    PanelController& panel = form.Controller();
    const std::optional<CommandResult> switched =
        Await([&](const auto& done) { panel.SwitchChannel(3, true, done); });
    ASSERT_TRUE(switched && switched->Ok()) << (switched ? switched->Text() : "no outcome");
    EXPECT_TRUE(server_.Coil(3));

    server_.SetCoil(5, true);
    server_.SetInput(2, true);
    form.ReadRelayState(0);
    form.ReadInputState(0);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(panel.ChannelAt(5).OutState, 1);
    EXPECT_EQ(panel.ChannelAt(3).OutState, 1);
    EXPECT_TRUE(panel.BoardAt(0).inputs.test(2));
    EXPECT_FALSE(panel.BoardAt(0).inputs.test(1));

    // Polling asks the server again and again.
    const int before = server_.Served();
    Find<TCheckBox>(form, "PollCheck", 0)->SetChecked(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return server_.Served() >= before + 3; }, 10000));
    Find<TCheckBox>(form, "PollCheck", 0)->SetChecked(false);
}

} // namespace
