// The settings a program reads at its start.
#include "panel/settings_load.h"

#include "link/com_map.h"
#include "panel/panel_controller.h"
#include "vcl/inifile.h"

#include <QFileInfo>

SettingsLoad LoadPanelSettings(const FormEnvironment& environment, PanelController& panel) {
    ComMapRoots roots = GetComMapRoots();
    roots.portsDir = environment.portsDir.toStdString();
    SetComMapRoots(roots);

    SettingsLoad load;
    const QString path = environment.settingsPath;
    const QString source = environment.SettingsSource();
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        load.file = std::make_unique<TIniFile>(path);
        panel.KeepStartSettings();
        return load;
    }
    load.source = source;
    load.file = std::make_unique<TIniFile>(source);
    load.readFailed = load.file->ReadFailed();
    if (source != path) {
        // A first start: the default settings, comments and all, become the operator's file.
        if (load.readFailed)
            load.file = std::make_unique<TIniFile>(path);
        else
            load.file->UseFileName(path);
    }
    panel.LoadSettings(*load.file);
    return load;
}
