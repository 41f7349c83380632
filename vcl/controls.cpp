#include "vcl/controls.h"

#include "vcl/application.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>
#include <QStyleOptionGroupBox>
#include <QStylePainter>

#include <algorithm>

namespace {

TMouseButton ButtonOf(const QMouseEvent* event) {
    switch (event->button()) {
    case Qt::RightButton:
        return TMouseButton::mbRight;
    case Qt::MiddleButton:
        return TMouseButton::mbMiddle;
    default:
        return TMouseButton::mbLeft;
    }
}

bool IsPressKey(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
}

// The focus frame: wide enough to see on any icon, in the colour the platform marks
// the current item with.
constexpr int kFocusFrameWidth = 2;

} // namespace

void TControl::SetBounds(int left, int top, int width, int height) {
    self_->setGeometry(left, top, width, height);
}

void TControl::MousePressed(QMouseEvent* event) {
    event->accept();
    // A button whose release went elsewhere (a box that opened meanwhile) holds nothing now;
    // nor does this one, pressed again without its release.
    mouseButtons_ &= event->buttons() & ~Qt::MouseButtons(event->button());
    const bool wasHeld = Held();
    mouseButtons_ |= event->button();
    if (event->button() == Qt::LeftButton)
        pressedInside_ = true;
    // Another hand holds the control already: this one adds nothing.
    if (wasHeld)
        return;
    if (OnMouseDown) {
        const QPoint pos = event->position().toPoint();
        Dispatch([&] { OnMouseDown(this, ButtonOf(event), event->modifiers(), pos.x(), pos.y()); });
    }
}

void TControl::MouseReleased(QMouseEvent* event) {
    event->accept();
    const QPoint pos = event->position().toPoint();
    mouseButtons_ &= ~Qt::MouseButtons(event->button());
    // Let go only by the last hand that holds it.
    if (Held())
        return;
    if (OnMouseUp)
        Dispatch([&] { OnMouseUp(this, ButtonOf(event), event->modifiers(), pos.x(), pos.y()); });
    // A click is a left press and release on the same control.
    const bool click =
        pressedInside_ && event->button() == Qt::LeftButton && self_->rect().contains(pos);
    pressedInside_ = false;
    if (click)
        Clicked();
}

void TControl::Clicked() {
    if (OnClick)
        Dispatch([&] { OnClick(this); });
}

bool TControl::KeyPressed(QKeyEvent* event) {
    if (!IsPressKey(event->key()))
        return false;
    event->accept();
    // A second key while one holds the control adds nothing, as a second mouse button
    // would not: the release of the first ends the press.
    if (event->isAutoRepeat() || heldKey_ != 0)
        return true;
    const bool wasHeld = Held();
    heldKey_ = event->key();
    // The mouse holds the control already: the key adds nothing until it is the last hand.
    if (wasHeld)
        return true;
    pressing_ = true;
    focusLostWhilePressing_ = false;
    if (OnMouseDown) {
        const QPoint middle = self_->rect().center();
        Dispatch([&] {
            OnMouseDown(this, TMouseButton::mbLeft, event->modifiers(), middle.x(), middle.y());
        });
    }
    pressing_ = false;
    // The press handed the focus away (the exception box): the box takes the key's release,
    // as it takes the mouse's, and the control is not held.
    if (focusLostWhilePressing_)
        heldKey_ = 0;
    return true;
}

bool TControl::KeyReleased(QKeyEvent* event) {
    if (!IsPressKey(event->key()))
        return false;
    event->accept();
    if (event->isAutoRepeat() || event->key() != heldKey_)
        return true;
    KeyUp(event->modifiers());
    return true;
}

void TControl::KeyHoldLost() {
    if (pressing_) {
        focusLostWhilePressing_ = true;
        return;
    }
    // Tab or a click elsewhere while the key is down: the release would reach another
    // control, and a relay held on by this one must not stay on.
    if (heldKey_ != 0)
        KeyUp(Qt::NoModifier);
}

void TControl::KeyUp(Qt::KeyboardModifiers modifiers) {
    heldKey_ = 0;
    if (Held())
        return;
    pressedInside_ = false;
    const QPoint middle = self_->rect().center();
    if (OnMouseUp)
        Dispatch([&] { OnMouseUp(this, TMouseButton::mbLeft, modifiers, middle.x(), middle.y()); });
    Clicked();
}

