/*
 * A test fixture and helpers for driving the program's window. FormTest makes the temporary folder
 * the current one for each test and records what the exception box would show in shownErrors.
 * Form() builds the window on first use, so WriteChannelIcons must come before it for the window
 * to read those icons and settings. The free helpers wait by running the event loop until the
 * controller is idle, boards are read or a command reports. StrayWatch counts dropped bytes while
 * it is registered, and the picture helpers cut out what a control shows so that tests can compare
 * it.
 */
#include "form_fixture.h"

#include "panel/panel_test_hook.h"
#include "vcl/application.h"
#include "vcl/exceptions.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

namespace {

// A negative x marks the default point, so {-1, -1} becomes the control's middle; any point with a
// negative x does too, whatever its y.
QPoint Where(QWidget* w, QPoint at) {
    return at.x() < 0 ? w->rect().center() : at;
}

} // namespace

void FormTest::SetUp() {
    previousCwd_ = QDir::currentPath();
    // Icons and the address history are relative to the current folder.
    QDir::setCurrent(QString::fromStdString(dir.Path()));
    // The handler captures this fixture, so TearDown has to clear it before the fixture goes.
    Application().SetExceptionHandler([this](const QString& message) { shownErrors << message; });
}

void FormTest::TearDown() {
    // The window goes first, while the recording handler and the temporary current folder are
    // still in place for anything its destruction does.
    form_.reset();
    Application().SetExceptionHandler(nullptr);
    QDir::setCurrent(previousCwd_);
}

FormEnvironment FormTest::Environment() const {
    return FormEnvironment::InFolder(QString::fromStdString(dir.Path()));
}

TForm1& FormTest::Form() {
    // Built once per test: settings or icons written after the first call are not seen by this
    // window.
    if (!form_)
        form_ = std::make_unique<TForm1>(Environment());
    return *form_;
}

void FormTest::Press(QWidget* w, Qt::MouseButton button, QPoint at) {
    QTest::mousePress(w, button, Qt::NoModifier, Where(w, at));
}

void FormTest::Release(QWidget* w, Qt::MouseButton button, QPoint at) {
    QTest::mouseRelease(w, button, Qt::NoModifier, Where(w, at));
}

void FormTest::Click(QWidget* w, Qt::MouseButton button, QPoint at) {
    Press(w, button, at);
    Release(w, button, at);
}

void FormTest::WriteChannelIcons(const std::function<QColor(int channel)>& on,
                                 const std::function<QColor(int channel)>& off,
                                 const QByteArray& moreSettings) {
    const QDir root(QString::fromStdString(dir.Path()));
    ASSERT_TRUE(root.mkpath("Icons"));
    auto write = [&root](const QString& name, const QColor& color) {
        // 68 x 64 is the size MiddleOf expects, so its pixel at (34, 32) falls inside these icons.
        QImage image(68, 64, QImage::Format_RGB32);
        image.fill(color);
        ASSERT_TRUE(image.save(root.filePath("Icons/" + name), "BMP")) << name.toStdString();
    };
    // The settings text uses CRLF line ends, and moreSettings is appended to this same single
    // section.
    QByteArray text = "[Settings]\r\n";
    auto key = [&text](const QString& name, const QString& value) {
        text += (name + "=" + value + "\r\n").toUtf8();
    };
    // What a window without a settings file holds: OUT<n>, no address, "OUTPUTS <b>", mode 0,
    // time 0.
    for (int n = 0; n < kChannelSlots; ++n)
        key(QStringLiteral("outName%1").arg(n),
            n < kChannels ? QStringLiteral("OUT%1").arg(n) : "");
    for (int b = 0; b < kBoards; ++b)
        key(QStringLiteral("ID%1").arg(b), "-1");
    for (int b = 0; b < kBoards; ++b)
        key(QStringLiteral("devName%1").arg(b), QStringLiteral("OUTPUTS %1").arg(b));
    for (int n = 0; n < kChannels; ++n) {
        const QString onName = QStringLiteral("on%1.bmp").arg(n);
        const QString offName = QStringLiteral("off%1.bmp").arg(n);
        write(onName, on(n));
        write(offName, off(n));
        key(QStringLiteral("ImgOffName%1").arg(n), offName);
        key(QStringLiteral("ImgOnName%1").arg(n), onName);
        key(QStringLiteral("outMode%1").arg(n), "0");
        key(QStringLiteral("outTime%1").arg(n), "0");
    }
    text += moreSettings;
    QFile file(Environment().settingsPath);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A short write fails the test here rather than leaving a truncated settings file for the
    // window.
    ASSERT_EQ(file.write(text), text.size());
}

