// Ports by their Linux names over a fake machine: a dev folder with a by-id folder, and a tty
// folder whose entries lead into a tree of USB devices as the kernel lays it out.
#include "link/port_names.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class FakeUsbMachine {
public:
    FakeUsbMachine() {
        for (const char* folder : {"ports", "dev", "dev/serial/by-id", "sys", "devices"})
            fs::create_directories(dir_.File(folder));
        // A hub the adapters hang off: its names must never be taken for an adapter's.
        Write("devices/usb1/1-1/idVendor", "05e3");
        Write("devices/usb1/1-1/manufacturer", "GenesysLogic");
        Write("devices/usb1/1-1/product", "USB2.0 Hub");
    }

    ComMapRoots Roots() const {
        return {dir_.File("ports"), dir_.File("dev"), dir_.File("sys"),
                dir_.File("dev/serial/by-id")};
    }
    std::string Dev(const std::string& name) const { return dir_.File("dev/" + name); }
    std::string ById(const std::string& name) const {
        return dir_.File("dev/serial/by-id/" + name);
    }

    // A usb-serial adapter: tty below the interface below the USB device, as ftdi_sio has it.
    // Empty manufacturer or product: the device has no such string.
    void AddUsbSerial(const std::string& tty, const std::string& usbDevice,
                      const std::string& manufacturer, const std::string& product) {
        std::ofstream(Dev(tty)) << "";
        const std::string device = "devices/usb1/1-1/" + usbDevice;
        const std::string ttyDir = device + "/" + usbDevice + ":1.0/" + tty;
        fs::create_directories(dir_.File(ttyDir));
        Write(device + "/idVendor", "0403");
        if (!manufacturer.empty())
            Write(device + "/manufacturer", manufacturer);
        if (!product.empty())
            Write(device + "/product", product);
        fs::create_directories(dir_.File("sys/" + tty));
        fs::create_symlink(dir_.File(ttyDir), dir_.File("sys/" + tty + "/device"));
    }
    // A CDC-ACM device: the tty's device entry is the interface itself.
    void AddAcm(const std::string& tty, const std::string& usbDevice, const std::string& product) {
        std::ofstream(Dev(tty)) << "";
        const std::string device = "devices/usb1/1-1/" + usbDevice;
        fs::create_directories(dir_.File(device + "/" + usbDevice + ":1.0"));
        Write(device + "/idVendor", "2341");
        Write(device + "/product", product);
        fs::create_directories(dir_.File("sys/" + tty));
        fs::create_symlink(dir_.File(device + "/" + usbDevice + ":1.0"),
                           dir_.File("sys/" + tty + "/device"));
    }
    // A built-in UART: a device with no USB above it.
    void AddUart(const std::string& tty) {
        std::ofstream(Dev(tty)) << "";
        fs::create_directories(dir_.File("devices/platform/serial8250/" + tty));
        fs::create_directories(dir_.File("sys/" + tty));
        fs::create_symlink(dir_.File("devices/platform/serial8250/" + tty),
                           dir_.File("sys/" + tty + "/device"));
        Write("sys/" + tty + "/type", "4");
    }
    // A by-id link as udev makes it: relative, into the dev folder.
    void AddById(const std::string& name, const std::string& tty) {
        fs::create_symlink("../../" + tty, ById(name));
    }
    void Link(const std::string& linkName, const std::string& target) const {
        fs::create_symlink(target, dir_.File("ports/" + linkName));
    }

private:
    void Write(const std::string& file, const std::string& text) const {
        fs::create_directories(fs::path(dir_.File(file)).parent_path());
        std::ofstream(dir_.File(file)) << text << "\n";
    }

    TempDir dir_;
};

constexpr const char* kFtdiById = "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";

