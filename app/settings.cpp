// The settings file and the address history: the panel's data read at start and written back
// when the window closes, the icons of its channels, and the addresses used on the LAN link.
#include "app/unit1.h"

#include "vcl/application.h"
#include "vcl/exceptions.h"
#include "vcl/inifile.h"
#include "vcl/sysutils.h"
#include "vcl/textfile.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <map>

void TForm1::LoadSettings() {
    const QString source = environment_.SettingsSource();
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        qCDebug(lcFiles) << "no settings to load";
        return;
    }
    const TIniFile ini(source);
    panel_->LoadSettings(ini);

    // Channels mostly share a few icons (the default set gives every channel the same pair):
    // each file is read and decoded once, the pictures share it. An icon that will not load
    // leaves its bitmap empty and affects nothing else.
    std::map<QString, TBitmap> loaded;
    auto load = [&](TBitmap& bitmap, const QString& path) {
        bitmap = TBitmap();
        const auto found = loaded.find(path);
        if (found != loaded.end()) {
            bitmap = found->second;
            return;
        }
        try {
            LoadIcon(bitmap, path);
        } catch (const Exception&) {
            bitmap = TBitmap();
        }
        loaded.emplace(path, bitmap);
    };
    for (int n = 0; n < kChannels; ++n) {
        const Channel& channel = panel_->ChannelAt(n);
        load(OffBitmap[n], kIconPrefix + channel.offIcon);
        load(OnBitmap[n], kIconPrefix + channel.onIcon);
        DrawChannel(n);
    }
    ShowLinkSettings();
    qCDebug(lcFiles).noquote() << "settings loaded from" << source;
}

void TForm1::SaveSettings() {
    // Changes go into the document as read, so sections, keys and comments the program does
    // not know stay; the file is then replaced in one step or not at all.
    TIniFile ini(environment_.settingsPath);
    panel_->SaveSettings(ini);
    // The old file stays as it was when the new one cannot be written whole.
    if (!ini.UpdateFile())
        throw EFOpenError(QStringLiteral("Cannot save the settings to \"%1\". %2")
                              .arg(environment_.settingsPath, ini.LastError()));
}

void TForm1::LoadHistory() {
    const TextFileRead file = ReadTextFile(environment_.historyPath);
    if (!file.ok)
        return;
    QStringList addresses;
    for (int i = 0; i < HostIP->ItemCount(); ++i)
        addresses << HostIP->Item(i);
    const int designed = static_cast<int>(addresses.size());
    for (const QString& line : file.text.split(QRegularExpression(QStringLiteral("\r?\n")))) {
        const QString address = line.trimmed();
        if (!address.isEmpty() && !addresses.contains(address))
            addresses << address;
    }
    // The newest are the last: an address is added at the end when first connected to.
    while (addresses.size() > kHistoryLength && addresses.size() > designed)
        addresses.removeAt(designed);
    const QString shown = HostIP->Text();
    HostIP->ClearItems();
    for (const QString& address : addresses)
        HostIP->AddItem(address);
    HostIP->SetText(shown);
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
