// The window's history: the History button and Ctrl+H open it, the store lies beside the
// settings file, alert rules come from the settings file, and a store that cannot be opened
// is told on the status line while the window goes on.
#include "form_fixture.h"

#include "app/history_keeper.h"
#include "app/history_window.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

class HistoryFormTest : public FormTest {};

TEST_F(HistoryFormTest, OpensFromItsButtonAndFromCtrlH) {
    TForm1& form = Form();
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    struct Way {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<Way> ways = {
        {"button", [&] { Click(Find<TButton>(form, "HistoryButton")); }},
        {"Ctrl+H", [&] { QTest::keyClick(&form, Qt::Key_H, Qt::ControlModifier); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        ASSERT_NE(form.History(), nullptr);
        if (form.History()->Window())
            form.History()->Window()->close();
        QApplication::setActiveWindow(&form);
        way.open();
        ASSERT_NE(form.History()->Window(), nullptr);
        EXPECT_TRUE(form.History()->Window()->isVisible());
        EXPECT_TRUE(form.History()->Window()->isWindow());
    }
    // The store is the file beside the settings, and the button and the sensor's poll box sit
    // within the temperature panel.
    EXPECT_EQ(form.History()->Store().Path(),
              QFileInfo(Environment().settingsPath).absolutePath() + "/relaypanel-history.db");
    for (const char* name : {"HistoryButton", "TempPollCheck"})
        EXPECT_TRUE(Find<TGroupBox>(form, "GroupBox3")
                        ->rect()
                        .contains(Find<QWidget>(form, name)->geometry()))
            << name;
}

TEST_F(HistoryFormTest, AlertRulesComeFromTheSettingsFile) {
    QFile ini(Environment().settingsPath);
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Alerts]\r\nRule1=input 4 closed\r\nRule1Command=logger door\r\n"
              "Rule2=no such rule\r\nRule3=temperature 2 below -10\r\n");
    ini.close();
    TForm1& form = Form();
    const std::vector<AlertRule>& rules = form.History()->AlertRules().Rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(AlertConditionText(rules[0]), "input 4 closed");
    EXPECT_EQ(rules[0].command, "logger door");
    EXPECT_EQ(AlertConditionText(rules[1]), "temperature 2 below -10");
}

TEST_F(HistoryFormTest, AStoreThatCannotBeOpenedIsToldAndTheWindowGoesOn) {
    // A folder where the file should be: no program, root included, can open it as a file.
    ASSERT_TRUE(QDir().mkpath(QFileInfo(Environment().settingsPath).absolutePath() +
                              "/relaypanel-history.db"));
    TForm1& form = Form();
    EXPECT_TRUE(form.StatusFailureText().contains("history paused: "))
        << form.StatusFailureText().toStdString();
    // The window works as ever.
    Click(Find<TButton>(form, "HistoryButton"));
    ASSERT_NE(form.History()->Window(), nullptr);
    EXPECT_TRUE(shownErrors.isEmpty());
}

} // namespace
