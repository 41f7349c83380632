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
#include <QRegularExpression>

#include <functional>
#include <map>
#include <vector>

namespace {

const QString kSection = QStringLiteral("Settings");
// The link the operator chose, in a section of its own: copies of the program that know only
// the channel and board keys read the file as before, and keep this section when they save.
const QString kConnectionSection = QStringLiteral("Connection");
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

struct SettingValue {
    const QString& section;
    QString key;
    QString value;
};

// Every value a save writes, in the order it writes them; a new file holds its keys in this
// order.
std::vector<SettingValue> SettingValues(const TForm1& form) {
    std::vector<SettingValue> values;
    auto add = [&values](const char* prefix, int index, const QString& value) {
        values.push_back({kSection, Key(prefix, index), value});
    };
    for (int n = 0; n < kChannelSlots; ++n)
        add("outName", n, form.OutLabel[n] ? form.OutLabel[n]->Caption() : QString());
    for (int b = 0; b < kBoards; ++b)
        add("ID", b, IntToStr(form.AddressCombo[b]->ItemIndex()));
    for (int b = 0; b < kBoards; ++b)
        add("devName", b, form.BoardBox[b]->Caption());
    for (int n = 0; n < kChannels; ++n)
        add("ImgOffName", n, IconName(form.ImgOffPath[n]));
    for (int n = 0; n < kChannels; ++n)
        add("ImgOnName", n, IconName(form.ImgOnPath[n]));
    for (int n = 0; n < kChannels; ++n)
        add("outMode", n, IntToStr(form.OutMode[n]));
    for (int n = 0; n < kChannels; ++n)
        add("outTime", n, IntToStr(form.OutTime[n]));

    auto connection = [&values](const char* key, const QString& value) {
        values.push_back({kConnectionSection, QLatin1String(key), value});
    };
    connection("Port", form.ComboBoxPort->Text());
    connection("Baud", form.ComboBoxSpeed->Text());
    connection("Host", form.HostIP->Text());
    connection("TcpPort", form.EditPort->Text());
    connection("TempID", form.ComboBox1->Text());
    // The polling choices belong here too, once the window offers them: they are part of
    // how the operator works the line, like the port and its speed.
    return values;
}

QString LoadedKey(const SettingValue& setting) {
    return setting.section + QLatin1Char('/') + setting.key;
}

} // namespace

void TForm1::LoadIcon(TBitmap& bitmap, const QString& path) const {
    if (!QDir::isAbsolutePath(path)) {
        for (const QString& root : environment_.iconRoots) {
            const QString candidate = QDir(root).filePath(path);
            if (QFileInfo(candidate).isFile()) {
                bitmap.LoadFromFile(candidate);
                qCDebug(lcFiles).noquote() << "icon" << path << "from" << candidate;
                return;
            }
        }
    }
    // Found nowhere: load the path as it stands, so the error names the icon as the settings
    // give it.
    bitmap.LoadFromFile(path);
}

void TForm1::LoadSettings() {
    // A first start begins from the default settings; the first close then writes them, with
    // whatever the operator changed, to the settings file.
    const QString source = QFileInfo::exists(environment_.settingsPath)
                               ? environment_.settingsPath
                               : environment_.defaultSettingsPath;
    loadedSettings_.clear();
    if (source.isEmpty() || !QFileInfo::exists(source)) {
        qCDebug(lcFiles) << "no settings to load";
        return;
    }
    const TIniFile ini(source);
    auto read = [&ini](const char* prefix, int index) {
        return ini.ReadString(kSection, Key(prefix, index), kMissing);
    };

    for (int n = 0; n < kChannelSlots; ++n) {
        const QString name = read("outName", n);
        if (OutLabel[n])
            OutLabel[n]->SetCaption(name);
    }

    // Channels mostly share a few icons (the default set gives every channel the same pair):
    // each file is read and decoded once, the pictures share it.
    std::map<QString, TBitmap> loaded;
    auto load = [&](TBitmap& bitmap, const QString& path) {
        const auto found = loaded.find(path);
        if (found != loaded.end()) {
            bitmap = found->second;
            return;
        }
        LoadIcon(bitmap, path);
        loaded.emplace(path, bitmap);
    };
    for (int n = 0; n < kChannels; ++n) {
        ImgOffPath[n] = kIconPrefix + read("ImgOffName", n);
        OnItsOwn([&] {
            // A failed load leaves the bitmap empty and the picture as it was.
            OffBitmap[n] = TBitmap();
            load(OffBitmap[n], ImgOffPath[n]);
            OutImage[n]->Canvas().Draw(0, 0, OffBitmap[n]);
        });
        ImgOnPath[n] = kIconPrefix + read("ImgOnName", n);
        OnItsOwn([&] {
            OnBitmap[n] = TBitmap();
            load(OnBitmap[n], ImgOnPath[n]);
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

    LoadConnection(ini);
    LoadPollSettings(ini.ReadString(kSection, QStringLiteral("pollPeriod"), QString()));

    for (const SettingValue& setting : SettingValues(*this))
        if (ini.ValueExists(setting.section, setting.key))
            loadedSettings_[LoadedKey(setting)] = {
                ini.ReadString(setting.section, setting.key, QString()), setting.value};
    qCDebug(lcFiles).noquote() << "settings loaded from" << source;
}

void TForm1::LoadConnection(const TIniFile& ini) {
    auto restore = [&ini](const char* key, const std::function<void(const QString&)>& apply) {
        if (ini.ValueExists(kConnectionSection, QLatin1String(key)))
            apply(ini.ReadString(kConnectionSection, QLatin1String(key), QString()));
    };
    // Restored as text, not only when the name is in a list: a port that is not plugged in
    // at start (a USB adapter) still shows as the operator left it, and connecting to it
    // fails the way any absent port does.
    restore("Port", [this](const QString& port) {
        ComboBoxPort->SetText(port);
        ComboBoxPortChange(ComboBoxPort);
    });
    restore("Baud", [this](const QString& baud) { ComboBoxSpeed->SetText(baud); });
    restore("Host", [this](const QString& host) { HostIP->SetText(host); });
    restore("TcpPort", [this](const QString& port) { EditPort->SetText(port); });
    restore("TempID", [this](const QString& id) { ComboBox1->SetText(id); });
}

void TForm1::SaveSettings() {
    // Changes go into the document as read, so sections, keys and comments the program does
    // not know stay; the file is then replaced in one step or not at all.
    TIniFile ini(environment_.settingsPath);
    for (const SettingValue& setting : SettingValues(*this)) {
        QString value = setting.value;
        // Unchanged since the load: the file's own text, which the window may not have been
        // able to show (an address of 99999 selects nothing, and would come back as -1).
        const auto loaded = loadedSettings_.find(LoadedKey(setting));
        if (loaded != loadedSettings_.end() && loaded->second.shown == value)
            value = loaded->second.text;
        ini.WriteString(setting.section, setting.key, value);
    }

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
