// The settings a program reads at its start: the one way the window and the windowless
// commands find their file, point the COM map at its ports folder and fill the panel from it.
#pragma once

#include "panel/environment.h"
#include "vcl/inifile.h"

#include <QString>

#include <memory>

class PanelController;

struct SettingsLoad {
    // The document later edits are saved into, named as the settings file even when the
    // default settings were read (a first start keeps their comments in the operator's file).
    std::unique_ptr<TIniFile> file;
    // What the settings were read from; empty when there was nothing to read and the panel
    // keeps its start values.
    QString source;
    // The source is there but could not be read: the panel holds what could be made of it.
    bool readFailed = false;
};

// Points the COM map at the environment's ports folder and loads the panel from the settings
// file, or at a first start from the default settings.
SettingsLoad LoadPanelSettings(const FormEnvironment& environment, PanelController& panel);
