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
    // What the control's tooltip and assistive tools say about it, asked afresh each time
    // because it may tell a state that changes.
    std::function<QString()> Describe;
    // Whether a mouse button or a key holds the control down now. Held by several hands (a key
    // and the mouse) it is still one press: OnMouseDown comes as the first takes it and
    // OnMouseUp once, as the last lets go.
    bool Held() const { return mouseButtons_ != Qt::NoButton || heldKey_ != 0; }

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
    // From the key overrides of a control the keyboard can press: Space or Enter goes down
    // and up as a left mouse button would, on the control's middle. A held key's repeats
    // are taken and dropped, so a held key is one press. Returns whether the key was taken.
    bool KeyPressed(QKeyEvent* event);
    bool KeyReleased(QKeyEvent* event);
    // Focus gone while a key holds the control down: the release that key will not bring.
    void KeyHoldLost();

private:
    void KeyUp(Qt::KeyboardModifiers modifiers);

    QWidget* self_;
    bool pressedInside_ = false;
    Qt::MouseButtons mouseButtons_ = Qt::NoButton;
    int heldKey_ = 0;
    bool pressing_ = false;
    bool focusLostWhilePressing_ = false;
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
    // Makes the image a button for the keyboard: Tab reaches it (a mouse press does not
    // take the focus, so the mouse works as before), it shows a frame while it has the
    // focus, and Space or Enter press it.
    void SetKeyboardPressable();
    // Gives the tooltip and the accessible name what Describe says now.
    void RefreshDescription();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    friend class TCanvas;
    QImage picture_;
};

class TLabel : public QLabel, public TControl {
    Q_OBJECT
public:
    explicit TLabel(QWidget* parent);
    // The whole caption, however long; the label shows only its start.
    QString Caption() const { return caption_; }
    // A label sizes itself to its caption.
    void SetCaption(const QString& caption);
    // Sizes the label to its caption again, after a change of font.
    void FitToCaption();
    // At most this wide (0: as wide as the caption): a longer caption is shown cut with an
    // ellipsis, whole in the tooltip, and never runs into the control beside it.
    void SetMaxWidth(int pixels);
    void SetFontColor(const QColor& color);
    void SetFontPixelHeight(int pixels);

protected:
    bool event(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override { MousePressed(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { MouseReleased(event); }

private:
    QString caption_;
    int maxWidth_ = 0;
};

class TGroupBox : public QGroupBox, public TControl {
    Q_OBJECT
public:
    explicit TGroupBox(QWidget* parent);
    // The whole caption, however long; the frame shows only its start.
    QString Caption() const { return caption_; }
    void SetCaption(const QString& caption);
    // A caption wider than this (0: any width) is shown cut with an ellipsis, whole in the
    // tooltip.
    void SetMaxCaptionWidth(int pixels);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override { MousePressed(event); }
    void mouseReleaseEvent(QMouseEvent* event) override { MouseReleased(event); }

private:
    void ShowCaption();

    QString caption_;
    int maxCaptionWidth_ = 0;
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
    // The items in their order, as AddItem one by one would add them.
    void AddItems(const QStringList& items);
    // Empties the list; an editable box keeps the text it shows.
    void ClearItems();
    // A sorted list keeps its items in order as they are added.
    bool Sorted = false;

    void showPopup() override;

protected:
    void focusInEvent(QFocusEvent* event) override;

private:
    TComboBoxStyle style_;
    bool completerMade_ = false;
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

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<QRadioButton*> buttons_;
};

class TButton : public QPushButton, public TControl {
    Q_OBJECT
public:
    explicit TButton(QWidget* parent);
};
