// The traffic view through the real window: opened by its button and Ctrl+T, one row per frame
// with the verdict of each fault the simulator injects, pause, clear, copy, save, the row limit,
// and no recording while it is closed.
#include "form_fixture.h"
#include "link_helpers.h"

#include "support/sim_process.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

namespace {

class TrafficTest : public FormTest {
protected:
    // Reads board 1's relays as the operator does: a press on its button; the read has ended
    // when this returns.
    void ReadRelays(TForm1& form) {
        Press(Find<TImage>(form, "ReadRelaysImage", 0));
        Release(Find<TImage>(form, "ReadRelaysImage", 0));
        ASSERT_TRUE(WaitIdle(form));
    }

    TrafficView& Open(TForm1& form) {
        Click(Find<TButton>(form, "TrafficButton"));
        EXPECT_NE(form.Traffic(), nullptr);
        EXPECT_TRUE(form.Traffic()->isVisible());
        return *form.Traffic();
    }

    static int Rows(TrafficView& view) { return view.Model().rowCount(); }
};

TEST_F(TrafficTest, OpensFromItsButtonAndFromCtrlT) {
    TForm1& form = Form();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    struct Way {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<Way> ways = {
        {"button", [&] { Click(Find<TButton>(form, "TrafficButton")); }},
        {"Ctrl+T", [&] { QTest::keyClick(&form, Qt::Key_T, Qt::ControlModifier); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        if (form.Traffic())
            form.Traffic()->close();
        QApplication::setActiveWindow(&form);
        way.open();
        ASSERT_NE(form.Traffic(), nullptr);
        EXPECT_TRUE(form.Traffic()->isVisible());
        EXPECT_TRUE(form.Traffic()->isWindow());
    }
    // The button sits in the connection panel, within it.
    EXPECT_EQ(Find<TButton>(form, "TrafficButton")->parentWidget(),
              Find<TGroupBox>(form, "GroupBox5"));
    EXPECT_TRUE(Find<TGroupBox>(form, "GroupBox5")
                    ->rect()
                    .contains(Find<TButton>(form, "TrafficButton")->geometry()));
}

TEST_F(TrafficTest, PauseClearCopyAndSaveThroughTheButtons) {
    TForm1& form = Form();
    TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    TrafficView& view = Open(form);
    // Nothing is connected: each press is one request that never went out.
    ReadRelays(form);
    ReadRelays(form);
    ASSERT_EQ(Rows(view), 2);
    const TrafficRow& first = view.Model().Row(0);
    EXPECT_EQ(first.link, "LAN");
    EXPECT_EQ(first.direction, Direction::Sent);
    EXPECT_EQ(first.meaning, "board 1: read coils");
    EXPECT_EQ(first.verdict, "not connected");

    QTest::mouseClick(view.PauseButton, Qt::LeftButton);
    ReadRelays(form);
    EXPECT_EQ(Rows(view), 2);
    QTest::mouseClick(view.PauseButton, Qt::LeftButton);
    ReadRelays(form);
    EXPECT_EQ(Rows(view), 3);

    // Copy: the selected rows, or every row when none is selected.
    QTest::mouseClick(view.CopyButton, Qt::LeftButton);
    const QStringList all = QApplication::clipboard()->text().split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], TrafficTextLine(first));
    // Time, link, direction, bytes, meaning, verdict and reply time: none for a request that
    // never went out.
    EXPECT_EQ(all[0].split('\t').size(), 7);
    EXPECT_TRUE(all[0].endsWith("\tLAN\tsent\t01 01 00 00 00 08 3D CC\tboard 1: read coils\t"
                                "not connected\t"))
        << all[0].toStdString();
    view.Table->selectRow(1);
    QTest::mouseClick(view.CopyButton, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), TrafficTextLine(view.Model().Row(1)) + "\n");

    // Save as text and as CSV, chosen by the file's name.
    const QString text = QString::fromStdString(dir.File("traffic.txt"));
    const QString csv = QString::fromStdString(dir.File("traffic.csv"));
    ASSERT_TRUE(view.SaveAs(text));
    ASSERT_TRUE(view.SaveAs(csv));
    QFile textFile(text);
    ASSERT_TRUE(textFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(textFile.readAll()), all.join('\n') + "\n");
    QFile csvFile(csv);
    ASSERT_TRUE(csvFile.open(QIODevice::ReadOnly));
    const QStringList records = QString::fromUtf8(csvFile.readAll()).split("\r\n");
    ASSERT_EQ(records.size(), 5); // header, three rows, and the empty rest after the last end
    EXPECT_EQ(records[0], "time,link,direction,bytes,meaning,verdict,reply ms");
    EXPECT_TRUE(records[1].endsWith(",LAN,sent,01 01 00 00 00 08 3D CC,board 1: read coils,"
                                    "not connected,"))
        << records[1].toStdString();
    QString error;
    EXPECT_FALSE(view.SaveAs(QString::fromStdString(dir.File("no/such/folder/t.txt")), &error));
    EXPECT_FALSE(error.isEmpty());

    QTest::mouseClick(view.ClearButton, Qt::LeftButton);
    EXPECT_EQ(Rows(view), 0);
}

// The recorder keeps the traffic from the start: what came while the view was closed is
// shown at its next opening, and the view follows from there.
TEST_F(TrafficTest, ShowsWhatCameWhileClosedAtTheNextOpening) {
    TForm1& form = Form();
    Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
    TrafficView& view = Open(form);
    ReadRelays(form);
    ASSERT_EQ(Rows(view), 1);
    view.close();
    ReadRelays(form);
    ReadRelays(form);
    EXPECT_EQ(Rows(view), 1);
    Open(form);
    EXPECT_EQ(Rows(view), 3);
    ReadRelays(form);
    EXPECT_EQ(Rows(view), 4);
}

TEST(TrafficModel, KeepsTheNewestRowsUpToTheLimit) {
    TrafficModel model;
    const int total = kTrafficRowLimit + 5;
    for (int i = 0; i < total; ++i) {
        TrafficRow row;
        row.meaning = std::to_string(i);
        model.Append(std::move(row));
    }
    ASSERT_EQ(model.rowCount(), kTrafficRowLimit);
    EXPECT_EQ(model.Row(0).meaning, "5");
    EXPECT_EQ(model.Row(kTrafficRowLimit - 1).meaning, std::to_string(total - 1));
}

// The view against the simulator over LAN, each fault injected once.
class TrafficSimTest : public TrafficTest {
protected:
    void SetUp() override {
        TrafficTest::SetUp();
        sim_ = std::make_unique<SimProcess>(std::vector<std::string>{"--boards", "1,2"});
        ASSERT_TRUE(sim_->Ready()) << sim_->Error();
        TForm1& form = Form();
        Find<TComboBox>(form, "AddressCombo", 0)->SetText("1");
        TypeInto(Find<TComboBox>(form, "ComboBoxPort"), kLan);
        TypeInto(Find<TComboBox>(form, "HostIP"), "127.0.0.1");
        TypeInto(Find<TEdit>(form, "EditPort"), QString::number(sim_->TcpPort()));
        Click(Find<TCheckBox>(form, "CheckBoxConnect"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return form.Controller().State() == LinkState::Up; }, 5000));
        // The reads of the board's states at connect are over before a test begins.
        ASSERT_TRUE(WaitIdle(form));
    }
    void TearDown() override {
        FormTest::TearDown();
        sim_.reset();
    }

