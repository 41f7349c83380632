// The COM map: which device each port name "COM" + n stands for on this machine.
//
// Explicit entries come first: symlinks named COM<n> in the ports folder (made by the user, the
// simulator or a test) that resolve to an existing device; their numbers are reserved. Then the
// serial devices present get the free numbers from 1 upwards, the way Wine numbers them:
// ttyS*, ttyUSB*, ttyACM*, ttyAMA*, in natural numeric order within each family. A ttyS node with
// no UART behind it is not a port and gets no number, so a laptop's USB adapter becomes COM1.
#pragma once

#include <map>
#include <string>

// The folders the map is read from. The program points the ports folder beside its settings
// file; tests point all three at folders of their own.
struct ComMapRoots {
    std::string portsDir;                     // COM<n> symlinks; empty: no explicit entries
    std::string devDir = "/dev";              // device nodes
    std::string sysTtyDir = "/sys/class/tty"; // the kernel's view of each tty
};

// The roots every later lookup uses; set once by the program at start.
void SetComMapRoots(const ComMapRoots& roots);
ComMapRoots GetComMapRoots();

// Port number -> device path, read afresh from the folders (the map is never cached: devices
// come and go).
std::map<int, std::string> ReadComMap(const ComMapRoots& roots);
std::map<int, std::string> ReadComMap();

// The device path of "COM" + n under the current roots; empty when no device has that name.
std::string ComDevicePath(int n);
