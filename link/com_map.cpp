// Builds the COM map from the ports folder, the device folder and the kernel's tty folder.
#include "link/com_map.h"

#include "link/port_number.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kComPrefix = "COM";
// Device families in the order they are numbered.
constexpr std::array<std::string_view, 4> kDeviceFamilies = {"ttyS", "ttyUSB", "ttyACM", "ttyAMA"};
// What a serial8250 port's "type" file reads when no UART answered the probe.
constexpr std::string_view kUnknownUartType = "0";
// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kMaxLinkHops = 40;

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

// The COM<n> entries of one ports folder, kept until the folder changes: a folder of a hundred
// thousand links is listed once, not at every lookup.
struct FolderListing {
    std::string dir;
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    off_t size = 0;
    bool trusted = false;
    std::shared_ptr<const std::map<int, std::string>> entries; // n -> path of the entry
};

// A folder changed within this long before it was listed may change again with the same
// modification time (timestamps come from a clock that ticks coarsely; FAT keeps two seconds),
// so such a listing is not kept.
constexpr std::chrono::seconds kTimestampGrain(2);

std::mutex& ListingMutex() {
    static std::mutex mutex;
    return mutex;
}

FolderListing& Listing() {
    static FolderListing listing;
    return listing;
}

std::atomic<std::uint64_t>& FolderReads() {
    static std::atomic<std::uint64_t> reads{0};
    return reads;
}

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::shared_ptr<const std::map<int, std::string>> ListFolder(const std::string& dir) {
    ++FolderReads();
    auto entries = std::make_shared<std::map<int, std::string>>();
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const int n = ExplicitNumber(it->path().filename().string());
        if (n != 0)
            (*entries)[n] = it->path().string();
    }
    return entries;
}

// The explicit entries of the ports folder: n -> path of the entry COM<n>.
std::shared_ptr<const std::map<int, std::string>> ExplicitEntries(const ComMapRoots& roots) {
    static const auto none = std::make_shared<const std::map<int, std::string>>();
    if (roots.portsDir.empty())
        return none;
    struct stat st {};
    if (stat(roots.portsDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return none;

    std::lock_guard<std::mutex> lock(ListingMutex());
    FolderListing& listing = Listing();
    if (listing.trusted && listing.dir == roots.portsDir && listing.device == st.st_dev &&
        listing.inode == st.st_ino && SameTime(listing.modified, st.st_mtim) &&
        listing.size == st.st_size)
        return listing.entries;

    const auto now = std::chrono::system_clock::now();
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    listing.dir = roots.portsDir;
    listing.device = st.st_dev;
    listing.inode = st.st_ino;
    listing.modified = st.st_mtim;
    listing.size = st.st_size;
    listing.trusted = modified + kTimestampGrain <= now;
    listing.entries = ListFolder(roots.portsDir);
    return listing.entries;
}

std::string LinkName(const ComMapRoots& roots, int n) {
    std::string dir = roots.portsDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return fs::path(dir).filename().string() + "/" + std::string(kComPrefix) + std::to_string(n);
}

std::string ReadLink(const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    return ec ? std::string() : target.string();
}

// Where a chain of links breaks, followed by hand so the words can name the missing piece.
// Empty when the chain ends at something that exists.
std::string BrokenLinkText(const fs::path& link, const std::string& label, int& error) {
    const std::string first = ReadLink(link);
    fs::path current = link;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        const std::string target = ReadLink(current);
        if (target.empty())
            break; // not a link (any more): whatever it is exists
        const fs::path next =
            fs::path(target).is_absolute() ? fs::path(target) : current.parent_path() / target;
        struct stat st {};
        if (lstat(next.c_str(), &st) != 0) {
            error = errno;
            const std::string missing =
                hop == 0 ? first
                         : first + ", which leads to " + next.lexically_normal().string() + ",";
            if (error == ENOENT || error == ENOTDIR)
                return label + " points to " + missing + " which does not exist";
            return label + " points to " + missing + " which cannot be reached (" +
                   std::strerror(error) + ")";
        }
        if (!S_ISLNK(st.st_mode))
            return {};
        current = next;
    }
    if (!ReadLink(current).empty()) {
        error = ELOOP;
        return label + " loops: it points to " + first +
               ", and the links from there lead round without reaching a device";
    }
    return {};
}

PortTarget ResolveLink(const fs::path& link, const std::string& label) {
    PortTarget target;
    std::error_code ec;
    const fs::path device = fs::canonical(link, ec);
    if (!ec) {
        target.device = device.string();
        return target;
    }
    target.error = ec.value();
    target.problem = BrokenLinkText(link, label, target.error);
    if (target.problem.empty())
        target.problem = label + " cannot be followed: " + ec.message();
    return target;
}

// The devices present, numbered from 1 in family order, skipping the reserved numbers; stops
// once `last` is numbered (0: number them all).
void AddPresentDevices(const ComMapRoots& roots, const std::map<int, std::string>& reserved,
                       std::map<int, std::string>& map, int last = 0) {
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
            while (reserved.count(next) != 0)
                ++next;
            if (last > 0 && next > last)
                return;
            map[next] = (fs::path(roots.devDir) / member.second).string();
            ++next;
        }
    }
}

} // namespace

