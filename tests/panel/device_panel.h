// A controller whose line leads to devices played by the test's own process: COM<n> of the
// ports folder points at their pty, boards 1 and 2 on it, 115200 baud.
#pragma once

#include "panel/panel_controller.h"
#include "support/temp_dir.h"

#include <QString>

#include <filesystem>
#include <memory>
#include <string>

// Points "COM" + com in dir's ports folder at path, replacing an earlier link.
inline void PointComAt(const TempDir& dir, int com, const std::string& path) {
    const std::filesystem::path link = dir.File("ports") + "/COM" + std::to_string(com);
    std::filesystem::remove(link);
    std::filesystem::create_symlink(path, link);
}

inline std::unique_ptr<PanelController> PanelOnCom(Clock* clock, int com) {
    auto panel = std::make_unique<PanelController>(clock);
    panel->SetBoardAddressText(0, "1");
    panel->SetBoardAddressText(1, "2");
    LinkSettings link;
    link.port = QStringLiteral("COM%1").arg(com);
    link.baud = "115200";
    // The devices answer from this very event loop: a window long enough that they always get
    // their turn before it ends, however busy the machine.
    link.replyTimeoutMs = 1000;
    panel->SetLinkSettings(link);
    return panel;
}
