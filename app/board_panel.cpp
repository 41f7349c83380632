// A board panel, built at run time for each board: its address list, its four buttons with
// their captions, and per channel an output picture, its name and mode letter, and an input
// lamp with its caption. Each control carries its board's or its channel's Tag.
#include "app/unit1.h"

#include "app/form_controls.h"
#include "app/form_layout.h"

#include <QFont>

#include <functional>

namespace {

// The board buttons' captions were laid out for a narrow bitmap font; the system's
// sans-serif is wider, so they are drawn condensed to stay on their faces.
void CondenseToFace(TLabel* label) {
    QFont f = label->font();
    f.setStretch(QFont::SemiCondensed);
    label->setFont(f);
    label->FitToCaption();
}

} // namespace

void TForm1::CreateBoard(int b) {
    auto mouse = [this](auto method) -> TMouseEvent { return std::bind_front(method, this); };

    auto* box = Make<TGroupBox>(this, kBoardPanelLeft, kBoardPanelTop + kBoardPanelPitch * b,
                                kBoardPanelWidth, kBoardPanelHeight);
    BoardBox[b] = box;
    box->SetMaxCaptionWidth(kBoardCaptionWidth);
    box->SetCaption(QStringLiteral("OUTPUTS %1").arg(b));
    panel_->SetBoardCaption(b, box->Caption());
    box->Tag = b;
    // Opaque, so the templates Image7 and Image8 beneath the first panel are never seen.
    box->setAutoFillBackground(true);
    box->OnClick = std::bind_front(&TForm1::GroupBoxClick, this);

    auto* address = MakeCombo(box, TComboBoxStyle::csDropDown, 688, 40, 40, 20);
    AddressCombo[b] = address;
    QStringList addresses;
    for (int i = 0; i < 16; ++i)
        addresses.append(QString::number(i));
    address->AddItems(addresses);
    address->SetItemIndex(-1);
    address->Tag = b;

    auto button = [&](int left, int top, const TBitmap& face, TMouseEvent onDown) {
        auto* image = Make<TImage>(box, left, top, 104, 68);
        image->SetPicture(face);
        image->Tag = b;
        image->OnMouseDown = std::move(onDown);
        return image;
    };
    auto caption = [&](int left, int top, const QString& text, const TMouseEvent& onDown) {
        TLabel* label = MakeLabel(box, left, top, text);
        label->SetFontColor(ButtonCaptionColor());
        CondenseToFace(label);
        label->Tag = b;
        label->OnMouseDown = onDown;
        return label;
    };
    ReadRelaysImage[b] = button(580, 35, buttonUp_, mouse(&TForm1::Image1MouseDown));
    ReadRelaysLabel[b] = caption(582, 46, "Read Relays State", ReadRelaysImage[b]->OnMouseDown);
    ReadInputsImage[b] = button(580, 135, buttonUp_, mouse(&TForm1::EmptyHalfMouseDown));
    ReadInputsLabel[b] = caption(582, 146, "Read Inputs State", ReadInputsImage[b]->OnMouseDown);
    AllOnImage[b] = button(580, 75, buttonSmall_, mouse(&TForm1::Image7MouseDown));
    AllOnLabel[b] = caption(582, 86, "ALL ON", nullptr);
    AllOffImage[b] = button(634, 75, buttonSmall_, mouse(&TForm1::Image8MouseDown));
    AllOffLabel[b] = caption(636, 86, "ALL OFF", nullptr);
    AllOnLabel[b]->OnMouseDown = AllOnImage[b]->OnMouseDown;
    AllOffLabel[b]->OnMouseDown = AllOffImage[b]->OnMouseDown;
}

void TForm1::CreateChannel(int b, int j) {
    const int c = ChannelOf(b, j);
    TGroupBox* box = BoardBox[b];

    auto* out = Make<TImage>(box, 16 + kChannelPitch * j, 35, 68, 64);
    OutImage[c] = out;
    out->Tag = c;
    out->OnMouseDown = std::bind_front(&TForm1::ImageMouseDown, this);
    out->OnMouseUp = std::bind_front(&TForm1::ImageMouseUp, this);

    OutLabel[c] = MakeLabel(box, 24 + kChannelPitch * j, 16, QStringLiteral("OUT%1").arg(c));
    OutLabel[c]->SetMaxWidth(kChannelCaptionWidth);
    panel_->SetChannelName(c, OutLabel[c]->Caption());
    OutLabel[c]->Tag = c;
    OutLabel[c]->OnClick = std::bind_front(&TForm1::LabelClick, this);

    ModeLabel[c] = MakeLabel(box, 18 + kChannelPitch * j, 36, "M");
    ModeLabel[c]->Tag = c;

    auto* in = Make<TImage>(box, 16 + kChannelPitch * j, 135, 68, 64);
    InImage[c] = in;
    in->Tag = c;
    in->Canvas().Draw(0, 0, lampOff_);

    InLabel[c] = MakeLabel(box, 24 + kChannelPitch * j, 116, QStringLiteral("INPUT%1").arg(c));
    InLabel[c]->SetMaxWidth(kChannelCaptionWidth);
    panel_->SetInputName(c, InLabel[c]->Caption());
    InLabel[c]->Tag = c;
    InLabel[c]->OnClick = std::bind_front(&TForm1::LabelClick, this);

    // The address box lies above everything else of its panel.
    AddressCombo[b]->raise();
}