void TCanvas::Draw(int x, int y, const TBitmap& bitmap) {
    QImage& picture = image_.picture_;
    const QImage& drawn = bitmap.Image();
    if (x == 0 && y == 0 && drawn.size() == image_.size() &&
        drawn.format() == QImage::Format_RGB32) {
        // An opaque picture that covers the whole image is the image: it shares the bitmap's
        // pixels (copied only if something is drawn over them later) instead of painting a
        // copy. The window has thirty-two such lamps and icons.
        picture = drawn;
        image_.update();
        return;
    }
    if (picture.isNull()) {
        picture = QImage(image_.size(), QImage::Format_RGB32);
        picture.fill(Qt::white);
    }
    if (!bitmap.Empty()) {
        QPainter painter(&picture);
        painter.drawImage(x, y, bitmap.Image());
    }
    image_.update();
}

TImage::TImage(QWidget* parent) : QWidget(parent), TControl(this) {}

void TImage::SetKeyboardPressable() {
    setFocusPolicy(Qt::TabFocus);
    RefreshDescription();
}

void TImage::RefreshDescription() {
    if (!Describe)
        return;
    const QString text = Describe();
    if (toolTip() != text)
        setToolTip(text);
    if (accessibleName() != text)
        setAccessibleName(text);
}

void TImage::SetPicture(const TBitmap& bitmap) {
    picture_ = bitmap.Image();
    update();
}

bool TImage::event(QEvent* event) {
    if (event->type() == QEvent::ToolTip)
        RefreshDescription();
    return QWidget::event(event);
}

void TImage::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!picture_.isNull())
        painter.drawImage(0, 0, picture_);
    if (!hasFocus())
        return;
    // Around what is seen of the picture: a board button's image is larger than its face,
    // and a frame around the whole image would run over the buttons beside it.
    QRect seen = rect();
    if (!picture_.isNull())
        seen &= QRect(QPoint(0, 0), picture_.size());
    QPen pen(palette().color(QPalette::Highlight), kFocusFrameWidth);
    pen.setJoinStyle(Qt::MiterJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const int inset = kFocusFrameWidth / 2;
    painter.drawRect(seen.adjusted(inset, inset, -inset, -inset));
}

void TImage::mousePressEvent(QMouseEvent* event) {
    MousePressed(event);
    RefreshDescription();
}

void TImage::mouseReleaseEvent(QMouseEvent* event) {
    MouseReleased(event);
    RefreshDescription();
}

void TImage::keyPressEvent(QKeyEvent* event) {
    if (!KeyPressed(event))
        QWidget::keyPressEvent(event);
    RefreshDescription();
}

void TImage::keyReleaseEvent(QKeyEvent* event) {
    if (!KeyReleased(event))
        QWidget::keyReleaseEvent(event);
    RefreshDescription();
}

void TImage::focusInEvent(QFocusEvent* event) {
    // Assistive tools read the name as the focus arrives: it must be the current one.
    RefreshDescription();
    QWidget::focusInEvent(event);
}

void TImage::focusOutEvent(QFocusEvent* event) {
    KeyHoldLost();
    QWidget::focusOutEvent(event);
}

TLabel::TLabel(QWidget* parent) : QLabel(parent), TControl(this) {
    // Names come from the settings file and the operator: "<spare>" is a name to show as it
    // stands, not markup (which would show nothing, or an image from a file).
    setTextFormat(Qt::PlainText);
}

bool TLabel::event(QEvent* event) {
    // A caption over a picture button tells what its button does.
    if (event->type() == QEvent::ToolTip && Describe)
        setToolTip(Describe());
    return QLabel::event(event);
}

namespace {

// A caption from a hand-edited file may be a megabyte long: laying out all of it would stall
// the window for seconds, and no screen shows more than this.
constexpr qsizetype kMaxShownCaption = 256;

QString ShownPart(const QString& caption) {
    if (caption.size() <= kMaxShownCaption)
        return caption;
    return caption.left(kMaxShownCaption) + QChar(0x2026);
}

} // namespace

void TLabel::SetCaption(const QString& caption) {
    caption_ = caption;
    setText(ShownPart(caption));
    FitToCaption();
}

void TLabel::FitToCaption() {
    if (maxWidth_ > 0) {
        // Cut to its place in the font it has now; the whole caption is a hover away.
        const QString shown = ShownPart(caption_);
        const QString elided = fontMetrics().elidedText(shown, Qt::ElideRight, maxWidth_);
        setText(elided);
        setToolTip(elided == caption_ ? QString() : caption_);
    }
    // The size QLabel's own hint gives a plain label without margin, indent or frame, measured
    // once: the hint lays the text out three times, and the window has a hundred labels.
    const int flags = alignment() & ~(Qt::AlignVCenter | Qt::AlignHCenter);
    QSize size = fontMetrics().boundingRect(QRect(0, 0, 2000, 2000), flags, text()).size();
    if (maxWidth_ > 0)
        size.setWidth(std::min(size.width(), maxWidth_));
    resize(size);
}

