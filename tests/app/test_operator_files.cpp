// What an operator keeps and reads: edits in the settings file as they are made, files the
// program could not read left as they are, a history behind a link saved through it, failures
// readable in full and shown as past after a success, the end by a signal saving as a close,
// the traffic kept from the start, and the poll period from the window.
#include "cli/command_line.h"
#include "app/failure_details.h"
#include "app/traffic_view.h"
#include "form_fixture.h"
#include "link_helpers.h"
#include "support/file_bytes.h"
#include "support/file_size_limit.h"
#include "support/sim_process.h"
#include "vcl/textfile.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <csignal>
#include <cstring>
#include <functional>
#include <sys/stat.h>

namespace {

// A file just over the size the program reads: sparse, so it costs no disk.
void WriteOversized(const QString& path, const QByteArray& head) {
    WriteBytes(path, head);
    QFile file(path);
    ASSERT_TRUE(file.resize(kMaxTextFileSize + 1));
}

// What a file is, as the test sees it before and after: its kind, size and first bytes.
struct FileState {
    mode_t kind = 0;
    qint64 size = -1;
    QByteArray head;
    bool operator==(const FileState&) const = default;
};

FileState StateOf(const QString& path) {
    struct stat st {};
    FileState state;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return state;
    state.kind = st.st_mode & S_IFMT;
    state.size = st.st_size;
    if (S_ISREG(st.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            state.head = file.read(64);
    }
    return state;
}

const QByteArray kSettings = "; the operator's own note\r\n"
                             "[Settings]\r\n"
                             "outName3=Pump\r\n"
                             "devName1=Garden\r\n"
                             "[Custom]\r\n"
                             "kept=yes\r\n";

[[nodiscard]] bool WaitForFile(const QString& path, const QByteArray& contains) {
    return QTest::qWaitFor([&] { return ReadBytes(path).contains(contains); }, 5000);
}

} // namespace

class OperatorFilesTest : public FormTest {
protected:
    QString SettingsPath() const { return Environment().settingsPath; }
    QString HistoryPath() const { return Environment().historyPath; }
    QString Root() const { return QString::fromStdString(dir.Path()); }
};

// Each edit is in the file before the window closes, with what the file held beside it kept.
TEST_F(OperatorFilesTest, EditsAreInTheSettingsFileAtOnce) {
    struct Case {
        const char* name;
        std::function<void(TForm1&)> edit;
        QByteArray line;
    };
    const std::vector<Case> cases = {
        {"a channel renamed through Change",
         [](TForm1& form) {
             Click(Find(form, "OutLabel", 3));
             Find<TEdit>(form, "Edit3")->SetText("Pump house");
             Click(Find(form, "ChangeButtonImage"));
         },
         "outName3=Pump house\r\n"},
        {"an input renamed through Change",
         [](TForm1& form) {
             Click(Find(form, "InLabel", 5));
             Find<TEdit>(form, "Edit3")->SetText("Door contact");
             Click(Find(form, "ChangeButtonImage"));
         },
         "inName5=Door contact\r\n"},
        {"a board caption",
         [](TForm1& form) {
             Click(Find(form, "BoardBox", 1), Qt::LeftButton, {300, 106});
             Find<TEdit>(form, "Edit3")->SetText("Orchard");
             Click(Find(form, "ChangeButtonImage"));
         },
         "devName1=Orchard\r\n"},
        {"the link settings",
         [](TForm1& form) { TypeInto(Find<TComboBox>(form, "ComboBoxPort"), "COM7"); },
         "Port=COM7\r\n"},
        {"a board address", [](TForm1& form) { form.Controller().SetBoardAddressText(0, "9"); },
         "ID0=9\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(SettingsPath(), kSettings);
        auto form = std::make_unique<TForm1>(Environment());
        c.edit(*form);
        ASSERT_TRUE(WaitForFile(SettingsPath(), c.line)) << ReadBytes(SettingsPath()).constData();
        const QByteArray saved = ReadBytes(SettingsPath());
        EXPECT_TRUE(saved.startsWith("; the operator's own note\r\n[Settings]\r\n"));
        EXPECT_TRUE(saved.contains("[Custom]\r\nkept=yes\r\n"));
        form.reset();
    }
}

// A close writes only what the window changed over the file as it is then: what an editor
// wrote behind the window's back stays, removals included, and the keys the file lacks are
// filled in.
TEST_F(OperatorFilesTest, CloseKeepsWhatAnEditorWroteMeanwhile) {
    WriteBytes(SettingsPath(), kSettings);
    TForm1& form = Form();
    WriteBytes(SettingsPath(), "[Settings]\r\nlater=1\r\n");
    form.close();
    const QByteArray saved = ReadBytes(SettingsPath());
    EXPECT_FALSE(saved.contains("kept=yes")) << saved.constData();
    EXPECT_TRUE(saved.startsWith("[Settings]\r\nlater=1\r\n")) << saved.constData();
    EXPECT_TRUE(saved.contains("pollPeriod=1000\r\n"));
}

// A settings file the program could not read stays as it is, through edits and the close; the
// refusal is told on the status line and at close.
TEST_F(OperatorFilesTest, SettingsThatCouldNotBeReadAreNeverReplaced) {
    struct Case {
        const char* name;
        std::function<void(const QString& path)> make;
    };
    const std::vector<Case> cases = {
        {"a FIFO",
         [](const QString& path) {
             ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         }},
        {"over the size limit",
         [](const QString& path) { WriteOversized(path, "[Settings]\r\noutName3=Pump\r\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(SettingsPath());
        c.make(SettingsPath());
        const FileState before = StateOf(SettingsPath());
        shownErrors.clear();
        auto form = std::make_unique<TForm1>(Environment());
        form->show();
        form->Controller().SetChannelName(3, "Renamed");
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return form->StatusFailureText().contains("not replacing it"); }, 5000))
            << form->StatusFailureText().toStdString();
        EXPECT_EQ(StateOf(SettingsPath()), before);
        form->close();
        EXPECT_EQ(StateOf(SettingsPath()), before);
        ASSERT_EQ(shownErrors.size(), 1);
        EXPECT_TRUE(shownErrors[0].contains("not replacing it")) << shownErrors[0].toStdString();
        form.reset();
        QFile::remove(SettingsPath());
    }
}

// Counts the warnings that carry a text, as the status line's failures are also logged.
int savedFailuresLogged = 0;
QtMessageHandler previousHandler = nullptr;
void CountSaveFailures(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.contains("Cannot save the settings"))
        ++savedFailuresLogged;
    previousHandler(type, context, message);
}

// A save that fails while the operator edits is told once on the status line, not at every
// edit, and the next save that succeeds writes the edits.
TEST_F(OperatorFilesTest, FailedSaveIsToldOnceOnTheStatusLine) {
    WriteBytes(SettingsPath(), kSettings);
    TForm1& form = Form();
    savedFailuresLogged = 0;
    previousHandler = qInstallMessageHandler(CountSaveFailures);
    {
        // Smaller than the settings file with every key, as a full disk.
        FileSizeLimit limit(256);
        ASSERT_TRUE(limit.Ok());
        for (int i = 0; i < 4; ++i) {
            form.Controller().SetChannelName(3, QStringLiteral("Name %1").arg(i));
            ASSERT_TRUE(QTest::qWaitFor(
                [&] { return form.StatusFailureText().contains("Cannot save the settings"); },
                5000));
            // The save of this edit runs in the next turn of the event loop, before a timer
            // started after it.
            bool turned = false;
            QTimer::singleShot(0, [&turned] { turned = true; });
            ASSERT_TRUE(QTest::qWaitFor([&turned] { return turned; }, 5000));
        }
    }
    qInstallMessageHandler(previousHandler);
    EXPECT_EQ(savedFailuresLogged, 1);
    EXPECT_EQ(ReadBytes(SettingsPath()), kSettings);
    EXPECT_TRUE(shownErrors.isEmpty());
    // With room again, the next edit is saved.
    form.Controller().SetChannelName(3, "Pump again");
    EXPECT_TRUE(WaitForFile(SettingsPath(), "outName3=Pump again\r\n"));
}

// A history behind a symbolic link: the link stays, the file it names is replaced.
TEST_F(OperatorFilesTest, HistoryBehindALinkIsSavedThroughIt) {
    QDir().mkpath(Root() + "/elsewhere");
    const QString target = Root() + "/elsewhere/addresses.txt";
    WriteBytes(target, "127.0.0.7\r\n");
    ASSERT_TRUE(QFile::link(target, HistoryPath()));
    TForm1& form = Form();
    TComboBox* hosts = Find<TComboBox>(form, "HostIP");
    EXPECT_EQ(ItemsOf(hosts), (QStringList{"127.0.0.1", "127.0.0.7"}));
    hosts->AddItem("127.0.0.8");
    form.close();
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join('\n').toStdString();
    const QFileInfo link(HistoryPath());
    EXPECT_TRUE(link.isSymLink());
    EXPECT_EQ(link.symLinkTarget(), target);
    EXPECT_TRUE(QFileInfo(target).isFile());
    EXPECT_EQ(ReadBytes(target), "127.0.0.1\r\n127.0.0.7\r\n127.0.0.8\r\n");
}

// A history the program could not read is not written over at close.
TEST_F(OperatorFilesTest, HistoryThatCouldNotBeReadIsKept) {
    struct Case {
        const char* name;
        std::function<void(const QString& path)> make;
    };
    const std::vector<Case> cases = {
        {"over the size limit", [](const QString& path) { WriteOversized(path, "127.0.0.7\r\n"); }},
        {"a FIFO",
         [](const QString& path) {
             ASSERT_EQ(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(HistoryPath());
        c.make(HistoryPath());
        const FileState before = StateOf(HistoryPath());
        auto form = std::make_unique<TForm1>(Environment());
        Find<TComboBox>(*form, "HostIP")->AddItem("127.0.0.9");
        form->close();
        EXPECT_EQ(StateOf(HistoryPath()), before);
        form.reset();
    }
    QFile::remove(HistoryPath());
}

// A history of many lines, repeated, loads its newest distinct addresses in file order.
TEST_F(OperatorFilesTest, HistoryKeepsTheNewestDistinctAddresses) {
    QByteArray text;
    for (int i = 0; i < 200000; ++i)
        text += "127.0." + QByteArray::number(i % 300 / 256) + "." +
                QByteArray::number(i % 300 % 256) + "\r\n";
    WriteBytes(HistoryPath(), text);
    TForm1& form = Form();
    const QStringList items = ItemsOf(Find<TComboBox>(form, "HostIP"));
    ASSERT_EQ(items.size(), kHistoryLength);
    EXPECT_EQ(items.first(), "127.0.0.1");
    // The first of each address stands: of the 300, the last 49 in their first order.
    EXPECT_EQ(items[1], "127.0.0.251");
    EXPECT_EQ(items.last(), "127.0.1.43");
}

// The details of a failure: the whole text, and for a port this user may not open the command
// with the user's own name and the device's group.
TEST(FailureDetailsText, PermissionFailureGivesTheCommandForThisUser) {
    const QString user = CurrentUserName();
    ASSERT_FALSE(user.isEmpty());
    struct Case {
        const char* name;
        QString text;
        QString command; // empty: the details are the text as it stands
    };
    const std::vector<Case> cases = {
        {"a serial adapter of group dialout",
         "COM1 (/dev/ttyUSB0): permission denied. The device belongs to the group \"dialout\": "
         "add yourself to it (sudo usermod -aG dialout $USER), then log out and in again",
         "sudo usermod -aG dialout " + user},
        {"a device of another group",
         "COM3 (/dev/ttyACM0): permission denied. The device belongs to the group \"uucp\": "
         "add yourself to it (sudo usermod -aG uucp $USER), then log out and in again",
         "sudo usermod -aG uucp " + user},
        {"no permission failure", "no reply from the device at address 2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString details = FailureDetails(c.text, user);
        if (c.command.isEmpty()) {
            EXPECT_EQ(details, c.text);
            continue;
        }
        EXPECT_FALSE(details.contains("$USER")) << details.toStdString();
        EXPECT_TRUE(details.contains("\n    " + c.command + "\n")) << details.toStdString();
        EXPECT_TRUE(details.contains("log out and in again"));
    }
}

// A long failure is cut on the status line, whole in its tooltip and in the details a click
// opens, with a Copy button.
TEST_F(OperatorFilesTest, LongFailureIsReadableInFull) {
    TForm1& form = Form();
    form.show();
    const QString text =
        "COM1 (/dev/ttyUSB0): permission denied. The device belongs to the "
        "group \"dialout\": add yourself to it (sudo usermod -aG dialout "
        "$USER), then log out and in again. " +
        QString("More words that make the line longer than the window. ").repeated(4);
    emit form.Controller().Failure(text);
    QLabel* line = Find<QLabel>(form, "StatusFailure");
    EXPECT_TRUE(form.StatusFailureText().endsWith(text));
    EXPECT_NE(line->text(), form.StatusFailureText());
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->width());
    EXPECT_EQ(line->toolTip(), form.StatusFailureText());

    Click(line);
    auto* details = Find<QDialog>(form, "FailureDetails");
    EXPECT_TRUE(details->isVisible());
    EXPECT_FALSE(details->isModal());
    const QString shown = Find<QPlainTextEdit>(*details, "FailureDetailsText")->toPlainText();
    EXPECT_TRUE(shown.startsWith(form.StatusFailureText().left(9)));
    EXPECT_TRUE(shown.contains("More words that make the line longer than the window. "
                               "More words that make the line longer than the window."));
    EXPECT_TRUE(shown.contains("sudo usermod -aG dialout " + CurrentUserName() + "\n"))
        << shown.toStdString();
    Click(Find<QPushButton>(*details, "FailureDetailsCopy"));
    EXPECT_EQ(QApplication::clipboard()->text(), shown);
}

// After a sound reply the failure is shown as past: grey, with its time, not red.
TEST_F(OperatorFilesTest, FailureIsShownAsPastAfterASuccess) {
    SimProcess sim({"--boards", "1,2"});
    ASSERT_TRUE(sim.Ready()) << sim.Error();
    TForm1& form = Form();
    form.show();
    QLabel* line = Find<QLabel>(form, "StatusFailure");
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    Find<TComboBox>(form, "AddressCombo", 1)->SetText("2");
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
    TypeInto(Find<TEdit>(form, "EditPort"), QString::number(sim.TcpPort()));
    // Not connected: the read fails, and the failure is the present state, in red.
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    const QString failure = form.StatusFailureText();
    ASSERT_FALSE(failure.isEmpty());
    ASSERT_FALSE(failure.contains("(earlier)"));
    const QColor red = line->palette().color(QPalette::WindowText);

    Click(Find<TCheckBox>(form, "CheckBoxConnect"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000));
    ASSERT_TRUE(WaitIdle(form));
    // Its time, then "(earlier)", then the same words; in another colour.
    EXPECT_EQ(form.StatusFailureText(), failure.left(8) + " (earlier) " + failure.mid(9))
        << form.StatusFailureText().toStdString();
    EXPECT_NE(line->palette().color(QPalette::WindowText), red);
    EXPECT_EQ(line->palette().color(QPalette::WindowText),
              form.palette().color(QPalette::Disabled, QPalette::WindowText));
}

// The traffic view opened late shows what was exchanged before.
TEST_F(OperatorFilesTest, TrafficViewOpenedLateShowsTheExchangesFromTheStart) {
    TForm1& form = Form();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    for (int i = 0; i < 3; ++i) {
        form.ReadRelayState(0);
        ASSERT_TRUE(WaitIdle(form));
    }
    ASSERT_EQ(form.Traffic(), nullptr);
    Click(Find<TButton>(form, "TrafficButton"));
    ASSERT_NE(form.Traffic(), nullptr);
    TrafficModel& model = form.Traffic()->Model();
    ASSERT_EQ(model.rowCount(), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(model.Row(i).meaning, "board 1: read coils");
    // And goes on from there.
    form.ReadRelayState(0);
    ASSERT_TRUE(WaitIdle(form));
    EXPECT_EQ(model.rowCount(), 4);
}

// The recorder keeps the newest rows only, from its construction on.
TEST(TrafficRecorderRows, KeepsTheNewestRowsUpToItsLimit) {
    TrafficRecorder recorder([] { return std::string("LAN"); }, 5);
    for (int i = 0; i < 12; ++i)
        recorder.StrayBytes(reinterpret_cast<const std::uint8_t*>("\x01\x02"), 1 + i % 2);
    ASSERT_EQ(recorder.Rows().size(), 5u);
    EXPECT_EQ(recorder.Rows().back().bytes.size(), 2u);
    EXPECT_EQ(recorder.Rows().front().bytes.size(), 2u);
}

// A save from the traffic view that fails says why and leaves the dialog open.
TEST_F(OperatorFilesTest, FailedTrafficSaveKeepsTheDialog) {
    TForm1& form = Form();
    Click(Find<TButton>(form, "TrafficButton"));
    TrafficView* view = form.Traffic();
    ASSERT_NE(view, nullptr);
    Click(view->SaveButton);
    ASSERT_NE(view->SaveDialog(), nullptr);
    EXPECT_TRUE(view->SaveDialog()->isVisible());
    view->SaveDialog()->close();
    // A folder is no file to write.
    QDir().mkpath(Root() + "/folder.txt");
    view->SaveChosen(Root() + "/folder.txt", "Text (*.txt)");
    EXPECT_TRUE(view->SaveDialog()->isVisible());
    auto* box = Find<QMessageBox>(*view->SaveDialog(), "TrafficSaveFailure");
    EXPECT_TRUE(box->text().startsWith("Cannot save " + Root() + "/folder.txt: "))
        << box->text().toStdString();
    EXPECT_GT(box->text().size(), QString("Cannot save " + Root() + "/folder.txt: ").size());
    // A good name saves, and nothing more is asked.
    box->close();
    view->SaveDialog()->close();
    view->SaveChosen(Root() + "/traffic", "CSV (*.csv)");
    EXPECT_TRUE(QFileInfo(Root() + "/traffic.csv").isFile());
    EXPECT_FALSE(view->SaveDialog()->isVisible());
}

namespace {

// The box of that name the view shows now: one answered earlier may wait for its deletion.
QMessageBox* ShownBox(const QObject& parent, const QString& name) {
    for (QMessageBox* box : parent.findChildren<QMessageBox*>(name))
        if (box->isVisible())
            return box;
    return nullptr;
}

void AddTrafficRows(TrafficView& view, int count) {
    for (int i = 0; i < count; ++i) {
        TrafficRow row;
        row.link = "COM1";
        row.bytes = {0x01, 0x05, 0x00, 0x03, 0xFF, 0x00, 0x7C, 0x3A};
        row.meaning = "board 1: switch coil 3 on";
        row.verdict = "confirmed";
        view.Model().Append(std::move(row));
    }
}

} // namespace

// A name typed without its ending: the question names the file that would be written, and
// nothing is replaced before the answer. A name that is there as typed is that file.
TEST_F(OperatorFilesTest, TrafficSaveAsksAboutTheFileItWouldReplace) {
    TForm1& form = Form();
    Click(Find<TButton>(form, "TrafficButton"));
    TrafficView* view = form.Traffic();
    ASSERT_NE(view, nullptr);
    AddTrafficRows(*view, 3);
    const QString dump = Root() + "/dump.txt";
    WriteBytes(dump, "old\n");

    view->SaveChosen(Root() + "/dump", "Text (*.txt)");
    QMessageBox* question = ShownBox(*view, "TrafficReplaceQuestion");
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->text().contains(dump)) << question->text().toStdString();
    EXPECT_EQ(ReadBytes(dump), "old\n");
    // No: nothing written, and the dialog is there for another name.
    question->button(QMessageBox::No)->click();
    EXPECT_EQ(ReadBytes(dump), "old\n");
    ASSERT_NE(view->SaveDialog(), nullptr);
    EXPECT_TRUE(view->SaveDialog()->isVisible());
    view->SaveDialog()->close();
    // Yes: replaced.
    view->SaveChosen(Root() + "/dump", "Text (*.txt)");
    question = ShownBox(*view, "TrafficReplaceQuestion");
    ASSERT_NE(question, nullptr);
    question->button(QMessageBox::Yes)->click();
    EXPECT_TRUE(ReadBytes(dump).contains("switch coil 3 on"));
    EXPECT_EQ(ReadBytes(dump).count('\n'), 3);

    // A file without an ending that is there is the file meant, and asked about as such.
    WriteBytes(Root() + "/notes", "mine\n");
    view->SaveChosen(Root() + "/notes", "CSV (*.csv)");
    question = ShownBox(*view, "TrafficReplaceQuestion");
    ASSERT_NE(question, nullptr);
    EXPECT_TRUE(question->text().startsWith(Root() + "/notes already exists"))
        << question->text().toStdString();
    question->button(QMessageBox::No)->click();
    EXPECT_FALSE(QFileInfo::exists(Root() + "/notes.csv"));
    // A new name gets the filter's ending, and nothing is asked.
    view->SaveDialog()->close();
    view->SaveChosen(Root() + "/fresh", "CSV (*.csv)");
    EXPECT_EQ(ShownBox(*view, "TrafficReplaceQuestion"), nullptr);
    EXPECT_TRUE(ReadBytes(Root() + "/fresh.csv").contains("switch coil 3 on"));
    // The dialog itself asks nothing about the name as typed.
    EXPECT_TRUE(view->SaveDialog()->testOption(QFileDialog::DontConfirmOverwrite));
}

// A save that cannot be written whole leaves no file, or the old one, and says why: a full
// disk (the file size limit stops root too), and a device typed as the name, which is neither
// written into nor given an ending.
TEST_F(OperatorFilesTest, FailedTrafficSaveLeavesNoPartialFileAndSaysWhy) {
    TForm1& form = Form();
    Click(Find<TButton>(form, "TrafficButton"));
    TrafficView* view = form.Traffic();
    ASSERT_NE(view, nullptr);
    AddTrafficRows(*view, 200);
    const QString dump = Root() + "/dump.txt";
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Ok());
        view->SaveChosen(Root() + "/dump", "Text (*.txt)");
    }
    EXPECT_FALSE(QFileInfo::exists(dump));
    EXPECT_EQ(QDir(Root()).entryList({"dump*"}, QDir::Files | QDir::Hidden), QStringList());
    QMessageBox* box = ShownBox(*view->SaveDialog(), "TrafficSaveFailure");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("Cannot save " + dump + ": ")) << box->text().toStdString();
    EXPECT_GT(box->text().size(), QString("Cannot save " + dump + ": ").size());
    box->close();
    view->SaveDialog()->close();

    // The old file stays whole when its replacement cannot be written.
    WriteBytes(dump, "old\n");
    {
        const FileSizeLimit limit(4096);
        ASSERT_TRUE(limit.Ok());
        view->SaveChosen(dump, "Text (*.txt)");
        QMessageBox* question = ShownBox(*view, "TrafficReplaceQuestion");
        ASSERT_NE(question, nullptr);
        question->button(QMessageBox::Yes)->click();
    }
    EXPECT_EQ(ReadBytes(dump), "old\n");
    box = ShownBox(*view->SaveDialog(), "TrafficSaveFailure");
    ASSERT_NE(box, nullptr);
    box->close();
    view->SaveDialog()->close();

    view->SaveChosen("/dev/full", "Text (*.txt)");
    box = ShownBox(*view->SaveDialog(), "TrafficSaveFailure");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().startsWith("Cannot save /dev/full: ")) << box->text().toStdString();
    EXPECT_TRUE(box->text().contains("character device")) << box->text().toStdString();
    EXPECT_FALSE(QFileInfo::exists("/dev/full.txt"));
}