TEST(PortNames, StableNameIsTheByIdLinkThatLeadsToTheDevice) {
    FakeUsbMachine m;
    m.AddUsbSerial("ttyUSB0", "1-1.1", "FTDI", "FT232R USB UART");
    m.AddUsbSerial("ttyUSB1", "1-1.2", "", "");
    m.AddUart("ttyS0");
    m.AddById(kFtdiById, "ttyUSB0");
    m.AddById("usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
    m.AddById("usb-gone-if00-port0", "ttyUSB9"); // left behind: leads nowhere

    struct Case {
        std::string device;
        std::string stable;
    };
    const Case cases[] = {
        {m.Dev("ttyUSB0"), m.ById(kFtdiById)},
        {m.Dev("ttyUSB1"), m.ById("usb-1a86_USB_Serial-if00-port0")},
        {m.ById(kFtdiById), m.ById(kFtdiById)}, // a by-id name is its own stable name
        {m.Dev("ttyS0"), ""},
        {m.Dev("ttyUSB9"), ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StableDeviceName(c.device, m.Roots()), c.stable) << c.device;
    ComMapRoots noById = m.Roots();
    noById.byIdDir = "";
    EXPECT_EQ(StableDeviceName(m.Dev("ttyUSB0"), noById), "");
}

TEST(PortNames, DescriptionsComeFromTheUsbDeviceElseFromTheByIdName) {
    FakeUsbMachine m;
    m.AddUsbSerial("ttyUSB0", "1-1.1", "FTDI", "FT232R USB UART");
    m.AddUsbSerial("ttyUSB1", "1-1.2", "", ""); // no strings: the by-id name tells
    m.AddUsbSerial("ttyUSB2", "1-1.3", "Prolific", "Prolific USB-Serial Controller");
    m.AddUsbSerial("ttyUSB3", "1-1.4", "", ""); // no strings and no by-id link
    m.AddAcm("ttyACM0", "1-1.5", "Arduino Uno");
    m.AddUart("ttyS0");
    m.AddById("usb-1a86_USB_Serial-if00-port0", "ttyUSB1");
    m.AddById(kFtdiById, "ttyUSB0");

    struct Case {
        const char* tty;
        const char* description;
    };
    const Case cases[] = {
        {"ttyUSB0", "FTDI FT232R USB UART"},
        {"ttyUSB1", "1a86 USB Serial"},
        {"ttyUSB2", "Prolific USB-Serial Controller"}, // the product already names its maker
        {"ttyUSB3", ""},                               // never the hub's name
        {"ttyACM0", "Arduino Uno"},
        {"ttyS0", ""},
        {"ttyUSB7", ""}, // not there
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceDescription(m.Dev(c.tty), m.Roots()), c.description) << c.tty;
}

TEST(PortNames, TheDetailedListNamesEachPortItsDeviceAndWhatIsBehindIt) {
    FakeUsbMachine m;
    m.AddUart("ttyS0");
    m.AddUsbSerial("ttyUSB0", "1-1.1", "FTDI", "FT232R USB UART");
    m.AddById(kFtdiById, "ttyUSB0");
    m.AddAcm("ttyACM0", "1-1.5", "Arduino Uno");
    // COM7 by its stable name; COM9 broken, so not listed.
    m.Link("COM7", m.ById(kFtdiById));
    m.Link("COM9", m.Dev("ttyUSB5"));

    const std::string usb0 = fs::canonical(m.Dev("ttyUSB0")).string();
    std::vector<std::string> texts;
    for (const SerialPortInfo& info : ListSerialPortsDetailed(m.Roots()))
        texts.push_back(info.Text());
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "COM1 - " + m.Dev("ttyS0"),
                         "COM2 - " + m.Dev("ttyUSB0") + ", FTDI FT232R USB UART",
                         "COM3 - " + m.Dev("ttyACM0") + ", Arduino Uno",
                         "COM7 - " + usb0 + ", FTDI FT232R USB UART",
                     }));
    const std::vector<SerialPortInfo> list = ListSerialPortsDetailed(m.Roots());
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].stableName, m.ById(kFtdiById));
    EXPECT_EQ(list[0].stableName, "");

    // The same names, in the same order, as the plain list.
    const ComMapRoots old = GetComMapRoots();
    SetComMapRoots(m.Roots());
    std::vector<std::string> names;
    ListSerialPorts(names);
    std::vector<std::string> detailedNames;
    for (const SerialPortInfo& info : ListSerialPortsDetailed())
        detailedNames.push_back(info.name);
    SetComMapRoots(old);
    EXPECT_EQ(detailedNames, names);
}

} // namespace
