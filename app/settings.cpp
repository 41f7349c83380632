// The settings file and the address history: the panel's data read at start and written back
// as it is edited and when the window closes, the icons of its channels, and the addresses used
// on the LAN link.
#include "app/unit1.h"

#include "cli/traffic.h"
#include "panel/settings_load.h"

#include "vcl/application.h"
#include "vcl/exceptions.h"
#include "vcl/inifile.h"
#include "vcl/sysutils.h"
#include "vcl/textfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <map>

void TForm1::LoadSettings() {
    // The file is read whole at start; a save reads it again only to write this window's
    // changes over what it holds then.
    SettingsLoad settings = LoadPanelSettings(environment_, *panel_);
    settingsFile_ = std::move(settings.file);
    if (settings.source.isEmpty()) {
        qCDebug(lcFiles) << "no settings to load";
        return;
    }
    const QString source = settings.source;
    ShowPollPeriod();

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
    if (!settingsFile_)
        settingsFile_ = std::make_unique<TIniFile>(environment_.settingsPath);
    // Only what this window changed is written, over the file as it is now: sections, keys and
    // comments the program does not know stay, and so do edits another window or an editor
    // made meanwhile. The file is replaced in one step or not at all; a file that could not be
    // read is refused by the document, never replaced.
    panel_->SaveSettings(*settingsFile_);
    // The old file stays as it was when the new one cannot be written whole.
    if (!settingsFile_->UpdateFile())
        throw EFOpenError(QStringLiteral("Cannot save the settings to \"%1\". %2")
                              .arg(environment_.settingsPath, settingsFile_->LastError()));
}

void TForm1::ScheduleSave() {
    if (saveScheduled_)
        return;
    saveScheduled_ = true;
    // Once the edits of this turn are all made: "Change" sets a name, a mode, a time and
    // icons, one save for all of them.
    QTimer::singleShot(0, this, [this] {
        saveScheduled_ = false;
        SaveEdits();
    });
}

void TForm1::SaveEdits() {
    try {
        SaveSettings();
        saveFailure_.clear();
    } catch (const Exception& e) {
        // Once, not at every keystroke; the close reports it again if it still fails.
        if (e.Message() != saveFailure_) {
            saveFailure_ = e.Message();
            ReportFailure(e.Message());
        }
    }
}

void TForm1::LoadHistory() {
    const TextFileRead file = ReadTextFile(environment_.historyPath);
    // A history there but unread (too large, a device, unreadable) is the operator's to keep.
    // Where nothing can be found at all (a folder in the path is a file), there is nothing to
    // keep: the save is tried, and its failure told.
    const QFileInfo info(environment_.historyPath);
    historyMayReplace_ = file.MayReplace() || (!info.exists() && !info.isSymLink());
    if (!file.ok) {
        if (!historyMayReplace_)
            qCWarning(lcFiles).noquote()
                << "the address history" << environment_.historyPath
                << "could not be read and will not be written:" << file.error;
        return;
    }
    QStringList addresses;
    for (int i = 0; i < HostIP->ItemCount(); ++i)
        addresses << HostIP->Item(i);
    // The newest are the last: an address is added at the end when first connected to.
    const qsizetype room = std::max<qsizetype>(0, kHistoryLength - addresses.size());
    addresses << NewestDistinctLines(file.text, room, addresses);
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
    if (historyMayReplace_ &&
        !SaveLinesAtomically(environment_.historyPath, addresses, QStringLiteral("\r\n"), &error))
        failures
            << QStringLiteral("Cannot create file \"%1\". %2").arg(environment_.historyPath, error);
    try {
        SaveSettings();
    } catch (const Exception& e) {
        failures << e.Message();
    }
    if (failures.isEmpty())
        return;
    const QString text = failures.join("\n");
    if (!closeUnattended_) {
        Application().ShowException(text);
        return;
    }
    // Nobody is there to read a box, and one would keep the program from ending: the failure
    // goes where a service's output goes, and into the log.
    exitStatus_ = 1;
    std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(text));
    qCDebug(lcLink).noquote() << "closing:" << text;
}
