// The command line's options carried into the real window: the link options in the connection
// panel, another settings file with its own ports folder, and the traffic written to a log file.
#include "form_fixture.h"
#include "link_helpers.h"

#include "app/command_options.h"
#include "support/sim_process.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <filesystem>
#include <fstream>

namespace {

CommandLine Parse(QStringList arguments) {
    arguments.prepend("relaypanel");
    return ParseCommandLine(arguments);
}

class CommandLineTest : public FormTest {};

TEST_F(CommandLineTest, LinkOptionsFillTheConnectionPanelAndConnect) {
    SimProcess sim;
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    const CommandLine serial = Parse({"--port", "COM7", "--baud", "19200"});
    ApplyCommandLine(form, serial.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "COM7");
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxSpeed")->Text(), "19200");
    EXPECT_FALSE(Find<TComboBox>(form, "ComboBoxSpeed")->isHidden());
    EXPECT_TRUE(Find<TComboBox>(form, "HostIP")->isHidden());

    const CommandLine lan = Parse({"--port", "LAN", "--host", "127.0.0.1", "--tcp-port",
                                   QString::number(sim.TcpPort()), "--connect"});
    ApplyCommandLine(form, lan.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "LAN");
    EXPECT_EQ(Find<TComboBox>(form, "HostIP")->Text(), "127.0.0.1");
    EXPECT_EQ(Find<TEdit>(form, "EditPort")->Text(), QString::number(sim.TcpPort()));
    EXPECT_FALSE(Find<TComboBox>(form, "HostIP")->isHidden());
    // Connected once the event loop runs, as it does when the window is up.
    EXPECT_FALSE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000));
    EXPECT_TRUE(Find<TCheckBox>(form, "CheckBoxConnect")->Checked());
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

// What the connection panel has no field for (RS-485 mode, the reply timeout) is the panel's
// all the same: neither showing the link in the panel nor a connect drops it.
TEST_F(CommandLineTest, LinkOptionsThePanelDoesNotShowAreKept) {
    TForm1& form = Form();
    const CommandLine line = Parse({"--port", "COM7", "--rs485", "--timeout", "700"});
    ASSERT_EQ(line.action, CommandLine::Action::Run) << line.error.toStdString();
    ApplyCommandLine(form, line.options);
    EXPECT_EQ(Find<TComboBox>(form, "ComboBoxPort")->Text(), "COM7");
    EXPECT_TRUE(form.Controller().Link().rs485);
    EXPECT_EQ(form.Controller().Link().replyTimeoutMs, 700);
    // The operator changes the speed and ticks "connect" (COM7 is no port here).
    TypeInto(Find<TComboBox>(form, "ComboBoxSpeed"), "9600");
    Click(Find(form, "CheckBoxConnect"));
    EXPECT_EQ(form.Controller().Link().baud, "9600");
    EXPECT_TRUE(form.Controller().Link().rs485);
    EXPECT_EQ(form.Controller().Link().replyTimeoutMs, 700);
}

TEST_F(CommandLineTest, AnotherSettingsFileIsReadWithItsOwnPortsFolder) {
    std::filesystem::create_directories(dir.File("plant2"));
    const std::string settings = dir.File("plant2/relaypanel.ini");
    std::ofstream(settings) << "[Settings]\r\noutName0=Pump\r\n";
    FormEnvironment env = Environment();
    env.UseSettingsFile(QString::fromStdString(settings));
    EXPECT_EQ(env.settingsPath.toStdString(), settings);
    EXPECT_EQ(env.portsDir.toStdString(), dir.File("plant2/ports"));
    TForm1 form(env);
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 0)->Caption(), "Pump");
}

// Last in this program: the log file's handler stays installed once started.
TEST_F(CommandLineTest, LogFileGetsEveryRecordWithDateAndTime) {
    const QString path = QString::fromStdString(dir.File("frames.log"));
    QString error;
    ASSERT_TRUE(StartTrafficLogFile(path, &error)) << error.toStdString();
    TForm1& form = Form();
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Press(Find<TImage>(form, "ReadRelaysImage", 0));
    Release(Find<TImage>(form, "ReadRelaysImage", 0));
    // The read ends as not connected once the event loop has run it.
    ASSERT_TRUE(WaitIdle(form));

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    // The frame, then the failure the status line shows.
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].contains("not connected")) << lines[1].toStdString();
    static const QRegularExpression line(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} LAN sent \[01\]\[01\]\[00\]\[00\]\[00\]\[08\])"
        R"(\[3D\]\[CC\] \| board 1: read coils \| not connected$)");
    EXPECT_TRUE(line.match(lines[0]).hasMatch()) << lines[0].toStdString();
}

} // namespace
