// The device finder in the window: however a scan is cut short, the line comes back as it was,
// polling included; a close of the main window during a scan closes everything; a row that is
// only noise is taken only after a question; the port box takes the texts its own list shows.
#include "app/device_finder.h"
#include "form_fixture.h"
#include "support/sim_process.h"

#include <QAbstractButton>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

namespace {

// The simulator is started with `--com 7` and the port box is given COM7, so both ends meet on the
// same link in the temporary ports directory.
constexpr int kComNumber = 7;
// Upper bound for every wait on a scan or a reconnection; qWaitFor returns false when it runs out,
// and the ASSERT around it then fails the case.
constexpr int kWaitMs = 20000;

// The simulator serves only the serial line, with no TCP, as COM7 under the temporary directory;
// the directory is made before the simulator is started with it.
std::vector<std::string> SimArgs(const TempDir& dir, std::vector<std::string> args) {
    const std::string ports = dir.Path() + "/ports";
    QDir().mkpath(QString::fromStdString(ports));
    args.insert(args.end(), {"--no-tcp", "--ports", ports, "--com", std::to_string(kComNumber)});
    return args;
}

// The 9600 default matches the `--baud 9600` the scan tests give the simulator, so the link comes
// up before any scan.
void ConnectSerial(TForm1& form, const QString& speed = "9600") {
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
    Find<TComboBox>(form, "ComboBoxSpeed")->SetText(speed);
    Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
}

// The finder is looked up by object name right after the click, so the click must already have
// made it a child of the form.
DeviceFinder* OpenFinder(TForm1& form) {
    Find<TButton>(form, "FindButton")->click();
    return Find<DeviceFinder>(form, "DeviceFinder");
}

// Ticks only this speed and format.
void Choose(DeviceFinder& finder, int baud, const QString& format) {
    // A box is ticked only when its label equals the wanted text: Choose(finder, 9600, "8N1")
    // leaves one speed box and one format box ticked and unticks every other one.
    for (QCheckBox* box : finder.SpeedBoxes())
        box->setChecked(box->text() == QString::number(baud));
    for (QCheckBox* box : finder.FormatBoxes())
        box->setChecked(box->text() == format);
}

// How many requests the simulator heard that begin with `prefix`.
int Heard(SimProcess& sim, const std::string& prefix) {
    // Counts entries from the simulator's whole log, not only those marked "pty"; rfind(prefix, 0)
    // == 0 is a starts-with test.
    int count = 0;
    for (const SimProcess::LogEntry& entry : sim.Log())
        if (entry.hex.rfind(prefix, 0) == 0)
            ++count;
    return count;
}

} // namespace

TEST_F(FormTest, PollingComesBackHoweverAScanIsCutShort) {
    // Four ways of ending a running scan, and each must bring back the same link with the same
    // polling.
    enum class Way { Cancel, Close, WindowManagerClose, UseThenClose };
    const std::vector<std::pair<const char*, Way>> ways = {
        {"Cancel", Way::Cancel},
        {"Close", Way::Close},
        {"the window manager's close", Way::WindowManagerClose},
        {"use as board 1, then Close", Way::UseThenClose},
    };
    // Each way gets a fresh simulator and form, so a link or a poll state left over from one way
    // cannot make another way pass.
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        SimProcess sim(SimArgs(dir, {"--baud", "9600"}));
        ASSERT_TRUE(sim.Ready()) << sim.Error();
        auto form = std::make_unique<TForm1>(Environment());
        form->show();
        ConnectSerial(*form);
        ASSERT_EQ(form->Controller().State(), LinkState::Up);
        Find<TComboBox>(*form, "AddressCombo", 0)->SetText("1");
        Find<TComboBox>(*form, "AddressCombo", 1)->SetText("2");
        // A short poll period gives many poll requests within kWaitMs, so "polled again" can be
        // counted in the log.
        form->Controller().SetPollPeriodMs(100);
        Find<TCheckBox>(*form, "PollCheck", 0)->SetChecked(true);
        Find<TCheckBox>(*form, "PollCheck", 1)->SetChecked(true);

        DeviceFinder* finder = OpenFinder(*form);
        Choose(*finder, 9600, "8N1");
        QTest::mouseClick(finder->StartButton(), Qt::LeftButton);
        // Scanning is already true when the click returns; the finder takes the line over from
        // polling.
        ASSERT_TRUE(form->Controller().Scanning());
        // Boards 1 and 2 are found first; the scan goes on over the silent addresses.
        ASSERT_TRUE(QTest::qWaitFor([&] { return finder->Found().size() >= 2; }, kWaitMs));
        switch (way) {
        case Way::Cancel:
            QTest::mouseClick(finder->CancelButton(), Qt::LeftButton);
            break;
        case Way::Close:
            QTest::mouseClick(Find<QPushButton>(*finder, "CloseFinder"), Qt::LeftButton);
            break;
        case Way::WindowManagerClose:
            finder->close();
            break;
        case Way::UseThenClose:
            QTest::mouseClick(Find<QPushButton>(*finder, "UseAsBoard1"), Qt::LeftButton);
            QTest::mouseClick(Find<QPushButton>(*finder, "CloseFinder"), Qt::LeftButton);
            break;
        }
        // The scan must end as soon as the cut returns, while the link may come back later, which
        // is why only the link state is waited for.
        EXPECT_FALSE(form->Controller().Scanning());
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return form->Controller().State() == LinkState::Up; }, kWaitMs));
        // The poll boxes keep their ticks across the scan, so polling resumes without the operator
        // ticking them again.
        EXPECT_TRUE(Find<TCheckBox>(*form, "PollCheck", 0)->Checked());
        EXPECT_TRUE(Find<TCheckBox>(*form, "PollCheck", 1)->Checked());
        // Polling at 100 ms leaves the line idle only now and then: no wait for that. The
        // reads at the reconnection read each board once; polling reads them again and again.
        ASSERT_TRUE(sim.Ok("log clear"));
        // The boxes are ticked: both boards are polled again.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return Heard(sim, "010100000008") >= 3 && Heard(sim, "020100000008") >= 3; },
            kWaitMs));
    }
}

