// The History window over a prepared store: the time line by range and filter, how long each
// relay was on, the chart's readings and its zoom, the CSV export of what is shown, and alert
// rules added from the window. Offscreen, with synthesized input.
#include "app/history_window.h"
#include "app/temperature_chart.h"
#include "support/temp_dir.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace {

// Fixed clock handed to the window, so every range and every still-running on-time is measured
// from this instant and not from the wall clock.
constexpr qint64 kNow = 1'800'000'000'000;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kHourMs = 60 * kMinuteMs;

// Each test gets a fresh store file in its own temporary folder, filled and flushed before the
// window is built over it.
class HistoryWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = std::make_unique<HistoryStore>(
            QString::fromStdString(dir_.File("relaypanel-history.db")));
        // Relay 3 (board 1) on from 3 h to 1 h ago; relay 9 (board 2) on 30 min ago and still
        // on; an input of board 2 closing 2 days ago; a reading a minute for the last 2 hours.
        Add(EventKind::Relay, kNow - 3 * kHourMs, 3, 1, "pump");
        // Relay 3 is switched on at -3 h and off at -1 h, so it is on for 2 h within the last day.
        Add(EventKind::Relay, kNow - 1 * kHourMs, 3, 0, "pump");
        // Relay 9 never gets an off event, so its on-time runs up to kNow: 30 min.
        Add(EventKind::Relay, kNow - 30 * kMinuteMs, 9, 1, "fan");
        // At 48 h old, this input event falls inside the last week but outside the last day.
        Add(EventKind::Input, kNow - 48 * kHourMs, 12, 1, "door");
        // m runs from 120 down to 1, giving readings from 120 min to 1 min ago, 60 of them inside
        // the last hour; value goes from 32.0 at m = 120 to 20.1 at m = 1.
        for (qint64 m = 120; m > 0; --m) {
            HistoryEvent reading;
            reading.timeMs = kNow - m * kMinuteMs;
            reading.kind = EventKind::Temperature;
            reading.cause = Cause::Poll;
            reading.value = 20 + m / 10.0;
            reading.value2 = -5;
            store_->Record(reading);
        }
        // The window reads the store when built, so the recorded events must be flushed first; a
        // failed flush ends the test here.
        ASSERT_TRUE(store_->Flush());
        // The save callback copies every rule list the window hands out into saved_, and the clock
        // lambda pins "now" to kNow.
        window_ = std::make_unique<HistoryWindow>(
            *store_, alerts_, [this](const std::vector<AlertRule>& rules) { saved_ = rules; },
            [] { return kNow; });
        window_->show();
    }

    void Add(EventKind kind, qint64 t, int n, int value, const char* name) {
        HistoryEvent event;
        event.timeMs = t;
        event.kind = kind;
        event.cause = Cause::Operator;
        // Board index is zero-based: channel 3 gives board 0, and channels 9 and 12 give board 1.
        event.board = n / 8;
        event.channel = n;
        event.value = value;
        event.text = QString::fromLatin1(name);
        store_->Record(event);
    }

    // Matches the first word of column 0 against the channel number and returns column 1; the "not
    // listed" text stands for a channel with no row.
    QString OnTime(int n) {
        QTableWidget* table = window_->OnTimes();
        for (int row = 0; row < table->rowCount(); ++row)
            if (table->item(row, 0)->text().section(' ', 0, 0) == QString::number(n))
                return table->item(row, 1)->text();
        return QStringLiteral("not listed");
    }

    TempDir dir_;
    std::unique_ptr<HistoryStore> store_;
    Alerts alerts_;
    std::vector<AlertRule> saved_;
    // Declared last so it is destroyed first, before the store and alerts it was built over.
    std::unique_ptr<HistoryWindow> window_;
};

