// The COM map over fake dev, sys and ports folders: explicit links first, then the devices
// present, with phantom ttyS nodes left out.
#include "link/com_map.h"

#include "link/port_errors.h"
#include "panel/tcomsocket.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>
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
    std::string File(const std::string& name) const { return dir_.File(name); }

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
        {1, m.Dev("ttyS0")},
        {2, sim},
        {4, sim},
        {5, m.Dev("ttyS2")},
        {6, m.Dev("ttyS10")},
        {7, m.Dev("ttyUSB0")},
        {8, m.Dev("ttyUSB1")},
        {9, m.Dev("ttyACM0")},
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

// A name given by a link in the ports folder is that link's device or none: when the link is
// broken the name says why, and never falls through to a device that is present.
TEST(ComMapTest, ABrokenLinkMeansNoDeviceAndSaysWhy) {
    struct Case {
        const char* name;
        void (*make)(const FakeMachine&);
        int error;
        std::string (*why)(const FakeMachine&);
    };
    const Case cases[] = {
        {"dangling", [](const FakeMachine& m) { m.Link("COM1", m.Dev("ttyUSB7")); }, ENOENT,
         [](const FakeMachine& m) {
             return "COM1: the link ports/COM1 points to " + m.Dev("ttyUSB7") +
                    " which does not exist";
         }},
        {"dangling, relative", [](const FakeMachine& m) { m.Link("COM1", "../dev/ttyUSB7"); },
         ENOENT,
         [](const FakeMachine&) {
             return std::string(
                 "COM1: the link ports/COM1 points to ../dev/ttyUSB7 which does not exist");
         }},
        {"through a second link",
         [](const FakeMachine& m) {
             m.Link("hop", m.Dev("ttyUSB7"));
             m.Link("COM1", m.File("ports/hop"));
         },
         ENOENT,
         [](const FakeMachine& m) {
             return "COM1: the link ports/COM1 points to " + m.File("ports/hop") +
                    ", which leads to " + m.Dev("ttyUSB7") + ", which does not exist";
         }},
        {"loop",
         [](const FakeMachine& m) {
             m.Link("a", m.File("ports/b"));
             m.Link("b", m.File("ports/a"));
             m.Link("COM1", m.File("ports/a"));
         },
         ELOOP,
         [](const FakeMachine& m) {
             return "COM1: the link ports/COM1 loops: it points to " + m.File("ports/a") +
                    ", and the links from there lead round without reaching a device";
         }},
        {"itself", [](const FakeMachine& m) { m.Link("COM1", m.File("ports/COM1")); }, ELOOP,
         [](const FakeMachine& m) {
             return "COM1: the link ports/COM1 loops: it points to " + m.File("ports/COM1") +
                    ", and the links from there lead round without reaching a device";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m;
        m.AddNode("ttyUSB0"); // present, and must not become COM1
        c.make(m);
        const PortTarget target = ResolveComName(1, m.Roots());
        EXPECT_EQ(target.device, "");
        EXPECT_EQ(target.error, c.error);
        EXPECT_EQ(target.problem, c.why(m));
        EXPECT_EQ(ReadComMap(m.Roots()), (std::map<int, std::string>{{2, m.Dev("ttyUSB0")}}));

        const ComMapRoots old = GetComMapRoots();
        SetComMapRoots(m.Roots());
        EXPECT_EQ(ComDevicePath(1), "");
        EXPECT_EQ(PortNameProblem("COM1"), c.why(m));
        EXPECT_EQ(PortNameProblem("COM2"), "");
        TCOMSocket port;
        ASSERT_TRUE(port.SetPortName("COM1"));
        EXPECT_FALSE(port.Open());
        EXPECT_EQ(port.DevicePath, "");
        EXPECT_EQ(port.LastError, c.error);
        EXPECT_EQ(port.LinkProblem, c.why(m));
        // The status line's text, through the call the window makes.
        EXPECT_EQ(OpenFailureText("COM1", port.DevicePath, port.LastError), c.why(m));
        EXPECT_EQ(port.OpenFailure(QStringLiteral("COM1")).toStdString(), c.why(m));
        SetComMapRoots(old);
    }
}

TEST(ComMapTest, ANameWithoutLinkOrDeviceHasNoProblemToTell) {
    FakeMachine m;
    const PortTarget target = ResolveComName(4, m.Roots());
    EXPECT_EQ(target.device, "");
    EXPECT_EQ(target.error, ENODEV);
    EXPECT_EQ(target.problem, "");
    EXPECT_EQ(ResolveComName(0, m.Roots()).error, ENODEV);
    EXPECT_EQ(ResolveComName(-3, m.Roots()).error, ENODEV);
}

// Sets the folder's modification time, as a change of it at that time would.
void Touch(const std::string& folder, std::chrono::seconds sinceEpoch) {
    const timespec times[2] = {{sinceEpoch.count(), 0}, {sinceEpoch.count(), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
}

std::chrono::seconds Now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
}

// A ports folder of a hundred thousand links is listed once for each change of it, however many
// lookups come in between. The folder's modification time is set by hand, an hour back, so the
// test does not depend on when the machine gets round to it.
TEST(ComMapTest, AHugePortsFolderIsListedOncePerChange) {
    FakeMachine m;
    m.AddNode("ttyUSB0");
    m.AddNode("sim");
    constexpr int kLinks = 100000;
    const std::string ports = m.Roots().portsDir;
    for (int n = 1; n <= kLinks; ++n)
        fs::create_symlink(n % 2 == 0 ? m.Dev("sim") : m.Dev("gone"),
                           ports + "/COM" + std::to_string(n));
    Touch(ports, Now() - std::chrono::hours(1));

    const std::uint64_t before = PortsFolderReads();
    const std::string sim = fs::canonical(m.Dev("sim")).string();
    EXPECT_EQ(ResolveComName(2, m.Roots()).device, sim);
    EXPECT_EQ(ResolveComName(kLinks, m.Roots()).device, sim);
    EXPECT_NE(ResolveComName(kLinks - 1, m.Roots()).problem, "");
    // The first free number goes to the device present.
    EXPECT_EQ(ResolveComName(kLinks + 1, m.Roots()).device, m.Dev("ttyUSB0"));
    EXPECT_EQ(PortsFolderReads() - before, 1u);

    // A change of the folder is seen at the next lookup, and listed once again.
    fs::remove(ports + "/COM2");
    m.Link("COM2", m.Dev("ttyUSB0"));
    Touch(ports, Now() - std::chrono::minutes(59));
    EXPECT_EQ(ResolveComName(2, m.Roots()).device, m.Dev("ttyUSB0"));
    EXPECT_EQ(ResolveComName(4, m.Roots()).device, sim);
    EXPECT_EQ(PortsFolderReads() - before, 2u);
}

// A folder changed a moment ago may change again with the same modification time: it is listed
// at every lookup until its time is safely past, so no change is missed.
TEST(ComMapTest, AFolderChangedJustNowIsListedAtEveryLookup) {
    FakeMachine m;
    m.AddNode("sim");
    m.Link("COM1", m.Dev("sim"));
    const std::string ports = m.Roots().portsDir;
    Touch(ports, Now() + std::chrono::hours(1)); // "just now" however late the lookups come
    const std::uint64_t before = PortsFolderReads();
    EXPECT_NE(ResolveComName(1, m.Roots()).device, "");
    m.Link("COM2", m.Dev("sim"));
    Touch(ports, Now() + std::chrono::hours(1)); // the same time again
    EXPECT_NE(ResolveComName(2, m.Roots()).device, "");
    EXPECT_EQ(PortsFolderReads() - before, 2u);
}

} // namespace
