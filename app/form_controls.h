// Making the window's controls at their design places: shared by the form's static controls
// and the board panels built at run time.
#pragma once

#include "vcl/controls.h"

#include <QString>

template <class Control>
inline Control* Make(QWidget* parent, int left, int top, int width, int height) {
    auto* control = new Control(parent);
    control->SetBounds(left, top, width, height);
    return control;
}

inline TLabel* MakeLabel(QWidget* parent, int left, int top, const QString& caption) {
    auto* label = new TLabel(parent);
    label->move(left, top);
    label->SetCaption(caption);
    return label;
}

inline TComboBox* MakeCombo(QWidget* parent, TComboBoxStyle style, int left, int top, int width,
                            int height) {
    auto* combo = new TComboBox(parent, style);
    combo->SetBounds(left, top, width, height);
    return combo;
}

inline QString ButtonCaptionColor() {
    return QStringLiteral("white");
}
