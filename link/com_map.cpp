// Builds the COM map from the ports folder, the device folder and the kernel's tty folder.
#include "link/com_map.h"

#include "link/port_number.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kComPrefix = "COM";
// Device families in the order they are numbered.
constexpr std::array<std::string_view, 4> kDeviceFamilies = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"};
// What a serial8250 port's "type" file reads when no UART answered the probe.
constexpr std::string_view kUnknownUartType = "0";

std::mutex& RootsMutex() {
    static std::mutex mutex;
    return mutex;
}

ComMapRoots& CurrentRoots() {
    static ComMapRoots roots;
    return roots;
}

// n of an entry named exactly "COM" + n with n positive, else 0 ("COM03" is not "COM3").
int ExplicitNumber(const std::string& name) {
    if (name.compare(0, kComPrefix.size(), kComPrefix) != 0)
        return 0;
    const int n = PortNumberFromText(std::string_view(name).substr(kComPrefix.size()));
    if (n <= 0 || name != std::string(kComPrefix) + std::to_string(n))
        return 0;
    return n;
}

// n of a device named family + digits, or -1.
long FamilyIndex(const std::string& name, std::string_view family) {
    if (name.size() <= family.size() || name.compare(0, family.size(), family) != 0)
        return -1;
    const std::string_view digits = std::string_view(name).substr(family.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    // Leading zeros would make two names for one number; the kernel never makes them.
    if (digits.size() > 1 && digits.front() == '0')
        return -1;
    if (digits.size() > 9)
        return -1;
    return std::stol(std::string(digits));
}

std::string TrimmedFirstLine(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
    line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
    return line;
}

// The kernel makes ttyS0..ttyS3 (or more) whether or not a UART is fitted. Such a node has no
// device behind it, or, for the 8250 driver, a port type of "unknown".
bool HasUart(const ComMapRoots& roots, const std::string& name) {
    std::error_code ec;
    const fs::path tty = fs::path(roots.sysTtyDir) / name;
    if (!fs::exists(tty / "device", ec))
        return false;
    const fs::path type = tty / "type";
    if (fs::exists(type, ec) && TrimmedFirstLine(type) == kUnknownUartType)
        return false;
    return true;
}

void AddExplicitEntries(const ComMapRoots& roots, std::map<int, std::string>& map) {
    if (roots.portsDir.empty())
        return;
    std::error_code ec;
    for (fs::directory_iterator it(roots.portsDir, ec), end; !ec && it != end; it.increment(ec)) {
        const int n = ExplicitNumber(it->path().filename().string());
        if (n == 0)
            continue;
        // A link left behind by a simulator that has ended resolves to nothing: no port, and
        // its number stays free for the devices present.
        std::error_code resolveEc;
        const fs::path device = fs::canonical(it->path(), resolveEc);
        if (resolveEc)
            continue;
        map[n] = device.string();
    }
}

void AddPresentDevices(const ComMapRoots& roots, std::map<int, std::string>& map) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(roots.devDir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());

    int next = 1;
    for (std::string_view family : kDeviceFamilies) {
        std::vector<std::pair<long, std::string>> members;
        for (const std::string& name : names) {
            const long index = FamilyIndex(name, family);
            if (index < 0)
                continue;
            if (family == "ttyS" && !HasUart(roots, name))
                continue;
            members.emplace_back(index, name);
        }
        std::sort(members.begin(), members.end());
        for (const auto& member : members) {
            while (map.count(next) != 0)
                ++next;
            map[next] = (fs::path(roots.devDir) / member.second).string();
        }
    }
}

} // namespace

void SetComMapRoots(const ComMapRoots& roots) {
    std::lock_guard<std::mutex> lock(RootsMutex());
    CurrentRoots() = roots;
}

ComMapRoots GetComMapRoots() {
    std::lock_guard<std::mutex> lock(RootsMutex());
    return CurrentRoots();
}

std::map<int, std::string> ReadComMap(const ComMapRoots& roots) {
    std::map<int, std::string> map;
    AddExplicitEntries(roots, map);
    AddPresentDevices(roots, map);
    return map;
}

std::map<int, std::string> ReadComMap() {
    return ReadComMap(GetComMapRoots());
}

std::string ComDevicePath(int n) {
    const std::map<int, std::string> map = ReadComMap();
    const auto it = map.find(n);
    return it == map.end() ? std::string() : it->second;
}
