// Fitting the form to the screen: it keeps its design size and scrolls inside a window
// that fits when the screen is too small for it (a high scale factor, a laptop).
#include "app/window_fit.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>

namespace {

// The window around a form too large for the screen. Closing it is closing the form,
// which may refuse; and the form belongs to whoever made it, so it is handed back.
class FormScroller : public QScrollArea {
public:
    explicit FormScroller(QWidget& form) : form_(form) {
        setWindowTitle(form.windowTitle());
        setWindowIcon(form.windowIcon());
        setFrameShape(QFrame::NoFrame);
        // The form's own controls take the focus; the frame around them is no stop for Tab.
        setFocusPolicy(Qt::NoFocus);
        setWidgetResizable(false);
        setWidget(&form);
    }
    ~FormScroller() override { takeWidget(); }
    FormScroller(const FormScroller&) = delete;
    FormScroller& operator=(const FormScroller&) = delete;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (form_.close())
            event->accept();
        else
            event->ignore();
    }

private:
    QWidget& form_;
};

QRect AvailableFor(const QWidget& form) {
    QScreen* screen = QGuiApplication::screenAt(form.geometry().center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

} // namespace

FormWindow::FormWindow(QWidget& form) : FormWindow(form, AvailableFor(form)) {
    // The whole available area of a real screen: maximized, so a window manager counts
    // its frame in too and the window keeps to the area when moved there.
    if (scroller_)
        scroller_->setWindowState(Qt::WindowMaximized);
}

FormWindow::FormWindow(QWidget& form, const QRect& available) : form_(form) {
    // The form's size as it is now, so anything it grows by is counted too.
    const QSize need = form.size();
    if (available.isEmpty() ||
        (need.width() <= available.width() && need.height() <= available.height()))
        return;
    scroller_ = std::make_unique<FormScroller>(form);
    scroller_->setGeometry(available);
}

FormWindow::~FormWindow() = default;

QWidget& FormWindow::Window() {
    if (scroller_)
        return *scroller_;
    return form_;
}
