/*
 * Runs relaysim for a window test and connects the window to it, either through the fields or as
 * the operator types. StartSim must come before ConnectBoards, ConnectTyped or Coils, since each
 * of them uses the SimProcess it creates.
 */
#include "sim_form_fixture.h"

#include "link_helpers.h"

#include <QTest>

#include <filesystem>

// Gives each parameterised test a name ending in "Serial" or "Tcp".
std::string LinkName(const ::testing::TestParamInfo<Link>& info) {
    return info.param == Link::Serial ? "Serial" : "Tcp";
}

// The window is torn down first, so the simulator is still running while the window lets go of its
// link.
void SimFormTest::TearDown() {
    FormTest::TearDown();
    sim_.reset();
}

// ASSERT_TRUE only leaves this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
// their test too.
void SimFormTest::StartSim(int com, std::vector<std::string> args) {
    std::filesystem::create_directories(dir.File("ports"));
    std::vector<std::string> all = {"--ports", dir.File("ports"), "--com", std::to_string(com)};
    all.insert(all.end(), args.begin(), args.end());
    sim_ = std::make_unique<SimProcess>(all);
    ASSERT_TRUE(sim_->Ready()) << sim_->Error();
}

// The state is checked straight after ticking the box, so a serial connect is up before SetChecked
// returns.
void SimFormTest::ConnectBoards(TForm1& form, int com) {
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(com));
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
    ASSERT_EQ(form.Controller().State(), LinkState::Up);
    // The connect reads both boards; those reads are over, and the relays known, before a
    // test begins.
    ASSERT_TRUE(WaitUntilBoardsRead(form));
}

// The serial result is read at once, while the TCP link is waited for for up to 5000 ms.
bool SimFormTest::ConnectTyped(TForm1& form, Link link, int com) {
    if (link == Link::Serial) {
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM" + QString::number(com));
        TypeInto(Find<TComboBox>(form, "ComboBoxSpeed"), "115200");
        Click(Find(form, "CheckBoxConnect"));
        return form.Controller().State() == LinkState::Up;
    }
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
    TypeInto(Find<TEdit>(form, "EditPort"), QString::number(sim_->TcpPort()));
    Click(Find(form, "CheckBoxConnect"));
    return QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000);
}

// Returns the simulator's reply text as it is, for example "ok coils 1 08".
std::string SimFormTest::Coils(int address) {
    return sim_->Command("coils " + std::to_string(address));
}
