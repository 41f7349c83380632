// Reverse lookups from a device to its stable name and to the USB device behind it, and the
// port list.
#include "link/port_names.h"

#include "link/port_number.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>

namespace fs = std::filesystem;

namespace {

// From a tty's "device" entry up to the USB device that carries it: the interface, and for
// usb-serial adapters the port below it, lie between.
constexpr int kUsbDeviceLevels = 3;
// A USB device's folder holds this file; an interface's does not.
constexpr const char* kUsbDeviceMark = "idVendor";
constexpr std::string_view kByIdBusPrefix = "usb-";
constexpr std::string_view kComPrefix = "COM";
// Characters of a port name that ComparePortNumbers reads after the prefix.
constexpr std::size_t kNumberChars = 16;

std::string CanonicalOrEmpty(const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    return ec ? std::string() : canonical.string();
}

// Manufacturer and product of the USB device behind a tty, from the kernel's tty folder.
std::string UsbDescription(const std::string& device, const ComMapRoots& roots) {
    const std::string canonical = CanonicalOrEmpty(device);
    if (canonical.empty())
        return {};
    const std::string node = fs::path(canonical).filename().string();
    std::error_code ec;
    fs::path dir = fs::canonical(fs::path(roots.sysTtyDir) / node / "device", ec);
    if (ec)
        return {};
    // Stop at the first USB device: above it sit hubs, whose names are not the adapter's.
    for (int level = 0; level < kUsbDeviceLevels && !dir.empty(); ++level) {
        if (fs::exists(dir / kUsbDeviceMark, ec)) {
            const std::string manufacturer = TrimmedFirstLine(dir / "manufacturer");
            const std::string product = TrimmedFirstLine(dir / "product");
            if (product.empty())
                return manufacturer;
            if (manufacturer.empty() || product.compare(0, manufacturer.size(), manufacturer) == 0)
                return product;
            return manufacturer + " " + product;
        }
        if (dir == dir.parent_path())
            break;
        dir = dir.parent_path();
    }
    return {};
}

// "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0" -> "FTDI FT232R USB UART A50285BI": udev
// writes vendor, model and serial joined by "_", with the interface and port after them.
std::string ReadableByIdName(const std::string& link) {
    std::string name = fs::path(link).filename().string();
    if (name.compare(0, kByIdBusPrefix.size(), kByIdBusPrefix) == 0)
        name.erase(0, kByIdBusPrefix.size());
    static const std::regex kInterfaceSuffix("-if[0-9]+(-port[0-9]+)?$");
    name = std::regex_replace(name, kInterfaceSuffix, "");
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

} // namespace

std::string StableDeviceName(const std::string& device, const ComMapRoots& roots) {
    const std::string wanted = CanonicalOrEmpty(device);
    if (wanted.empty() || roots.byIdDir.empty())
        return {};
    std::vector<std::string> matches;
    std::error_code ec;
    for (fs::directory_iterator it(roots.byIdDir, ec), end; !ec && it != end; it.increment(ec)) {
        if (CanonicalOrEmpty(it->path()) == wanted)
            matches.push_back(it->path().string());
    }
    if (matches.empty())
        return {};
    return *std::min_element(matches.begin(), matches.end());
}

std::string StableDeviceName(const std::string& device) {
    return StableDeviceName(device, GetComMapRoots());
}

std::string DeviceDescription(const std::string& device, const ComMapRoots& roots) {
    std::string text = UsbDescription(device, roots);
    if (!text.empty())
        return text;
    const std::string stable = StableDeviceName(device, roots);
    return stable.empty() ? std::string() : ReadableByIdName(stable);
}

std::string DeviceDescription(const std::string& device) {
    return DeviceDescription(device, GetComMapRoots());
}

std::string SerialPortInfo::Text() const {
    std::string text = name + " - " + device;
    if (!description.empty())
        text += ", " + description;
    return text;
}

std::vector<SerialPortInfo> ListSerialPortsDetailed(const ComMapRoots& roots) {
    std::vector<SerialPortInfo> list;
    // The map is ordered by number, as ListSerialPorts orders its names.
    for (const auto& [n, device] : ReadComMap(roots)) {
        SerialPortInfo info;
        info.name = "COM" + std::to_string(n);
        info.device = device;
        info.stableName = StableDeviceName(device, roots);
        info.description = DeviceDescription(device, roots);
        list.push_back(std::move(info));
    }
    return list;
}

std::vector<SerialPortInfo> ListSerialPortsDetailed() {
    return ListSerialPortsDetailed(GetComMapRoots());
}

void ListSerialPorts(std::vector<std::string>& list) {
    list.clear();
    for (const auto& entry : ReadComMap())
        list.push_back(std::string(kComPrefix) + std::to_string(entry.first));
    std::sort(list.begin(), list.end(), [](const std::string& a, const std::string& b) {
        return ComparePortNumbers(a, b) < 0;
    });
}

int ComparePortNumbers(const std::string& a, const std::string& b) {
    const auto numberOf = [](const std::string& name) {
        if (name.size() <= kComPrefix.size())
            return 0;
        return static_cast<int>(
            PortNumberFromText(std::string_view(name).substr(kComPrefix.size(), kNumberChars)));
    };
    const int na = numberOf(a);
    const int nb = numberOf(b);
    return na < nb ? -1 : (na > nb ? 1 : 0);
}
