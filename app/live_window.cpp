// The window's idle work: the icon lists filled from a kept listing of the icon folders, and
// the connection fields handed to the panel as the operator edits them.
#include "app/unit1.h"

#include "app/icon_folders.h"

namespace {

// Listing the icon folders is nothing the first paint needs: it comes once the window is up.
constexpr int kIconListingDelayMs = 500;

} // namespace

void TForm1::SetUpLiveWindow() {
    iconFolders_ = std::make_unique<IconFolders>(environment_.iconRoots, kIconPrefix);
    // A folder that changes while a channel is shown: its lists offer the new listing, keeping
    // what the operator has chosen in them.
    connect(iconFolders_.get(), &IconFolders::Changed, this, [this] {
        if (SelectedItem < 0 || SelectedItem >= kChannels)
            return;
        ShowIconChoice(ComboBox3, *iconFolders_, ComboBox3->Text());
        ShowIconChoice(ComboBox6, *iconFolders_, ComboBox6->Text());
    });
    // The listing and the first filling of the lists, done before anyone presses a channel.
    QTimer::singleShot(kIconListingDelayMs, this, [this] {
        iconFolders_->Prepare();
        ShowIconChoice(ComboBox3, *iconFolders_, ComboBox3->Text());
        ShowIconChoice(ComboBox6, *iconFolders_, ComboBox6->Text());
    });

    // What the operator types into the connection panel and the address boxes is the panel's
    // at once, whether it is saved at close or used by the next connect.
    for (QComboBox* field :
         {static_cast<QComboBox*>(ComboBoxPort), static_cast<QComboBox*>(ComboBoxSpeed),
          static_cast<QComboBox*>(ComboBoxFormat), static_cast<QComboBox*>(HostIP),
          static_cast<QComboBox*>(ComboBox1), static_cast<QComboBox*>(ComboBoxProtocol)})
        connect(field, &QComboBox::currentTextChanged, this, [this] { TakeLinkSettings(); });
    connect(EditPort, &QLineEdit::textChanged, this, [this] { TakeLinkSettings(); });
    for (int b = 0; b < kBoards; ++b)
        connect(AddressCombo[b], &QComboBox::currentTextChanged, this,
                [this, b](const QString& text) { panel_->SetBoardAddressText(b, text); });
}

void TForm1::ShowIconLists(int n) {
    ShowIconChoice(ComboBox3, *iconFolders_, panel_->ChannelAt(n).offIcon);
    ShowIconChoice(ComboBox6, *iconFolders_, panel_->ChannelAt(n).onIcon);
}
