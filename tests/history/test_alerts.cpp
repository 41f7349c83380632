// Alerts: rules as the settings file keeps them, a rule that fires once per change however
// often the board is polled, its command run with the event in its environment (through a
// shell only when the rule says so), and temperature limits that fire as they are passed.
#include "line_device.h"

#include "device_panel.h"
#include "history/alerts.h"
#include "history/history_recorder.h"
#include "isolated_ports.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"
#include "support/temp_dir.h"
#include "vcl/inifile.h"

#include <QFile>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

constexpr int kCom = 7;
constexpr int kWaitMs = 10000;

TEST(AlertRules, ConditionsAndTheSettingsFile) {
    struct Case {
        const char* text;
        bool valid;
    };
    const Case cases[] = {
        {"input 3 opened", true},
        {"input 15 either", true},
        {"temperature 1 above 30.5", true},
        {"temperature 2 below -4", true},
        {"input 16 closed", false},
        {"input 3 above", false},
        {"temperature 3 above 1", false},
        {"temperature 1 opened 2", false},
        {"temperature 1 above warm", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<AlertRule> rule = ParseAlertCondition(QString::fromLatin1(c.text));
        ASSERT_EQ(rule.has_value(), c.valid);
        if (rule) {
            EXPECT_EQ(AlertConditionText(*rule), QString::fromLatin1(c.text));
        }
    }

    TempDir dir;
    const QString path = QString::fromStdString(dir.File("relaypanel.ini"));
    AlertRule door = *ParseAlertCondition("input 3 opened");
    door.command = QStringLiteral("notify-send \"door open\"");
    AlertRule hot = *ParseAlertCondition("temperature 1 above 30");
    hot.command = QStringLiteral("echo hot >> /tmp/log");
    hot.shell = true;
    {
        TIniFile ini(path);
        SaveAlertRules(ini, {door, hot});
        ASSERT_TRUE(ini.UpdateFile());
    }
    {
        TIniFile ini(path);
        EXPECT_EQ(LoadAlertRules(ini), (std::vector<AlertRule>{door, hot}));
        // One rule fewer: the second is gone from the file, not left to come back.
        SaveAlertRules(ini, {hot});
        ASSERT_TRUE(ini.UpdateFile());
    }
    TIniFile ini(path);
    EXPECT_EQ(LoadAlertRules(ini), (std::vector<AlertRule>{hot}));
}

TEST(AlertRules, ATemperatureLimitFiresAsItIsPassedNotAtEveryReading) {
    Alerts alerts;
    alerts.SetNotify(false);
    alerts.SetRules({*ParseAlertCondition("temperature 2 below 0")});
    QSignalSpy fired(&alerts, &Alerts::Fired);
    const double readings[] = {5, -1, -2, -3, 1, -0.5};
    for (double value : readings) {
        HistoryEvent event;
        event.kind = EventKind::Temperature;
        event.value = 20;
        event.value2 = value;
        alerts.Take(event);
    }
    ASSERT_EQ(fired.count(), 2);
    EXPECT_EQ(fired[0][2].toString(), QStringLiteral("temperature 2 is -1.00 \u00B0C, below 0"));
}

class InputAlertTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(device_.Ok());
        PointComAt(dir_, kCom, device_.SlavePath());
        panel_ = PanelOnCom(&clock_, kCom);
        recorder_ = std::make_unique<HistoryRecorder>(*panel_, nullptr);
        alerts_.SetNotify(false);
        QObject::connect(recorder_.get(), &HistoryRecorder::Recorded, &alerts_, &Alerts::Take);
    }
    void TearDown() override {
        recorder_.reset();
        panel_.reset();
    }
    bool Settle() {
        return QTest::qWaitFor([&] { return PanelTestHook::Idle(*panel_); }, kWaitMs);
    }
    QStringList Lines(const QString& path) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    TempDir dir_;
    IsolatedPorts ports_{dir_};
    LineDevice device_;
    ManualClock clock_;
    std::unique_ptr<PanelController> panel_;
    std::unique_ptr<HistoryRecorder> recorder_;
    Alerts alerts_;
};

TEST_F(InputAlertTest, AnInputAlertsCommandRunsOncePerChangeWithTheEventInItsEnvironment) {
    const QString log = QString::fromStdString(dir_.File("alerts.log"));
    const QString literal = QString::fromStdString(dir_.File("no shell; $RELAYPANEL_EVENT"));
    AlertRule either = *ParseAlertCondition("input 10 either");
    either.command = QStringLiteral("echo \"$RELAYPANEL_EVENT $RELAYPANEL_CHANNEL "
                                    "$RELAYPANEL_VALUE\" >> '%1'")
                         .arg(log);
    either.shell = true;
    // Without a shell nothing in the command is expanded or run as a second command.
    AlertRule opened = *ParseAlertCondition("input 10 opened");
    opened.command = QStringLiteral("touch \"%1\"").arg(literal);
    alerts_.SetRules({either, opened});
    QSignalSpy fired(&alerts_, &Alerts::Fired);

    Device& board = device_.Bus().At(device_.Bus().IndexOf(2));
    board.inputs = 0;
    panel_->Connect();
    ASSERT_TRUE(Settle());
    panel_->SetPollPeriodMs(1000);
    panel_->SetPolling(1, true);
    // Input 10 is bit 2 of board 2: closed at the third poll, open again at the sixth; each
    // state is polled three times.
    for (int poll = 1; poll <= 9; ++poll) {
        if (poll == 3)
            board.inputs = 0b100;
        if (poll == 6)
            board.inputs = 0;
        clock_.Advance(1000);
        ASSERT_TRUE(Settle());
    }
    // Two changes: the either rule twice, the opened rule once. The first read is no change.
    EXPECT_EQ(fired.count(), 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Lines(log).size() == 2; }, kWaitMs))
        << Lines(log).join('|').toStdString();
    EXPECT_EQ(Lines(log), (QStringList{"input-closed 10 closed", "input-opened 10 opened"}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFile::exists(literal); }, kWaitMs));
}

} // namespace
