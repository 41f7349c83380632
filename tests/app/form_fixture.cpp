#include "form_fixture.h"

#include "vcl/application.h"

#include <QDir>
#include <QTest>

namespace {

QPoint Where(QWidget* w, QPoint at) {
    return at.x() < 0 ? w->rect().center() : at;
}

} // namespace

void FormTest::SetUp() {
    previousCwd_ = QDir::currentPath();
    // Icons and the address history are relative to the current folder.
    QDir::setCurrent(QString::fromStdString(dir.Path()));
    Application().SetExceptionHandler([this](const QString& message) { shownErrors << message; });
}

void FormTest::TearDown() {
    form_.reset();
    Application().SetExceptionHandler(nullptr);
    QDir::setCurrent(previousCwd_);
}

FormEnvironment FormTest::Environment() const {
    return FormEnvironment::InFolder(QString::fromStdString(dir.Path()));
}

TForm1& FormTest::Form() {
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

QImage Shown(const TBitmap* face, QSize size) {
    return face->Image().copy(QRect(QPoint(0, 0), size)).convertToFormat(QImage::Format_RGB32);
}

QImage PictureOf(const TImage* image) {
    return image->Picture()
        .copy(QRect(QPoint(0, 0), image->size()))
        .convertToFormat(QImage::Format_RGB32);
}