    std::unique_ptr<SimProcess> sim_;
};

TEST_F(TrafficSimTest, EachExchangeShowsItsVerdict) {
    struct Case {
        const char* name;
        const char* fault; // simulator command, or empty
        const char* meaning;
        const char* verdict;
        bool tail; // part of the reply comes after the wait: shown before the next request
    };
    const std::vector<Case> cases = {
        {"sound", "", "board 1: coils 01011010", "ok", false},
        {"silence", "fault 1 silence count 1", "", "no reply", false},
        {"bad CRC", "fault 1 badcrc count 1", "", "bad CRC", false},
        {"exception", "fault 1 exception 2 count 1", "board 1: exception 02 (illegal data address)",
         "exception 02 (illegal data address)", false},
        {"extra byte", "fault 1 extra count 1", "board 1: coils 01011010", "reply too long", false},
        {"short", "fault 1 split 5 400 count 1", "", "incomplete", true},
        {"late", "fault 1 late 400 count 1", "", "no reply", true},
    };
    TForm1& form = Form();
    ASSERT_TRUE(sim_->Ok("coils 1 5A"));
    TrafficView& view = Open(form);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.fault) {
            ASSERT_TRUE(sim_->Ok(c.fault));
        }
        const int before = Rows(view);
        ReadRelays(form);
        ASSERT_EQ(Rows(view), before + 2);
        const TrafficRow& sent = view.Model().Row(before);
        const TrafficRow& received = view.Model().Row(before + 1);
        EXPECT_EQ(sent.link, "LAN");
        EXPECT_EQ(sent.direction, Direction::Sent);
        EXPECT_EQ(sent.meaning, "board 1: read coils");
        EXPECT_EQ(received.direction, Direction::Received);
        EXPECT_EQ(received.meaning, c.meaning);
        EXPECT_EQ(received.verdict, c.verdict);
        if (!c.tail)
            continue;
        // The rest arrives after the wait, and is shown as it is dropped, before the next
        // request goes out.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Rows(view) == before + 3; }, 5000)) << Rows(view);
        ReadRelays(form);
        ASSERT_EQ(Rows(view), before + 5);
        const TrafficRow& stray = view.Model().Row(before + 2);
        EXPECT_EQ(stray.direction, Direction::Received);
        EXPECT_FALSE(stray.bytes.empty());
        EXPECT_EQ(stray.verdict, kStrayVerdict);
        EXPECT_EQ(view.Model().Row(before + 4).verdict, "ok");
    }
    EXPECT_TRUE(shownErrors.isEmpty()) << shownErrors.join("; ").toStdString();
}

} // namespace
