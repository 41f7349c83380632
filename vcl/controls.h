// The controls of the window: thin Qt widgets with an integer Tag, absolute geometry
// (Left, Top, Width, Height) and events bound to handler functions. A handler's Sender
// is the control that raised the event; whatever it throws goes to the exception box.
#pragma once

#include "vcl/bitmap.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include <functional>
#include <vector>

class TControl;
class QRadioButton;
enum class TMouseButton { mbLeft, mbRight, mbMiddle };
using TShiftState = Qt::KeyboardModifiers;
using TNotifyEvent = std::function<void(TControl* Sender)>;
using TMouseEvent =
    std::function<void(TControl* Sender, TMouseButton Button, TShiftState Shift, int X, int Y)>;

class TControl {
public:
    explicit TControl(QWidget* self) : self_(self) {}
    virtual ~TControl() = default;
    TControl(const TControl&) = delete;
    TControl& operator=(const TControl&) = delete;

    int Tag = 0;
    TNotifyEvent OnClick;
    TMouseEvent OnMouseDown;
    TMouseEvent OnMouseUp;

    QWidget* Widget() const { return self_; }
    int Left() const { return self_->x(); }
    int Top() const { return self_->y(); }
    int Width() const { return self_->width(); }
    int Height() const { return self_->height(); }
    void SetLeft(int left) { self_->move(left, Top()); }
    void SetTop(int top) { self_->move(Left(), top); }
    void SetWidth(int width) { self_->resize(width, Height()); }
    void SetHeight(int height) { self_->resize(Width(), height); }
    void SetBounds(int left, int top, int width, int height);
    bool Visible() const { return !self_->isHidden(); }
    void SetVisible(bool visible) { self_->setVisible(visible); }
    bool Enabled() const { return self_->isEnabled(); }
    void SetEnabled(bool enabled) { self_->setEnabled(enabled); }

protected:
    // Called from the widgets' mouse overrides. The event is always taken, so a press on
    // a control never reaches the panel beneath it.
    void MousePressed(QMouseEvent* event);
    void MouseReleased(QMouseEvent* event);
    void Clicked();

private:
    QWidget* self_;
    bool pressedInside_ = false;
};

class TImage;

// Draws bitmaps on an image's picture by the window's rule: at the given place, at the
// bitmap's own size, clipped, over what is there; a picture is first made white.
class TCanvas {
public:
    explicit TCanvas(TImage& image) : image_(image) {}
    void Draw(int x, int y, const TBitmap& bitmap);

private:
    TImage& image_;
};

class TImage : public QWidget, public TControl {
    Q_OBJECT
public:
    explicit TImage(QWidget* parent);
    // Takes a copy of the bitmap as the picture, shown at its own size at the top left.
    void SetPicture(const TBitmap& bitmap);
    bool HasPicture() const { return !picture_.isNull(); }
    // The picture as shown, for checks; a null image when there is none.
    const QImage& Picture() const { return picture_; }
    TCanvas Canvas() { return TCanvas(*this); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override { MousePressed(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { MouseReleased(event); }

private:
    friend class TCanvas;
    QImage picture_;
};

class TLabel : public QLabel, public TControl {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent);
    QString Caption() const { return text(); }
    // A label sizes itself to its caption.
    void SetCaption(const QString& caption);
    void SetFontColor(const QColor& color);
    void SetFontPixelHeight(int pixels);

protected:
    void mousePressEvent(QMouseEvent* event) override { MousePressed(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { MouseReleased(event); }
};

class TGroupBox : public QGroupBox, public TControl {
    Q_OBJECT
public:
    explicit TGroupBox(QWidget* parent);
    QString Caption() const { return title(); }
    void SetCaption(const QString& caption) { setTitle(caption); }

protected:
    void mousePressEvent(QMouseEvent* event) override { MousePressed(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { MouseReleased(event); }
};

class TPanel : public QFrame, public TControl {
    Q_OBJECT
public:
    explicit TPanel(QWidget* parent);
};

enum class TComboBoxStyle { csDropDown, csDropDownList };

class TComboBox : public QComboBox, public TControl {
    Q_OBJECT
public:
    TComboBox(QWidget* parent, TComboBoxStyle style);
    TNotifyEvent OnChange;
    TNotifyEvent OnDropDown;

    QString Text() const { return currentText(); }
    void SetText(const QString& text);
    // The selected item, -1 when none is selected or the shown text is not that item's.
    int ItemIndex() const;
    void SetItemIndex(int index);
    int ItemCount() const { return count(); }
    QString Item(int index) const { return itemText(index); }
    void AddItem(const QString& item);
    // Empties the list; an editable box keeps the text it shows.
    void ClearItems();
    // A sorted list keeps its items in order as they are added.
    bool Sorted = false;

    void showPopup() override;

private:
    TComboBoxStyle style_;
};

class TEdit : public QLineEdit, public TControl {
    Q_OBJECT
public:
    explicit TEdit(QWidget* parent);
    QString Text() const { return text(); }
    void SetText(const QString& value) { setText(value); }
};

class TCheckBox : public QCheckBox, public TControl {
    Q_OBJECT
public:
    explicit TCheckBox(QWidget* parent);
    bool Checked() const { return isChecked(); }
    // Fires OnClick when the state changes, from code as from the mouse.
    void SetChecked(bool checked) { setChecked(checked); }
};

class TRadioGroup : public QGroupBox, public TControl {
    Q_OBJECT
public:
    TRadioGroup(QWidget* parent, const QStringList& items);
    int ItemIndex() const;
    // A value below -1 shows no item, one past the last item shows the last.
    void SetItemIndex(int index);

private:
    std::vector<QRadioButton*> buttons_;
};

class TButton : public QPushButton, public TControl {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent);
};
