// Helpers for window tests that talk to a device: a COM map that sees only the test's own
// ports folder, a pty that plays the device, and connecting the window the way the operator does.
#pragma once

#include "app/unit1.h"
#include "link/com_map.h"
#include "support/pty_pair.h"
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
