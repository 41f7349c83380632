#include "vcl/controls.h"

#include "vcl/application.h"

#include <QAbstractItemView>
#include <QMouseEvent>
#include <QPainter>
#include <QRadioButton>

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

} // namespace

void TControl::SetBounds(int left, int top, int width, int height) {
    self_->setGeometry(left, top, width, height);
}

void TControl::MousePressed(QMouseEvent* event) {
    event->accept();
    pressedInside_ = event->button() == Qt::LeftButton;
    if (OnMouseDown) {
        const QPoint pos = event->position().toPoint();
        Dispatch([&] { OnMouseDown(this, ButtonOf(event), event->modifiers(), pos.x(), pos.y()); });
    }
}

void TControl::MouseReleased(QMouseEvent* event) {
    event->accept();
    const QPoint pos = event->position().toPoint();
    if (OnMouseUp)
        Dispatch([&] { OnMouseUp(this, ButtonOf(event), event->modifiers(), pos.x(), pos.y()); });
    // A click is a left press and release on the same control.
    const bool click = pressedInside_ && event->button() == Qt::LeftButton &&
                       self_->rect().contains(pos);
    pressedInside_ = false;
    if (click)
        Clicked();
}

void TControl::Clicked() {
    if (OnClick)
        Dispatch([&] { OnClick(this); });
}

void TCanvas::Draw(int x, int y, const TBitmap& bitmap) {
    QImage& picture = image_.picture_;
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

void TImage::SetPicture(const TBitmap& bitmap) {
    picture_ = bitmap.Image();
    update();
}

void TImage::paintEvent(QPaintEvent*) {
    if (picture_.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(0, 0, picture_);
}

TLabel::TLabel(QWidget* parent) : QLabel(parent), TControl(this) {}

void TLabel::SetCaption(const QString& caption) {
    setText(caption);
    adjustSize();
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
    adjustSize();
}

TGroupBox::TGroupBox(QWidget* parent) : QGroupBox(parent), TControl(this) {}

TPanel::TPanel(QWidget* parent) : QFrame(parent), TControl(this) {
    setFrameStyle(QFrame::Panel | QFrame::Raised);
}

TComboBox::TComboBox(QWidget* parent, TComboBoxStyle style)
    : QComboBox(parent), TControl(this), style_(style) {
    setEditable(style == TComboBoxStyle::csDropDown);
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
