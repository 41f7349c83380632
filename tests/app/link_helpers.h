// Helpers for window tests that talk to a device: a COM map that sees only the test's own
// ports folder, a pty that plays the device, and connecting the window the way the operator does.
#pragma once

#include "app/unit1.h"
#include "link/com_map.h"
#include "support/temp_dir.h"

#include <QImage>
#include <QLineEdit>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

// Keeps the ports folder the window set and points the machine's device and tty folders at
// empty ones, so the real /dev/ttyS* never show up in a test. Puts the old roots back at the end.
class IsolatedComMap {
public:
    IsolatedComMap() : old_(GetComMapRoots()) {
        std::filesystem::create_directories(empty_.File("dev"));
        std::filesystem::create_directories(empty_.File("sys"));
    }
    ~IsolatedComMap() { SetComMapRoots(old_); }
    IsolatedComMap(const IsolatedComMap&) = delete;
    IsolatedComMap& operator=(const IsolatedComMap&) = delete;

    // Call after the window is built: it sets the ports folder.
    void Apply() const {
        ComMapRoots roots = GetComMapRoots();
        roots.devDir = empty_.File("dev");
        roots.sysTtyDir = empty_.File("sys");
        SetComMapRoots(roots);
    }

private:
    TempDir empty_;
    ComMapRoots old_;
};

// A pty whose master plays the device; its slave is the port the window opens.
class DevicePty {
public:
    DevicePty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        char name[128] = {};
        if (master_ == -1 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
            ptsname_r(master_, name, sizeof name) != 0)
            return;
        slavePath_ = name;
    }
    ~DevicePty() {
        if (master_ != -1)
            close(master_);
    }
    DevicePty(const DevicePty&) = delete;
    DevicePty& operator=(const DevicePty&) = delete;

    bool Ok() const { return master_ != -1 && !slavePath_.empty(); }
    int Master() const { return master_; }
    const std::string& SlavePath() const { return slavePath_; }

    // What one read() returns once the port has written something; empty after timeoutMs.
    std::vector<std::uint8_t> ReadOnce(int timeoutMs) const {
        pollfd pfd{master_, POLLIN, 0};
        int rc;
        do {
            rc = poll(&pfd, 1, timeoutMs);
        } while (rc == -1 && errno == EINTR);
        if (rc <= 0)
            return {};
        std::uint8_t chunk[256];
        ssize_t n;
        do {
            n = read(master_, chunk, sizeof chunk);
        } while (n == -1 && errno == EINTR);
        return n > 0 ? std::vector<std::uint8_t>(chunk, chunk + n) : std::vector<std::uint8_t>{};
    }

private:
    int master_ = -1;
    std::string slavePath_;
};

// Makes "COM" + n in the window's ports folder name target.
inline void LinkCom(const TForm1& form, int n, const std::string& target) {
    const std::filesystem::path ports = form.Environment().portsDir.toStdString();
    std::filesystem::create_directories(ports);
    std::filesystem::create_symlink(target, ports / ("COM" + std::to_string(n)));
}

// Types text into an editable combo as the operator would: select all, then the keys.
inline void TypeInto(QComboBox* combo, const QString& text) {
    QLineEdit* edit = combo->lineEdit();
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

inline void TypeInto(QLineEdit* edit, const QString& text) {
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

inline QStringList ItemsOf(const TComboBox* combo) {
    QStringList items;
    for (int i = 0; i < combo->ItemCount(); ++i)
        items << combo->Item(i);
    return items;
}

// Whether the picture shows `shown` over their common area (pictures are drawn at their own
// size, clipped).
inline bool ShowsPicture(const TImage* image, const QImage& shown) {
    const QImage& picture = image->Picture();
    if (picture.isNull() || shown.isNull())
        return false;
    const int w = std::min(picture.width(), shown.width());
    const int h = std::min(picture.height(), shown.height());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (picture.pixel(x, y) != shown.pixel(x, y))
                return false;
    return true;
}