// The poll period from the poll boxes' menu, kept with the settings.
TEST_F(OperatorFilesTest, PollPeriodIsSetFromTheWindowAndSaved) {
    TForm1& form = Form();
    TCheckBox* poll = Find<TCheckBox>(form, "PollCheck", 1);
    emit poll->customContextMenuRequested(QPoint(5, 5));
    auto* menu = Find<QMenu>(form, "PollPeriodMenu");
    QAction* five = nullptr;
    for (QAction* action : menu->actions())
        if (action->text() == "every 5 s")
            five = action;
    ASSERT_NE(five, nullptr);
    five->trigger();
    EXPECT_EQ(form.Controller().PollPeriodMs(), 5000);
    EXPECT_TRUE(poll->toolTip().contains("every 5 s"));
    EXPECT_TRUE(WaitForFile(SettingsPath(), "pollPeriod=5000\r\n"));
    menu->close();

    auto again = std::make_unique<TForm1>(Environment());
    EXPECT_EQ(again->Controller().PollPeriodMs(), 5000);
}

// Names longer than their place are cut, whole in the tooltip, and stay in their column.
TEST_F(OperatorFilesTest, LongNamesStayInTheirPlace) {
    TForm1& form = Form();
    const QString longName = "A name much longer than the picture below it";
    form.Controller().SetChannelName(2, longName);
    form.Controller().SetInputName(2, longName);
    form.Controller().SetBoardCaption(0, longName.repeated(20));
    for (const char* name : {"OutLabel", "InLabel"}) {
        SCOPED_TRACE(name);
        TLabel* label = Find<TLabel>(form, name, 2);
        TLabel* next = Find<TLabel>(form, name, 3);
        EXPECT_EQ(label->Caption(), longName);
        EXPECT_EQ(label->toolTip(), longName);
        EXPECT_LT(label->geometry().right(), next->geometry().left());
        EXPECT_NE(label->text(), longName);
    }
    TGroupBox* board = Find<TGroupBox>(form, "BoardBox", 0);
    EXPECT_EQ(board->Caption(), longName.repeated(20));
    EXPECT_EQ(board->toolTip(), longName.repeated(20));
    EXPECT_LT(board->fontMetrics().horizontalAdvance(board->title()), board->width());
    // A short name shows whole, with no tooltip.
    form.Controller().SetChannelName(2, "Fan");
    EXPECT_EQ(Find<TLabel>(form, "OutLabel", 2)->text(), "Fan");
    EXPECT_TRUE(Find<TLabel>(form, "OutLabel", 2)->toolTip().isEmpty());
}

