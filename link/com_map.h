// The COM map: which device each port name "COM" + n stands for on this machine.
//
// Explicit entries come first: symlinks named COM<n> in the ports folder (made by the user, the
// simulator or a test); their numbers are reserved, whether or not the link leads to a device. Then
// the serial devices present get the free numbers from 1 upwards, the way Wine numbers them: ttyS*,
// ttyUSB*, ttyACM*, ttyAMA*, in natural numeric order within each family. A ttyS node with no UART
// behind it is not a port and gets no number, so a laptop's USB adapter becomes COM1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

// The folders the map is read from. The program points the ports folder beside its settings
// file; tests point them all at folders of their own.
struct ComMapRoots {
    std::string portsDir;                      // COM<n> symlinks; empty: no explicit entries
    std::string devDir = "/dev";               // device nodes
    std::string sysTtyDir = "/sys/class/tty";  // the kernel's view of each tty
    std::string byIdDir = "/dev/serial/by-id"; // udev's stable names of USB serial devices
};

// The roots every later lookup uses; set once by the program at start.
void SetComMapRoots(const ComMapRoots& roots);
ComMapRoots GetComMapRoots();

// Port number -> device path of the names that lead to a device. The devices present are read
// afresh (they come and go); the ports folder is read once for each change of it, however many
// links it holds, and each of its links is followed afresh.
std::map<int, std::string> ReadComMap(const ComMapRoots& roots);
std::map<int, std::string> ReadComMap();

// Where a port name leads.
struct PortTarget {
    std::string device;  // the device to open; empty when the name leads to none
    std::string problem; // why a name given by a link leads nowhere, in words; empty otherwise
    int error = 0;       // 0, or why there is no device: ENODEV (nothing has that name), ENOENT
                         // (a link to something missing), ELOOP (links that loop), ...
};

// "COM" + n under the given or the current roots. A number given by a link in the ports folder
// is that link's device or none: a link that dangles or loops says so and never falls through
// to a device present.
PortTarget ResolveComName(int n, const ComMapRoots& roots);
PortTarget ResolveComName(int n);
// A device by its Linux name: a device path, or a link to one such as /dev/serial/by-id/...
PortTarget ResolvePortPath(const std::string& path);
// Why a port name ("COM" + n, or a path) leads to no device as things stand, in words; empty
// when it leads to one or nothing more can be said than that no device has the name.
std::string PortNameProblem(const std::string& name);

// The device path of "COM" + n under the current roots; empty when no device has that name.
std::string ComDevicePath(int n);

// How many times a ports folder has been listed since the program started: it is listed once for
// each change of the folder, not for each lookup.
std::uint64_t PortsFolderReads();

// The first line of a small kernel or udev file (sysfs attributes), blanks around it removed;
// empty when the file cannot be read.
std::string TrimmedFirstLine(const std::filesystem::path& file);
