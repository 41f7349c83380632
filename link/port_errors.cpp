// Texts for a port that would not open: who holds it, whose group it needs, or that it is gone.
#include "link/port_errors.h"

#include "link/com_map.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <sys/stat.h>
#include <vector>

std::string DeviceGroup(const std::string& device) {
    struct stat st {};
    if (device.empty() || stat(device.c_str(), &st) != 0)
        return {};
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (getgrgid_r(st.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::to_string(st.st_gid);
    return found->gr_name;
}

std::string OpenFailureText(const std::string& name, const std::string& device, int error) {
    // A name given by a broken link: the link is what to mend, not the device.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENODEV ||
        error == EACCES) {
        const std::string problem = PortNameProblem(name);
        if (!problem.empty())
            return problem;
    }
    const std::string port = device.empty() || device == name ? name : name + " (" + device + ")";
    switch (error) {
    case EACCES:
    case EPERM: {
        const std::string group = DeviceGroup(device);
        if (group.empty() || group == "root")
            return port + ": permission denied; ask an administrator for access to the device";
        return port + ": permission denied. The device belongs to the group \"" + group +
               "\": add yourself to it (sudo usermod -aG " + group +
               " $USER), then log out and in again";
    }
    case EBUSY:
    case EWOULDBLOCK:
        return port + " is in use by another program";
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return port + ": no such device (unplugged?)";
    default:
        return port + ": cannot open: " + std::strerror(error);
    }
}