// The window's own icon, and its title as the form gives it.
TEST_F(OperatorFilesTest, WindowShowsItsIconAndTitle) {
    TForm1& form = Form();
    EXPECT_FALSE(form.windowIcon().isNull());
    EXPECT_EQ(form.windowTitle(), kTitle);
}

// Starts the window on `settings` in `folder` and waits until it has read them: the program is
// up. False, with the failure added, when it never says so.
::testing::AssertionResult StartWindow(QProcess& process, const TempDir& folder,
                                       const QString& settings) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    // Says where the settings came from once the window has read them.
    env.insert("QT_LOGGING_RULES", "relaypanel.files.debug=true");
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(QString::fromStdString(folder.Path()));
    process.setReadChannel(QProcess::StandardError);
    process.start(RELAYPANEL_PATH, {"--settings", settings});
    if (!process.waitForStarted(10000))
        return ::testing::AssertionFailure() << "the program did not start";
    QByteArray err;
    while (!err.contains("settings loaded from") && process.waitForReadyRead(20000))
        err += process.readAllStandardError();
    if (!err.contains("settings loaded from"))
        return ::testing::AssertionFailure() << err.constData();
    return ::testing::AssertionSuccess();
}

// A signal that ends a session ends the program as a close does: settings saved, status 0.
TEST(EndingSignals, EndTheProgramAsACloseDoes) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        TempDir temp;
        const QString settings = QString::fromStdString(temp.Path()) + "/plant.ini";
        WriteBytes(settings, kSettings);
        QProcess process;
        ASSERT_TRUE(StartWindow(process, temp, settings));
        ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), signal), 0);
        ASSERT_TRUE(process.waitForFinished(20000));
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().constData();
        const QByteArray saved = ReadBytes(settings);
        // Written by the close: every key is there, and what the file held stays.
        EXPECT_TRUE(saved.contains("pollPeriod=1000\r\n")) << saved.constData();
        EXPECT_TRUE(saved.contains("outName3=Pump\r\n"));
        EXPECT_TRUE(saved.startsWith("; the operator's own note\r\n"));
        EXPECT_TRUE(saved.contains("[Custom]\r\nkept=yes\r\n"));
        EXPECT_TRUE(QFileInfo(QString::fromStdString(temp.Path()) + "/Ip addresses.txt").isFile());
    }
}

