// The window that shows the form: the form itself when it fits the screen's available
// area, otherwise a window of that area's size in which the form scrolls, so no control
// is ever out of reach below the screen's edge.
#pragma once

#include <QRect>

#include <memory>

class QScrollArea;
class QWidget;

class FormWindow {
public:
    // For the screen the form was placed on; a scrolling window opens maximized.
    explicit FormWindow(QWidget& form);
    // For an available area given by the caller; a scrolling window covers it exactly.
    FormWindow(QWidget& form, const QRect& available);
    ~FormWindow();
    FormWindow(const FormWindow&) = delete;
    FormWindow& operator=(const FormWindow&) = delete;

    // What to show: the form, or the scrolling window around it.
    QWidget& Window();
    // The scrolling window; null when the form fits.
    QScrollArea* Scroller() const { return scroller_.get(); }

private:
    QWidget& form_;
    std::unique_ptr<QScrollArea> scroller_;
};