TEST_F(FormTest, AMainWindowCloseDuringAScanEndsTheScanAndClosesTheFinder) {
    SimProcess sim(SimArgs(dir, {"--baud", "9600"}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    form.show();
    DeviceFinder* finder = OpenFinder(form);
    Choose(*finder, 9600, "8N1");
    QTest::mouseClick(finder->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(form.Controller().Scanning());
    // What the window manager's close button does.
    EXPECT_TRUE(form.close());
    EXPECT_FALSE(form.isVisible());
    EXPECT_FALSE(finder->isVisible());
    EXPECT_FALSE(form.Controller().Scanning());
    EXPECT_EQ(form.Controller().State(), LinkState::Down);
}

TEST_F(FormTest, ARowOfNoiseIsTakenOnlyAfterAQuestion) {
    // A board at a speed not scanned: only noise comes back at 9600.
    SimProcess sim(SimArgs(dir, {"--device", "board:20@38400", "--baud", "9600"}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    form.show();
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
    DeviceFinder* finder = OpenFinder(form);
    Choose(*finder, 9600, "8N1");
    QTest::mouseClick(finder->StartButton(), Qt::LeftButton);
    // With the board at 38400 and the scan at 9600, the scan ends with one row of kind Garbled
    // instead of a sound reply.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Controller().Scanning(); }, kWaitMs));
    ASSERT_EQ(finder->Found().size(), 1u);
    EXPECT_EQ(finder->Found()[0].kind, FoundKind::Garbled);
    auto* table = Find<QTableWidget>(*finder, "FoundTable");
    EXPECT_EQ(table->item(0, 3)->text(), "noise only, no sound reply");
    // The first pass cancels and must leave board 2 with no address; the second pass then takes
    // address 20 through the same question.
    for (const bool take : {false, true}) {
        SCOPED_TRACE(take);
        QTest::mouseClick(Find<QPushButton>(*finder, "UseAsBoard2"), Qt::LeftButton);
        QMessageBox* box = nullptr;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                // The question is looked up under the finder, not the form, by its object name.
                box = finder->findChild<QMessageBox*>("ConfirmNoise");
                return box && box->isVisible();
            },
            5000));
        EXPECT_TRUE(box->text().contains("address 20")) << box->text().toStdString();
        QTest::mouseClick(
            take ? static_cast<QAbstractButton*>(box->findChild<QAbstractButton*>("UseNoise"))
                 : box->button(QMessageBox::Cancel),
            Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !box || !box->isVisible(); }, 5000));
        // BoardAt counts from 0, so index 1 is the board the UseAsBoard2 button fills.
        EXPECT_EQ(form.Controller().BoardAt(1).addressText, take ? "20" : "");
    }
}

TEST_F(FormTest, UseAsTakesTheAddressSpeedAndFormatOfTheRow) {
    // The board answers only at 19200 with 8E1, so the single row found carries that speed and
    // format along with address 42.
    SimProcess sim(SimArgs(dir, {"--device", "board:42@19200/8E1", "--baud", "19200"}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    form.show();
    Find<TComboBox>(form, "ComboBoxPort")->SetText(QStringLiteral("COM%1").arg(kComNumber));
    DeviceFinder* finder = OpenFinder(form);
    Choose(*finder, 19200, "8E1");
    QTest::mouseClick(finder->StartButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form.Controller().Scanning(); }, kWaitMs));
    ASSERT_EQ(finder->Found().size(), 1u);
    QTest::mouseClick(Find<QPushButton>(*finder, "UseAsBoard1"), Qt::LeftButton);
    // Use as fills the board's address and also switches the link's speed and format to those of
    // the row, and the address box shows the same address.
    EXPECT_EQ(form.Controller().BoardAt(0).addressText, "42");
    EXPECT_EQ(form.Controller().Link().baud, "19200");
    EXPECT_EQ(form.Controller().Link().format, "8E1");
    EXPECT_EQ(Find<TComboBox>(form, "AddressCombo", 0)->Text(), "42");
}

TEST_F(FormTest, ThePortBoxTakesEveryTextOfItsOwnList) {
    SimProcess sim(SimArgs(dir, {}));
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    const QString com = QStringLiteral("COM%1").arg(kComNumber);
    // Three texts of the port list's kinds: the bare name, the name with the simulator's pty path,
    // and the name with another path and words after it; each must reduce to the port COM7 and
    // still connect.
    for (const QString& text :
         {com, QStringLiteral("%1 - %2").arg(com, QString::fromStdString(sim.PtyPath())),
          QStringLiteral("%1 - /dev/pts/5, an adapter").arg(com)}) {
        SCOPED_TRACE(text.toStdString());
        Find<TComboBox>(form, "ComboBoxPort")->setEditText(text);
        EXPECT_EQ(form.Controller().Link().port, com);
        Find<TComboBox>(form, "ComboBoxSpeed")->SetText("9600");
        Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(true);
        EXPECT_EQ(form.Controller().State(), LinkState::Up)
            << form.StatusFailureText().toStdString();
        // Unticked so the next text starts from a link that is down.
        Find<TCheckBox>(form, "CheckBoxConnect")->SetChecked(false);
    }
}
