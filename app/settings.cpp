// The settings file and the address history: channel names, icons, modes and times, board
// addresses and captions read at start and written back when the window closes.
#include "app/unit1.h"

#include "app/channel_text.h"

#include "vcl/application.h"
#include "vcl/exceptions.h"
#include "vcl/inifile.h"
#include "vcl/sysutils.h"
#include "vcl/textfile.h"

#include <QDir>
#include <QFileInfo>

#include <functional>

namespace {

const QString kSection = QStringLiteral("Settings");
// What a key that is not in the file reads as.
const QString kMissing = QStringLiteral("0");

QString Key(const char* prefix, int index) {
    return QLatin1String(prefix) + QString::number(index);
}

// Every setting is read on its own: one bad value or one missing icon must not keep the
// settings after it at their start values, or the next close would write those start values
// over what the file held.
void OnItsOwn(const std::function<void()>& step) {
    try {
        step();
    } catch (const Exception&) {
        // The setting keeps its start value; the load stays silent, as it always was.
    }
}

} // namespace

void TForm1::LoadIcon(TBitmap& bitmap, const QString& path) const {
    if (!QDir::isAbsolutePath(path)) {
        for (const QString& root : environment_.iconRoots) {
            const QString candidate = QDir(root).filePath(path);
            if (QFileInfo(candidate).isFile()) {
                bitmap.LoadFromFile(candidate);
                return;
            }
        }
    }
    // Found nowhere: load the path as it stands, so the error names the icon as the settings
    // give it.
    bitmap.LoadFromFile(path);
}

void TForm1::LoadSettings() {
    if (!QFileInfo::exists(environment_.settingsPath))
        return;
    const TIniFile ini(environment_.settingsPath);
    auto read = [&ini](const char* prefix, int index) {
        return ini.ReadString(kSection, Key(prefix, index), kMissing);
    };

    for (int n = 0; n < kChannelSlots; ++n) {
        const QString name = read("outName", n);
        if (OutLabel[n])
            OutLabel[n]->SetCaption(name);
    }

    for (int n = 0; n < kChannels; ++n) {
        ImgOffPath[n] = kIconPrefix + read("ImgOffName", n);
        OnItsOwn([&] {
            // A failed load leaves the bitmap empty and the picture as it was.
            OffBitmap[n] = TBitmap();
            LoadIcon(OffBitmap[n], ImgOffPath[n]);
            OutImage[n]->Canvas().Draw(0, 0, OffBitmap[n]);
        });
        ImgOnPath[n] = kIconPrefix + read("ImgOnName", n);
        OnItsOwn([&] {
            OnBitmap[n] = TBitmap();
            LoadIcon(OnBitmap[n], ImgOnPath[n]);
        });
    }

    for (int n = 0; n < kChannels; ++n) {
        int mode = 0;
        if (!TryStrToInt(read("outMode", n), mode))
            continue;
        OutMode[n] = mode;
        // A mode without a letter leaves the letter as it was.
        const QString letter = ModeLetter(mode);
        if (!letter.isEmpty())
            ModeLabel[n]->SetCaption(letter);
    }

    for (int n = 0; n < kChannels; ++n) {
        int time = 0;
        if (TryStrToInt(read("outTime", n), time))
            OutTime[n] = time;
    }

    for (int b = 0; b < kBoards; ++b) {
        int id = 0;
        // An index outside the list selects nothing.
        if (TryStrToInt(read("ID", b), id))
            AddressCombo[b]->SetItemIndex(id);
    }

    for (int b = 0; b < kBoards; ++b)
        BoardBox[b]->SetCaption(read("devName", b));

    LoadPollSettings(ini.ReadString(kSection, QStringLiteral("pollPeriod"), QString()));
}

void TForm1::SaveSettings() {
    // Changes go into the document as read, so sections, keys and comments the program does
    // not know stay; the file is then replaced in one step or not at all.
    TIniFile ini(environment_.settingsPath);
    auto write = [&ini](const char* prefix, int index, const QString& value) {
        ini.WriteString(kSection, Key(prefix, index), value);
    };

    for (int n = 0; n < kChannelSlots; ++n)
        write("outName", n, OutLabel[n] ? OutLabel[n]->Caption() : QString());
    for (int b = 0; b < kBoards; ++b)
        write("ID", b, IntToStr(AddressCombo[b]->ItemIndex()));
    for (int b = 0; b < kBoards; ++b)
        write("devName", b, BoardBox[b]->Caption());
    for (int n = 0; n < kChannels; ++n)
        write("ImgOffName", n, IconName(ImgOffPath[n]));
    for (int n = 0; n < kChannels; ++n)
        write("ImgOnName", n, IconName(ImgOnPath[n]));
    for (int n = 0; n < kChannels; ++n)
        write("outMode", n, IntToStr(OutMode[n]));
    for (int n = 0; n < kChannels; ++n)
        write("outTime", n, IntToStr(OutTime[n]));

    // The old file stays as it was when the new one cannot be written whole.
    if (!ini.UpdateFile())
        throw EFOpenError(
            QStringLiteral("Cannot save the settings to \"%1\".").arg(environment_.settingsPath));
}

void TForm1::FormClose() {
    // Neither file may keep the window from closing, and a history that cannot be written must
    // not cost the settings: both are tried, and what failed is reported once.
    QStringList failures;
    QStringList addresses;
    for (int i = 0; i < HostIP->ItemCount(); ++i)
        addresses << HostIP->Item(i);
    QString error;
    if (!SaveLinesAtomically(environment_.historyPath, addresses, QStringLiteral("\r\n"), &error))
        failures
            << QStringLiteral("Cannot create file \"%1\". %2").arg(environment_.historyPath, error);
    try {
        SaveSettings();
    } catch (const Exception& e) {
        failures << e.Message();
    }
    if (!failures.isEmpty())
        Application().ShowException(failures.join("\n"));
}
