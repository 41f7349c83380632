// Pty lifetime, raw mode, slave notices and the COM link.
#include "tools/relaysim/pty_port.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd); // not retried on EINTR: the descriptor is gone either way on Linux
    fd = -1;
}

std::string Why(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

bool PtyPort::Open(std::string& error) {
    Close();
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (master_ < 0) {
        error = Why("posix_openpt");
        return false;
    }
    char name[PATH_MAX];
    if (grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
        error = Why("pty setup");
        Close();
        return false;
    }
    path_ = name;
    int fd;
    do
        fd = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        error = Why("open pty slave");
        Close();
        return false;
    }
    slave_ = fd;
    // Raw both ways: no echo, no line editing, no CR/LF mapping of the binary frames.
    termios tio{};
    if (tcgetattr(slave_, &tio) != 0) {
        error = Why("tcgetattr");
        Close();
        return false;
    }
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    if (tcsetattr(slave_, TCSANOW, &tio) != 0) {
        error = Why("tcsetattr");
        Close();
        return false;
    }
    // Without notices the port still works; only the clean-up between users is missing.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch_ >= 0 && inotify_add_watch(watch_, name, IN_OPEN | IN_CLOSE) < 0)
        CloseFd(watch_);
    return true;
}

void PtyPort::Close() {
    CloseFd(watch_);
    CloseFd(slave_);
    CloseFd(master_);
    path_.clear();
}

void PtyPort::HandleWatch() {
    if (watch_ < 0)
        return;
    bool seen = false;
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = read(watch_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        seen = true;
    }
    if (!seen || slave_ < 0)
        return;
    // A real port forgets both when its last user closes it; a pty keeps them while anyone,
    // this program included, holds the slave.
    ioctl(slave_, TIOCNXCL);
    tcflush(slave_, TCIFLUSH);
}

std::string ComLinkPath(const std::string& dir, int number) {
    return dir + "/COM" + std::to_string(number);
}

bool LinkComName(const std::string& dir, int number, const std::string& target,
                 std::string& error) {
    const std::string link = ComLinkPath(dir, number);
    // The ports folder may not exist yet in a fresh settings folder.
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) {
        error = "cannot make " + dir + ": " + made.message();
        return false;
    }
    struct stat st {};
    if (lstat(link.c_str(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        error = link + " exists and is not a link";
        return false;
    }
    // Made under a temporary name and renamed, so a reader never finds the name missing.
    const std::string temp = link + ".relaysim-" + std::to_string(getpid());
    unlink(temp.c_str());
    if (symlink(target.c_str(), temp.c_str()) != 0) {
        error = Why(("symlink " + temp).c_str());
        return false;
    }
    if (rename(temp.c_str(), link.c_str()) != 0) {
        error = Why(("rename to " + link).c_str());
        unlink(temp.c_str());
        return false;
    }
    return true;
}

void UnlinkComName(const std::string& dir, int number, const std::string& target) {
    const std::string link = ComLinkPath(dir, number);
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (n < 0)
        return;
    if (std::string(buffer, static_cast<std::size_t>(n)) == target)
        unlink(link.c_str());
}