void TLabel::SetMaxWidth(int pixels) {
    maxWidth_ = std::max(0, pixels);
    setText(ShownPart(caption_));
    FitToCaption();
}

void TGroupBox::SetCaption(const QString& caption) {
    caption_ = caption;
    ShowCaption();
}

void TGroupBox::SetMaxCaptionWidth(int pixels) {
    maxCaptionWidth_ = std::max(0, pixels);
    ShowCaption();
}

void TGroupBox::ShowCaption() {
    QString shown = ShownPart(caption_);
    if (maxCaptionWidth_ > 0) {
        shown = fontMetrics().elidedText(shown, Qt::ElideRight, maxCaptionWidth_);
        setToolTip(shown == caption_ ? QString() : caption_);
    }
    setTitle(shown);
}

void TLabel::SetFontColor(const QColor& color) {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, color);
    setPalette(p);
}

void TLabel::SetFontPixelHeight(int pixels) {
    QFont f = font();
    f.setPixelSize(pixels);
    setFont(f);
    FitToCaption();
}

namespace {

// Paints a titled group box under Fusion, as Fusion would; false for any other, which its
// style paints.
bool PaintTitledFrame(QGroupBox& box, QStyleOptionGroupBox option) {
    // Fusion draws a titled frame from a picture it loads at its first paint, and the first
    // picture loaded through Qt's image reader costs milliseconds (the reader looks up its
    // plugins) just before the window shows. The same frame is drawn here from its colours: a
    // faint grey line with softened corners over a faint shade, in the place Fusion gives it.
    QStyle* style = box.style();
    if (style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0 ||
        option.text.isEmpty() || box.isCheckable() || box.isFlat())
        return false;
    QStylePainter painter(&box);
    QRect frame =
        style->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxFrame, &box);
    constexpr int kTitleGap = 3;
    frame.setTop(frame.top() +
                 std::max(style->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, &option, &box),
                          option.fontMetrics.height()) +
                 kTitleGap);
    // Fusion's picture, stretched: a clear pixel above and left, the line, a darker ring inside
    // it, the shade, and softened corners.
    const int left = frame.left() + 1;
    const int top = frame.top() + 1;
    const int right = frame.right();
    const int bottom = frame.bottom();
    const QColor line(0x75, 0x75, 0x75, 0x32);
    const QColor ring(0, 0, 0, 7);
    if (right - left >= 4 && bottom - top >= 4) {
        painter.fillRect(QRect(QPoint(left + 1, top), QPoint(right - 1, top)), line);
        painter.fillRect(QRect(QPoint(left + 1, bottom), QPoint(right - 1, bottom)), line);
        painter.fillRect(QRect(QPoint(left, top + 1), QPoint(left, bottom - 1)), line);
        painter.fillRect(QRect(QPoint(right, top + 1), QPoint(right, bottom - 1)), line);
        painter.fillRect(QRect(QPoint(left + 2, top + 1), QPoint(right - 2, top + 1)), ring);
        painter.fillRect(QRect(QPoint(left + 2, bottom - 1), QPoint(right - 2, bottom - 1)), ring);
        painter.fillRect(QRect(QPoint(left + 1, top + 2), QPoint(left + 1, bottom - 2)), ring);
        painter.fillRect(QRect(QPoint(right - 1, top + 2), QPoint(right - 1, bottom - 2)), ring);
        painter.fillRect(QRect(QPoint(left + 2, top + 2), QPoint(right - 2, bottom - 2)),
                         QColor(0, 0, 0, 3));
        const QColor corner(0x5a, 0x5a, 0x5a, 0x1f);
        for (const QPoint p : {QPoint(left + 1, top + 1), QPoint(right - 1, top + 1),
                               QPoint(left + 1, bottom - 1), QPoint(right - 1, bottom - 1)})
            painter.fillRect(QRect(p, QSize(1, 1)), corner);
    }
    option.subControls &= ~QStyle::SC_GroupBoxFrame;
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
    return true;
}

} // namespace

TGroupBox::TGroupBox(QWidget* parent) : QGroupBox(parent), TControl(this) {}

void TGroupBox::paintEvent(QPaintEvent* event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    if (!PaintTitledFrame(*this, option))
        QGroupBox::paintEvent(event);
}

TPanel::TPanel(QWidget* parent) : QFrame(parent), TControl(this) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
}

