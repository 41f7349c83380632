// The COM map over fake dev, sys and ports folders: explicit links first, then the devices
// present, with phantom ttyS nodes left out.
#include "link/com_map.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A machine laid out in a temp folder: device nodes as plain files, the kernel's tty folder as
// directories with a "device" entry and a "type" file where the kernel has them.
class FakeMachine {
public:
    FakeMachine() {
        fs::create_directories(Roots().portsDir);
        fs::create_directories(Roots().devDir);
        fs::create_directories(Roots().sysTtyDir);
    }

    ComMapRoots Roots() const { return {dir_.File("ports"), dir_.File("dev"), dir_.File("sys")}; }
    std::string Dev(const std::string& name) const { return dir_.File("dev/" + name); }

    // A node with nothing in sysfs: a ttyS without a UART, or any USB/ACM/AMA device.
    void AddNode(const std::string& name) const { std::ofstream(Dev(name)) << ""; }
    // A ttyS with a device behind it; type empty: no type file (not an 8250 port).
    void AddSerial(const std::string& name, const std::string& type) const {
        AddNode(name);
        fs::create_directories(dir_.File("sys/" + name + "/device"));
        if (!type.empty())
            std::ofstream(dir_.File("sys/" + name + "/type")) << type << "\n";
    }
    void Link(const std::string& linkName, const std::string& target) const {
        fs::create_symlink(target, dir_.File("ports/" + linkName));
    }

private:
    TempDir dir_;
};

TEST(ComMapTest, ExplicitLinksComeFirstAndDevicesTakeTheFreeNumbers) {
    FakeMachine m;
    m.AddSerial("ttyS0", "4");
    m.AddSerial("ttyS10", "4");
    m.AddSerial("ttyS2", "4");
    m.AddNode("ttyUSB1");
    m.AddNode("ttyUSB0");
    m.AddNode("ttyACM0");
    m.AddNode("ttyAMA0");
    m.AddNode("ttySX");     // not a family member
    m.AddNode("ttyUSB");    // no number
    m.AddNode("ttyprintk"); // another kind of tty
    m.AddNode("sim-device");
    m.Link("COM2", m.Dev("sim-device"));
    m.Link("COM4", m.Dev("sim-device"));
    m.Link("COM3", m.Dev("missing"));     // dangling: no port, and its number stays taken
    m.Link("COM05", m.Dev("sim-device")); // not a COM name as the window writes them
    m.Link("COMx", m.Dev("sim-device"));
    m.Link("notes", m.Dev("sim-device"));

    const std::string sim = fs::canonical(m.Dev("sim-device")).string();
    const std::map<int, std::string> expected = {
        {1, m.Dev("ttyS0")},   {2, sim},
        {4, sim},              {5, m.Dev("ttyS2")},
        {6, m.Dev("ttyS10")},  {7, m.Dev("ttyUSB0")},
        {8, m.Dev("ttyUSB1")}, {9, m.Dev("ttyACM0")},
        {10, m.Dev("ttyAMA0")},
    };
    EXPECT_EQ(ReadComMap(m.Roots()), expected);
}

TEST(ComMapTest, PhantomSerialPortsGetNoNumberSoTheUsbAdapterIsCom1) {
    FakeMachine m;
    m.AddNode("ttyS0");         // no device behind it
    m.AddSerial("ttyS1", "0");  // 8250 port of unknown type
    m.AddSerial("ttyS2", " 0"); // the same, however the file is spaced
    m.AddNode("ttyS3");
    m.AddNode("ttyUSB0");
    EXPECT_EQ(ReadComMap(m.Roots()), (std::map<int, std::string>{{1, m.Dev("ttyUSB0")}}));
}

TEST(ComMapTest, SerialPortWithADeviceButNoTypeFileCounts) {
    FakeMachine m;
    m.AddSerial("ttyS0", "");
    m.AddSerial("ttyS1", "0");
    EXPECT_EQ(ReadComMap(m.Roots()), (std::map<int, std::string>{{1, m.Dev("ttyS0")}}));
}

TEST(ComMapTest, MissingFoldersGiveAnEmptyMap) {
    TempDir dir;
    EXPECT_TRUE(ReadComMap({dir.File("a"), dir.File("b"), dir.File("c")}).empty());
    EXPECT_TRUE(ReadComMap({"", dir.File("b"), dir.File("c")}).empty());
}

TEST(ComMapTest, CurrentRootsServeTheDevicePath) {
    FakeMachine m;
    m.AddNode("ttyUSB0");
    m.AddNode("sim-device");
    m.Link("COM1", m.Dev("sim-device"));
    const ComMapRoots old = GetComMapRoots();
    SetComMapRoots(m.Roots());
    EXPECT_EQ(GetComMapRoots().portsDir, m.Roots().portsDir);
    EXPECT_EQ(ComDevicePath(1), fs::canonical(m.Dev("sim-device")).string());
    EXPECT_EQ(ComDevicePath(2), m.Dev("ttyUSB0"));
    EXPECT_EQ(ComDevicePath(3), "");
    EXPECT_EQ(ComDevicePath(0), "");
    SetComMapRoots(old);
}

TEST(ComMapTest, DefaultRootsAreTheMachines) {
    const ComMapRoots roots;
    EXPECT_EQ(roots.devDir, "/dev");
    EXPECT_EQ(roots.sysTtyDir, "/sys/class/tty");
    EXPECT_EQ(roots.portsDir, "");
}

} // namespace
