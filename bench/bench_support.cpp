// The benchmarks' shared set-up.
#include "bench_support.h"

#include "link/com_map.h"

#include <cstdio>
#include <filesystem>

// Creates all three folders before pointing the COM map at them, so the map never looks into a
// root that is missing; create_directories leaves folders that already exist alone.
void IsolateComMap(const TempDir& dir) {
    for (const char* folder : {"ports", "dev", "sys"})
        std::filesystem::create_directories(dir.File(folder));
    SetComMapRoots({dir.File("ports"), dir.File("dev"), dir.File("sys")});
}

std::unique_ptr<SimProcess> StartSim(const TempDir& dir, int com,
                                     const std::vector<std::string>& extra) {
    // ports/ is made here as well, so StartSim also works without IsolateComMap: relaysim is given
    // this folder with --ports and must find it there.
    std::filesystem::create_directories(dir.File("ports"));
    std::vector<std::string> args = {"--ports", dir.File("ports"), "--com", std::to_string(com)};
    args.insert(args.end(), extra.begin(), extra.end());
    auto sim = std::make_unique<SimProcess>(args);
    if (!sim->Ready()) {
        std::fprintf(stderr, "relaysim did not start: %s\n", sim->Error().c_str());
        return nullptr;
    }
    return sim;
}