TComboBox::TComboBox(QWidget* parent, TComboBoxStyle style)
    : QComboBox(parent), TControl(this), style_(style) {
    // A line edit of its own makes the box editable without setEditable, which would also
    // build the drop-down list's window now; it is built when the list first drops down.
    if (style == TComboBoxStyle::csDropDown) {
        auto* edit = new QLineEdit(this);
        // Typing completes from the list. Qt would give the box that completer now; it is made
        // when the box first takes the focus, as nothing is typed before, and this empty one
        // keeps Qt from making its own.
        edit->setCompleter(new QCompleter(edit));
        setLineEdit(edit);
    }
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(16);
    if (lineEdit()) {
        connect(lineEdit(), &QLineEdit::textEdited, this, [this] {
            if (OnChange)
                Dispatch([this] { OnChange(this); });
        });
    }
    connect(this, qOverload<int>(&QComboBox::activated), this, [this] {
        if (OnChange)
            Dispatch([this] { OnChange(this); });
    });
}

void TComboBox::focusInEvent(QFocusEvent* event) {
    if (QLineEdit* edit = lineEdit(); edit && !completerMade_) {
        completerMade_ = true;
        // The one Qt makes for an editable box; the line edit deletes the empty one.
        auto* completer = new QCompleter(model(), edit);
        completer->setCaseSensitivity(Qt::CaseInsensitive);
        completer->setCompletionMode(QCompleter::InlineCompletion);
        completer->setCompletionColumn(modelColumn());
        setCompleter(completer);
    }
    QComboBox::focusInEvent(event);
}

void TComboBox::SetText(const QString& text) {
    if (isEditable()) {
        setEditText(text);
        return;
    }
    setCurrentIndex(findText(text));
}

int TComboBox::ItemIndex() const {
    const int index = currentIndex();
    if (index < 0)
        return -1;
    return itemText(index) == currentText() ? index : -1;
}

void TComboBox::SetItemIndex(int index) {
    if (index < 0 || index >= count()) {
        setCurrentIndex(-1);
        if (isEditable())
            setEditText(QString());
        return;
    }
    setCurrentIndex(index);
}

void TComboBox::AddItem(const QString& item) {
    const QString shown = currentText();
    const bool keepText = isEditable();
    if (Sorted) {
        int at = 0;
        while (at < count() && QString::compare(itemText(at), item, Qt::CaseInsensitive) <= 0)
            ++at;
        insertItem(at, item);
    } else {
        addItem(item);
    }
    // Adding to an empty list must not select the new item.
    if (count() == 1)
        setCurrentIndex(-1);
    if (keepText)
        setEditText(shown);
}

void TComboBox::AddItems(const QStringList& items) {
    if (Sorted) {
        for (const QString& item : items)
            AddItem(item);
        return;
    }
    // One insertion, not one per item: the address and id lists have dozens.
    const QString shown = currentText();
    const bool wasEmpty = count() == 0;
    insertItems(count(), items);
    if (wasEmpty)
        setCurrentIndex(-1);
    if (isEditable())
        setEditText(shown);
}

void TComboBox::ClearItems() {
    const QString shown = currentText();
    clear();
    if (isEditable())
        setEditText(shown);
}

void TComboBox::showPopup() {
    if (OnDropDown)
        Dispatch([this] { OnDropDown(this); });
    QComboBox::showPopup();
}

TEdit::TEdit(QWidget* parent) : QLineEdit(parent), TControl(this) {}

TCheckBox::TCheckBox(QWidget* parent) : QCheckBox(parent), TControl(this) {
    connect(this, &QCheckBox::toggled, this, [this] { Clicked(); });
}

TRadioGroup::TRadioGroup(QWidget* parent, const QStringList& items)
    : QGroupBox(parent), TControl(this) {
    int top = 16;
    for (const QString& item : items) {
        auto* button = new QRadioButton(item, this);
        button->setGeometry(8, top, 130, 18);
        top += 20;
        buttons_.push_back(button);
    }
}

void TRadioGroup::paintEvent(QPaintEvent* event) {
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    if (!PaintTitledFrame(*this, option))
        QGroupBox::paintEvent(event);
}

int TRadioGroup::ItemIndex() const {
    for (std::size_t i = 0; i < buttons_.size(); ++i)
        if (buttons_[i]->isChecked())
            return static_cast<int>(i);
    return -1;
}

void TRadioGroup::SetItemIndex(int index) {
    const int last = static_cast<int>(buttons_.size()) - 1;
    if (index > last)
        index = last;
    if (index < 0) {
        // Auto-exclusive buttons cannot all be cleared one by one.
        for (QRadioButton* b : buttons_) {
            b->setAutoExclusive(false);
            b->setChecked(false);
            b->setAutoExclusive(true);
        }
        return;
    }
    buttons_[static_cast<std::size_t>(index)]->setChecked(true);
}

TButton::TButton(QWidget* parent) : QPushButton(parent), TControl(this) {
    connect(this, &QPushButton::clicked, this, [this] { Clicked(); });
}
