// Keeping the window live while an exchange waits for its reply: the bus's idle hook, the busy
// cursor, work that has to wait for the line, and the icon lists filled from a kept listing.
#include "app/unit1.h"

#include "app/channel_text.h"
#include "app/icon_folders.h"
#include "vcl/application.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QGuiApplication>

#include <chrono>

namespace {

// A wait shorter than this is not worth a cursor that flickers.
constexpr qint64 kBusyCursorDelayMs = 150;
// Listing the icon folders is nothing the first paint needs: it comes once the window is up.
constexpr int kIconListingDelayMs = 500;

qint64 NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Tells the window when an exchange starts and ends.
class ExchangeHooks : public ExchangeObserver {
public:
    ExchangeHooks(std::function<void()> started, std::function<void()> ended)
        : started_(std::move(started)), ended_(std::move(ended)) {}
    void RequestSent(const Frame&) override { started_(); }
    void ExchangeEnded(const Frame&, const ReplyBuffer&, const Outcome&) override { ended_(); }

private:
    std::function<void()> started_;
    std::function<void()> ended_;
};

} // namespace

void TForm1::SetUpLiveWindow() {
    bus_.SetIdle([this] { WhileWaiting(); });
    busyWatch_ = std::make_unique<ExchangeHooks>([this] { exchangeStartMs_ = NowMs(); },
                                                 [this] { BusyCursorOff(); });
    bus_.AddObserver(busyWatch_.get());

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

    for (int b = 0; b < kBoards; ++b)
        CreatePollControls(b);
}

void TForm1::WhileWaiting() {
    // Paint, expose and the window manager's pings go through. Input waits in the queue until
    // the exchange is over, so no click starts a second one, and so do timers (pulse ends,
    // polls) and sockets; nothing that could take this exchange's reply runs.
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents |
                                    QEventLoop::ExcludeSocketNotifiers |
                                    QEventLoop::X11ExcludeTimers);
    if (!busyCursor_ && NowMs() - exchangeStartMs_ >= kBusyCursorDelayMs) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        busyCursor_ = true;
    }
}

void TForm1::BusyCursorOff() {
    if (!busyCursor_)
        return;
    busyCursor_ = false;
    QGuiApplication::restoreOverrideCursor();
}

void TForm1::WhenFree(std::function<void()> work) {
    if (!bus_.Busy()) {
        Dispatch(work);
        return;
    }
    // Timers are held while an exchange waits, so this fires once the line is free.
    QTimer::singleShot(1, Qt::PreciseTimer, this,
                       [this, work = std::move(work)] { WhenFree(work); });
}

void TForm1::ShowIconLists(int n) {
    ShowIconChoice(ComboBox3, *iconFolders_, IconName(ImgOffPath[n]));
    ShowIconChoice(ComboBox6, *iconFolders_, IconName(ImgOnPath[n]));
}