bool Idle(TForm1& form) {
    return PanelTestHook::Idle(form.Controller());
}

bool WaitIdle(TForm1& form, int timeoutMs) {
    return QTest::qWaitFor([&form] { return Idle(form); }, timeoutMs);
}

// Each round waits for idle, checks every channel of each board that has an address, and reads all
// boards again if one is unknown. With rounds = 3 that allows up to three reads again, and the
// last one is checked after a final wait; boards with an empty address are never required.
bool WaitUntilBoardsRead(TForm1& form, int rounds) {
    PanelController& panel = form.Controller();
    auto known = [&panel] {
        for (int b = 0; b < kBoards; ++b) {
            if (panel.BoardAt(b).addressText.isEmpty())
                continue;
            for (int k = 0; k < kChannelsPerBoard; ++k)
                if (!panel.ChannelAt(ChannelOf(b, k)).known)
                    return false;
        }
        return true;
    };
    for (int round = 0; round < rounds; ++round) {
        if (!WaitIdle(form))
            return false;
        if (known())
            return true;
        panel.ReadAllBoards();
    }
    return WaitIdle(form) && known();
}

std::optional<CommandResult>
Await(const std::function<void(const PanelController::Done& done)>& start, int timeoutMs) {
    // Shared, so a command that reports after the time-out writes into storage that is still alive
    // rather than into a finished call's local.
    auto result = std::make_shared<std::optional<CommandResult>>();
    start([result](const CommandResult& r) { *result = r; });
    if (!QTest::qWaitFor([&result] { return result->has_value(); }, timeoutMs))
        return std::nullopt;
    return *result;
}

StrayWatch::StrayWatch(PanelController& panel) : panel_(panel) {
    // Registered for this watch's whole life; the destructor removes it, so the controller must
    // outlive the watch.
    panel_.AddObserver(this);
}

StrayWatch::~StrayWatch() {
    panel_.RemoveObserver(this);
}

const QImage& ButtonUpFace(const QObject& form) {
    return Find<TImage>(form, "EmptyHalf")->Picture();
}

const QImage& ButtonDownFace(const QObject& form) {
    return Find<TImage>(form, "EmptyHalfPressed")->Picture();
}

TBitmap LoadedIcon(const TForm1& form, const QString& name) {
    const QString path = kIconPrefix + name;
    // The path as it stands is used when no icon root holds the file, and the first root that does
    // wins.
    QString file = path;
    for (const QString& root : form.Environment().iconRoots) {
        const QString candidate = QDir(root).filePath(path);
        if (QFileInfo(candidate).isFile()) {
            file = candidate;
            break;
        }
    }
    TBitmap bitmap;
    try {
        bitmap.LoadFromFile(file);
    } catch (const Exception&) {
        return TBitmap();
    }
    return bitmap;
}

QImage Shown(const QImage& face, QSize size) {
    return face.copy(QRect(QPoint(0, 0), size)).convertToFormat(QImage::Format_RGB32);
}

QImage Shown(const TBitmap* face, QSize size) {
    return Shown(face->Image(), size);
}

QImage PictureOf(const TImage* image) {
    return image->Picture()
        .copy(QRect(QPoint(0, 0), image->size()))
        .convertToFormat(QImage::Format_RGB32);
}

QRgb MiddleOf(const TImage* image) {
    const QImage& picture = image->Picture();
    // pixel(34, 32) needs a width above 34 and a height above 32; anything smaller reads as black.
    if (picture.width() <= 34 || picture.height() <= 32)
        return qRgb(0, 0, 0);
    return picture.pixel(34, 32);
}
