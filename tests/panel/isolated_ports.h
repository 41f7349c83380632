// The COM map of a test: its ports, devices, ttys and by-id folders in the test's own folder,
// so no real serial port ever shows up; the old roots come back at the end.
#pragma once

#include "link/com_map.h"
#include "support/temp_dir.h"

#include <filesystem>

class IsolatedPorts {
public:
    explicit IsolatedPorts(const TempDir& dir) : old_(GetComMapRoots()) {
        ComMapRoots roots;
        roots.portsDir = dir.File("ports");
        roots.devDir = dir.File("dev");
        roots.sysTtyDir = dir.File("sys");
        roots.byIdDir = dir.File("by-id");
        for (const std::string& folder :
             {roots.portsDir, roots.devDir, roots.sysTtyDir, roots.byIdDir})
            std::filesystem::create_directories(folder);
        SetComMapRoots(roots);
    }
    ~IsolatedPorts() { SetComMapRoots(old_); }
    IsolatedPorts(const IsolatedPorts&) = delete;
    IsolatedPorts& operator=(const IsolatedPorts&) = delete;

private:
    ComMapRoots old_;
};