TEST_F(HistoryWindowTest, TheTimeLineShowsTheRangeAndFiltersChosen) {
    struct Case {
        const char* what;
        HistoryWindow::Range range;
        int board;
        std::optional<EventKind> kind;
        int rows;
    };
    // Last hour: the relay 3 off at -1 h, the relay 9 on, and 60 readings. Last day, relays: 3
    // events. Board index 1 within a day: only relay 9, since input 12 is two days old.
    const Case cases[] = {
        {"last hour, everything", HistoryWindow::Range::LastHour, -1, std::nullopt, 1 + 1 + 60},
        {"last day, relays", HistoryWindow::Range::LastDay, -1, EventKind::Relay, 3},
        {"last day, board 2", HistoryWindow::Range::LastDay, 1, std::nullopt, 1},
        {"last week, inputs", HistoryWindow::Range::LastWeek, -1, EventKind::Input, 1},
        {"last day, inputs", HistoryWindow::Range::LastDay, -1, EventKind::Input, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case sets all three filters, so nothing carries over from the case before.
        window_->SetBoardFilter(c.board);
        window_->SetKindFilter(c.kind);
        window_->SetRange(c.range);
        EXPECT_EQ(window_->Timeline()->rowCount(), c.rows);
    }
    // Newest first, with its cause and words.
    window_->SetBoardFilter(-1);
    window_->SetKindFilter(EventKind::Relay);
    window_->SetRange(HistoryWindow::Range::LastDay);
    // The newest relay event is relay 9 switching on 30 min ago.
    EXPECT_EQ(window_->Timeline()->item(0, 5)->text(), "relay 9 on (fan)");
    EXPECT_EQ(window_->Timeline()->item(0, 2)->text(), "operator");
}

TEST_F(HistoryWindowTest, OnTimesCountWithinTheRangeAndUntilNow) {
    window_->SetRange(HistoryWindow::Range::LastDay);
    EXPECT_EQ(OnTime(3), "2 h 00 min");
    EXPECT_EQ(OnTime(9), "30 min 00 s");
    // A relay with no events in the range still gets a row, reading 0 s.
    EXPECT_EQ(OnTime(0), "0 s");
    // Relay 3 was on already when the range began.
    window_->SetChosenRange(kNow - 2 * kHourMs, kNow);
    EXPECT_EQ(OnTime(3), "1 h 00 min");
    window_->SetBoardFilter(1);
    EXPECT_EQ(OnTime(3), "not listed");
    // Board index 1 lists its eight channels, 8 to 15, which leaves out channel 3.
    EXPECT_EQ(window_->OnTimes()->rowCount(), 8);
}

TEST_F(HistoryWindowTest, TheChartShowsTheRangesReadingsAndTheWheelZooms) {
    window_->SetRange(HistoryWindow::Range::LastHour);
    TemperatureChart* chart = window_->Chart();
    EXPECT_EQ(chart->PointCount(), 60u);
    chart->resize(600, 300);
    const QPointF middle(chart->width() / 2.0, chart->height() / 2.0);
    // An angle delta of 120 is one wheel notch; at the chart's middle it halves the hour shown to
    // 30 min, so about 30 of the 60 points remain.
    QWheelEvent in(middle, chart->mapToGlobal(middle), QPoint(), QPoint(0, 120), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(chart, &in);
    EXPECT_EQ(chart->UntilMs() - chart->SinceMs(), kHourMs / 2);
    EXPECT_LT(chart->PointCount(), 60u);
    EXPECT_GT(chart->PointCount(), 25u);
    // The chart draws whatever it holds.
    const QImage picture = chart->grab().toImage();
    EXPECT_FALSE(picture.isNull());
}

TEST_F(HistoryWindowTest, DecimationKeepsEachColumnsExtremes) {
    std::vector<TemperaturePoint> points;
    for (int i = 0; i < 1000; ++i)
        points.push_back({i, float(i % 7), float(-(i % 5))});
    const std::vector<ChartColumn> columns = DecimateColumns(points, 0, 1000, 10);
    ASSERT_EQ(columns.size(), 10u);
    for (const ChartColumn& c : columns) {
        EXPECT_EQ(c.count, 100);
        EXPECT_EQ(c.min1, 0);
        EXPECT_EQ(c.max1, 6);
        EXPECT_EQ(c.min2, -4);
        EXPECT_EQ(c.max2, 0);
    }
}

TEST_F(HistoryWindowTest, ExportWritesWhatIsShownAsCsv) {
    window_->SetKindFilter(EventKind::Relay);
    window_->SetRange(HistoryWindow::Range::LastDay);
    const QString path = QString::fromStdString(dir_.File("shown.csv"));
    ASSERT_TRUE(window_->ExportCsv(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString csv = QString::fromUtf8(file.readAll());
    EXPECT_EQ(csv, EventsCsv(window_->ShownEvents()));
    // Three relay events are shown in the last day, and the text holds four CRLF line ends: one
    // line more than the events.
    EXPECT_EQ(csv.count(QStringLiteral("\r\n")), 4);
    QString error;
    // A folder that does not exist makes the export fail and fills the error text.
    EXPECT_FALSE(
        window_->ExportCsv(QString::fromStdString(dir_.File("no/such/folder.csv")), &error));
    EXPECT_FALSE(error.isEmpty());
}

TEST_F(HistoryWindowTest, AnAlertRuleAddedInTheWindowIsKeptAndTakesEffect) {
    // Controls are found by object name; the ASSERT below stops the test if any name does not
    // match.
    auto* kind = window_->findChild<QComboBox*>("AlertKind");
    auto* number = window_->findChild<QSpinBox*>("AlertNumber");
    auto* when = window_->findChild<QComboBox*>("AlertWhen");
    auto* command = window_->findChild<QLineEdit*>("AlertCommand");
    auto* add = window_->findChild<QPushButton*>("AlertAdd");
    ASSERT_TRUE(kind && number && when && command && add);
    // Index 0 gives an input rule, as the condition text "input 12 closed" checked below shows.
    kind->setCurrentIndex(0);
    number->setValue(12);
    when->setCurrentText("closed");
    command->setText("logger door");
    QTest::mouseClick(add, Qt::LeftButton);
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(AlertConditionText(saved_[0]), "input 12 closed");
    EXPECT_EQ(saved_[0].command, "logger door");
    // Adding a rule both updates alerts_ and passes the same list to the save callback.
    EXPECT_EQ(alerts_.Rules(), saved_);
    // Removing the only rule hands an empty list to the save callback.
    window_->RemoveRule(0);
    EXPECT_TRUE(saved_.empty());
}

} // namespace