// Settings that cannot be saved at a close (the file replaced by a folder): the operator's
// close tells it in a box; a close nobody watches (a signal) never waits for a person: no box,
// and the exit status says it.
TEST_F(OperatorFilesTest, AFailedSaveAtAnUnattendedCloseShowsNoBox) {
    struct Case {
        const char* name;
        bool unattended;
        int boxes;
        int exitStatus;
    };
    const Case cases[] = {
        {"closed by the operator", false, 1, 0},
        {"closed as a signal asks", true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shownErrors.clear();
        QFile::remove(SettingsPath());
        QDir().rmdir(SettingsPath());
        WriteBytes(SettingsPath(), kSettings);
        TForm1 form(Environment());
        ASSERT_TRUE(QFile::remove(SettingsPath()));
        ASSERT_TRUE(QDir().mkdir(SettingsPath()));
        if (c.unattended)
            form.CloseUnattended(QStringLiteral("asked to end"));
        else
            EXPECT_TRUE(form.close());
        EXPECT_FALSE(form.isVisible());
        ASSERT_EQ(shownErrors.size(), c.boxes) << shownErrors.join("; ").toStdString();
        if (c.boxes) {
            EXPECT_TRUE(shownErrors[0].contains("Cannot save the settings"));
        }
        EXPECT_EQ(form.ExitStatus(), c.exitStatus);
        // The line is let go all the same.
        EXPECT_TRUE(QTest::qWaitFor([&] { return form.Controller().HasEnded(); }, 5000));
        ASSERT_TRUE(QDir().rmdir(SettingsPath()));
    }
}

// The same by a real signal: the program ends at once with status 1, the failure on standard
// error; a second signal is not needed.
TEST(EndingSignals, ASaveThatFailsEndsTheProgramWithoutABox) {
    TempDir temp;
    const QString settings = QString::fromStdString(temp.Path()) + "/plant.ini";
    WriteBytes(settings, kSettings);
    QProcess process;
    ASSERT_TRUE(StartWindow(process, temp, settings));
    ASSERT_TRUE(QFile::remove(settings));
    ASSERT_TRUE(QDir().mkdir(settings));
    ASSERT_EQ(::kill(static_cast<pid_t>(process.processId()), SIGTERM), 0);
    ASSERT_TRUE(process.waitForFinished(20000));
    const QByteArray err = process.readAllStandardError();
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 1);
    EXPECT_TRUE(err.contains("Cannot save the settings")) << err.constData();
}

// A log that stops taking lines (a full disk) is told once, and the lines after it cost nothing
// more. Last in this program: the log stays on for the rest of it.
TEST(TrafficLog, FailingLogIsToldOnceAndTheProgramGoesOn) {
    TempDir temp;
    const QString path = QString::fromStdString(temp.Path()) + "/traffic.log";
    QString error;
    ASSERT_TRUE(StartTrafficLogFile(path, &error)) << error.toStdString();
    QStringList told;
    SetLogFailureReport([&told](const QString& text) { told << text; });
    {
        FileSizeLimit limit(100);
        ASSERT_TRUE(limit.Ok());
        for (int i = 0; i < 6; ++i)
            qCDebug(lcLink).noquote() << "LAN sent [01][01][00][00][00][08][3D][CC] | line" << i;
    }
    SetLogFailureReport(nullptr);
    ASSERT_EQ(told.size(), 1);
    EXPECT_TRUE(told[0].contains(path)) << told[0].toStdString();
    EXPECT_LE(QFileInfo(path).size(), 100);
}
