// A window of the program for one test: its settings, history and ports folder in a
// temporary folder, the exception box recorded instead of shown, and real mouse input. The
// window's controls are found by their design names; its data is its controller's.
#pragma once

#include "app/unit1.h"
#include "support/temp_dir.h"

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QStringList>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

// Raised by Find for a control the window does not have: the test ends there, as failed.
class MissingControl : public std::runtime_error {
public:
    explicit MissingControl(const QString& name)
        : std::runtime_error("no control named " + name.toStdString()) {}
};

// The control of the window named `name` ("Image4", "OutImage3"), or nothing.
template <class T = QWidget> T* FindIfAny(const QObject& form, const QString& name) {
    return form.findChild<T*>(name);
}

// The control of the window named `name`; a failed check (and the end of the test) when the
// window has no such control of that kind.
template <class T = QWidget> T* Find(const QObject& form, const QString& name) {
    T* found = FindIfAny<T>(form, name);
    if (!found) {
        ADD_FAILURE() << "the window has no " << T::staticMetaObject.className() << " named "
                      << name.toStdString();
        throw MissingControl(name);
    }
    return found;
}

// A control of a numbered array: Find<TImage>(form, "OutImage", 3) is "OutImage3".
template <class T = QWidget> T* Find(const QObject& form, const QString& name, int index) {
    return Find<T>(form, name + QString::number(index));
}

template <class T = QWidget> T* FindIfAny(const QObject& form, const QString& name, int index) {
    return FindIfAny<T>(form, name + QString::number(index));
}

class FormTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds the window; a test may write a settings file first.
    TForm1& Form();
    FormEnvironment Environment() const;

    // Real mouse input on a control, at a point in its own coordinates (default: its middle).
    static void Press(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {-1, -1});
    static void Release(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {-1, -1});
    static void Click(QWidget* w, Qt::MouseButton button = Qt::LeftButton, QPoint at = {-1, -1});

    // Writes Icons/on<c>.bmp and Icons/off<c>.bmp in the colours given for each channel, and a
    // settings file that gives every channel those icons and leaves everything else as a window
    // without a settings file has it, with `moreSettings` ("key=value\r\n" lines) added to its
    // section. Call before Form().
    void WriteChannelIcons(const std::function<QColor(int channel)>& on,
                           const std::function<QColor(int channel)>& off,
                           const QByteArray& moreSettings = {});

    // What the exception box would have shown, in order.
    QStringList shownErrors;
    TempDir dir;

private:
    std::unique_ptr<TForm1> form_;
    QString previousCwd_;
};

// The window's controller: nothing on the line, and nothing waiting for it.
bool Idle(TForm1& form);
// Waits (running the event loop) until the controller is idle; false when it did not come to
// rest in time.
[[nodiscard]] bool WaitIdle(TForm1& form, int timeoutMs = 10000);

// Waits until the line is idle and every relay of the boards with an address is known from a
// sound read, reading the boards again when a read found no reply (a machine too busy for a
// board's reply window); false when that did not come about.
[[nodiscard]] bool WaitUntilBoardsRead(TForm1& form, int rounds = 3);

// Starts a command that reports to `done`, and waits (running the event loop) for its outcome;
// nothing when none came in time.
std::optional<CommandResult>
Await(const std::function<void(const PanelController::Done& done)>& start, int timeoutMs = 10000);

// Counts the bytes the line's queue found waiting between exchanges and dropped, as long as it
// lives.
class StrayWatch : public ExchangeObserver {
public:
    explicit StrayWatch(PanelController& panel);
    ~StrayWatch() override;
    StrayWatch(const StrayWatch&) = delete;
    StrayWatch& operator=(const StrayWatch&) = delete;

    void RequestSent(const Frame&) override {}
    void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome&) override {}
    void StrayBytes(const std::uint8_t*, int count) override { bytes += count; }

    int bytes = 0;

private:
    PanelController& panel_;
};

// The released and the pressed face of the window's picture buttons: the pictures of
// "EmptyHalf" and "EmptyHalfPressed".
const QImage& ButtonUpFace(const QObject& form);
const QImage& ButtonDownFace(const QObject& form);

// The icon "Icons/<name>" as the window looks it up: below its icon folders in order, else as
// the path stands. An empty bitmap when it does not load.
TBitmap LoadedIcon(const TForm1& form, const QString& name);

// What an image shows of a face: the top of it, cut at the image's edge.
QImage Shown(const QImage& face, QSize size);
QImage Shown(const TBitmap* face, QSize size);
// What a picture control shows: its picture within the control's bounds.
QImage PictureOf(const TImage* image);
// The colour at the middle of an output's picture (68 x 64); black when it has no picture.
QRgb MiddleOf(const TImage* image);
