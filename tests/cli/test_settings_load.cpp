// The settings read at a start, as the window and the windowless commands both read them: the
// settings file, the default settings at a first start, nothing at all, and a file that is
// there but cannot be read; the COM map follows the settings file's ports folder.
#include "link/com_map.h"
#include "panel/panel_controller.h"
#include "panel/settings_load.h"
#include "support/temp_dir.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

#include <vector>

namespace {

void Write(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

TEST(SettingsLoad, FindsTheFileOrTheDefaultsAndFillsThePanel) {
    enum class Present { Nothing, DefaultsOnly, SettingsAndDefaults, SettingsUnreadable };
    struct Case {
        const char* name;
        Present present;
        bool fromDefaults; // the source is the default settings
        bool readFailed;
        QString channelName;
    };
    const std::vector<Case> cases = {
        {"nothing to read", Present::Nothing, false, false, QString()},
        {"a first start", Present::DefaultsOnly, true, false, "From defaults"},
        {"the settings file", Present::SettingsAndDefaults, false, false, "From settings"},
        {"a settings file that cannot be read", Present::SettingsUnreadable, false, true,
         QString()},
    };
    const ComMapRoots saved = GetComMapRoots();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FormEnvironment environment = FormEnvironment::InFolder(QString::fromStdString(dir.Path()));
        environment.defaultSettingsPath = QString::fromStdString(dir.File("defaults.ini"));
        if (c.present != Present::Nothing)
            Write(environment.defaultSettingsPath, "[Settings]\r\noutName0=From defaults\r\n");
        if (c.present == Present::SettingsAndDefaults)
            Write(environment.settingsPath, "[Settings]\r\noutName0=From settings\r\n");
        // A folder where the file should be: there, and no file to read.
        if (c.present == Present::SettingsUnreadable) {
            ASSERT_TRUE(QDir().mkpath(environment.settingsPath));
        }

        PanelController panel;
        const SettingsLoad load = LoadPanelSettings(environment, panel);
        ASSERT_NE(load.file, nullptr);
        EXPECT_EQ(load.readFailed, c.readFailed);
        if (c.present == Present::Nothing)
            EXPECT_TRUE(load.source.isEmpty());
        else
            EXPECT_EQ(load.source,
                      c.fromDefaults ? environment.defaultSettingsPath : environment.settingsPath);
        // Whatever was read, the edits go to the operator's own file.
        EXPECT_EQ(load.file->FileName(), environment.settingsPath);
        if (!c.channelName.isEmpty()) {
            EXPECT_EQ(panel.ChannelAt(0).name, c.channelName);
        }
        EXPECT_EQ(GetComMapRoots().portsDir, environment.portsDir.toStdString());
    }
    SetComMapRoots(saved);
}

} // namespace