std::string TrimmedFirstLine(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line))
        return {};
    const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    line.erase(std::find_if(line.rbegin(), line.rend(), notSpace).base(), line.end());
    line.erase(line.begin(), std::find_if(line.begin(), line.end(), notSpace));
    return line;
}

void SetComMapRoots(const ComMapRoots& roots) {
    std::lock_guard<std::mutex> lock(RootsMutex());
    CurrentRoots() = roots;
}

ComMapRoots GetComMapRoots() {
    std::lock_guard<std::mutex> lock(RootsMutex());
    return CurrentRoots();
}

std::map<int, std::string> ReadComMap(const ComMapRoots& roots) {
    const auto entries = ExplicitEntries(roots);
    std::map<int, std::string> map;
    for (const auto& [n, path] : *entries) {
        std::error_code ec;
        const fs::path device = fs::canonical(path, ec);
        if (!ec)
            map[n] = device.string();
    }
    AddPresentDevices(roots, *entries, map);
    return map;
}

std::map<int, std::string> ReadComMap() {
    return ReadComMap(GetComMapRoots());
}

PortTarget ResolveComName(int n, const ComMapRoots& roots) {
    PortTarget target;
    if (n <= 0) {
        target.error = ENODEV;
        return target;
    }
    const auto entries = ExplicitEntries(roots);
    const auto explicitEntry = entries->find(n);
    if (explicitEntry != entries->end()) {
        const std::string name = std::string(kComPrefix) + std::to_string(n);
        target = ResolveLink(explicitEntry->second, name + ": the link " + LinkName(roots, n));
        return target;
    }
    std::map<int, std::string> present;
    AddPresentDevices(roots, *entries, present, n);
    const auto it = present.find(n);
    if (it == present.end())
        target.error = ENODEV;
    else
        target.device = it->second;
    return target;
}

PortTarget ResolveComName(int n) {
    return ResolveComName(n, GetComMapRoots());
}

PortTarget ResolvePortPath(const std::string& path) {
    PortTarget target;
    struct stat st {};
    if (path.empty()) {
        target.error = ENODEV;
        return target;
    }
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
        // A node is opened as named; a missing one fails at open and says so there.
        target.device = path;
        return target;
    }
    return ResolveLink(path, "the link " + path);
}

std::string PortNameProblem(const std::string& name) {
    if (!name.empty() && name.front() == '/')
        return ResolvePortPath(name).problem;
    const int n = ExplicitNumber(name);
    return n == 0 ? std::string() : ResolveComName(n).problem;
}

std::string ComDevicePath(int n) {
    return ResolveComName(n).device;
}

std::uint64_t PortsFolderReads() {
    return FolderReads().load();
}
