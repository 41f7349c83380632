// The panel's data in the settings file: channel names, icons, modes and times, board
// addresses and captions in [Settings], the link in [Connection].
#include "panel/panel_controller.h"

#include "vcl/inifile.h"
#include "vcl/sysutils.h"

#include <algorithm>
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

struct SettingValue {
    const QString& section;
    QString key;
    QString value;
};

// A board's address as the file keeps it: the number itself, 0 to 247. For 0 to 15 that is the
// index the address list once stored, so older files read the same; anything that is no bus
// address is -1, none.
int StoredAddress(const QString& text) {
    const BusAddress address = ParseBusAddress(text, AddressZero::Allowed);
    if (!address.Ok() || text != QString::number(address.value))
        return -1;
    return address.value;
}

QString LoadedKey(const SettingValue& setting) {
    return setting.section + QLatin1Char('/') + setting.key;
}

} // namespace

namespace {

// Every value a save writes, in the order it writes them; a new file holds its keys in this
// order.
std::vector<SettingValue> Values(const PanelController& panel) {
    std::vector<SettingValue> values;
    auto add = [&values](const char* prefix, int index, const QString& value) {
        values.push_back({kSection, Key(prefix, index), value});
    };
    for (int n = 0; n < kChannelSlots; ++n)
        add("outName", n, panel.ChannelAt(n).name);
    for (int b = 0; b < kBoards; ++b)
        add("ID", b, IntToStr(StoredAddress(panel.BoardAt(b).addressText)));
    for (int b = 0; b < kBoards; ++b)
        add("devName", b, panel.BoardAt(b).caption);
    for (int n = 0; n < kChannels; ++n)
        add("ImgOffName", n, panel.ChannelAt(n).offIcon);
    for (int n = 0; n < kChannels; ++n)
        add("ImgOnName", n, panel.ChannelAt(n).onIcon);
    for (int n = 0; n < kChannels; ++n)
        add("outMode", n, IntToStr(panel.ChannelAt(n).mode));
    for (int n = 0; n < kChannels; ++n)
        add("outTime", n, IntToStr(panel.ChannelAt(n).pulseSeconds));
    // Keys of their own: copies of the program that do not know them keep them as they are.
    for (int n = 0; n < kChannels; ++n)
        add("inName", n, panel.ChannelAt(n).inputName);
    values.push_back({kSection, QStringLiteral("pollPeriod"), IntToStr(panel.PollPeriodMs())});

    auto connection = [&values](const char* key, const QString& value) {
        values.push_back({kConnectionSection, QLatin1String(key), value});
    };
    const LinkSettings& link = panel.Link();
    connection("Port", link.port);
    connection("Baud", link.baud);
    connection("Parity", link.format.mid(1, 1));
    connection("StopBits", link.format.mid(2, 1));
    connection("Rs485", link.rs485 ? QStringLiteral("1") : QStringLiteral("0"));
    // Written only where it says something: files of lines that do not echo stay as they were.
    if (link.localEcho)
        connection("LocalEcho", QStringLiteral("1"));
    connection("ReplyTimeout", IntToStr(link.replyTimeoutMs));
    connection("Host", link.host);
    connection("TcpPort", link.tcpPort);
    connection("TempID", link.tempId);
    return values;
}

} // namespace

void PanelController::LoadSettings(const TIniFile& ini) {
    // Every setting is read on its own: one bad value must not keep the settings after it at
    // their start values, or the next save would write those over what the file held.
    auto read = [&ini](const char* prefix, int index) {
        return ini.ReadString(kSection, Key(prefix, index), kMissing);
    };
    for (int n = 0; n < kChannelSlots; ++n)
        channels_[n].name = read("outName", n);
    for (int n = 0; n < kChannels; ++n) {
        Channel& channel = channels_[n];
        channel.offIcon = read("ImgOffName", n);
        channel.onIcon = read("ImgOnName", n);
        int number = 0;
        if (TryStrToInt(read("outMode", n), number))
            channel.mode = number;
        if (TryStrToInt(read("outTime", n), number))
            channel.pulseSeconds = number;
    }
    for (int n = 0; n < kChannels; ++n)
        if (ini.ValueExists(kSection, Key("inName", n)))
            channels_[n].inputName = read("inName", n);
    for (int b = 0; b < kBoards; ++b) {
        // A number that is no bus address selects nothing; a text that is no number leaves
        // the start value.
        if (const BusAddress id = ParseBusAddress(read("ID", b), AddressZero::Allowed);
            !id.notANumber)
            boards_[b].addressText = id.Ok() ? QString::number(id.value) : QString();
        boards_[b].caption = read("devName", b);
    }

    // Restored as text, not only when the name is in a list: a port that is not plugged in at
    // start (a USB adapter) still shows as the operator left it, and connecting to it fails the
    // way any absent port does.
    auto restore = [&ini](const char* key, QString& into) {
        if (ini.ValueExists(kConnectionSection, QLatin1String(key)))
            into = ini.ReadString(kConnectionSection, QLatin1String(key), QString());
    };
    restore("Port", link_.port);
    restore("Baud", link_.baud);
    // Parity N, E or O and stop bits 1 or 2; anything else leaves the format as it was.
    QString parity = link_.format.mid(1, 1), stopBits = link_.format.mid(2, 1);
    restore("Parity", parity);
    restore("StopBits", stopBits);
    if (const QString format = QStringLiteral("8") + parity.toUpper() + stopBits;
        kLineFormats.contains(format))
        link_.format = format;
    QString number;
    restore("Rs485", number);
    link_.rs485 = number.trimmed() == QLatin1String("1");
    number.clear();
    restore("LocalEcho", number);
    link_.localEcho = number.trimmed() == QLatin1String("1");
    number.clear();
    restore("ReplyTimeout", number);
    int timeout = 0;
    link_.replyTimeoutMs = TryStrToInt(number, timeout) ? std::max(0, timeout) : 0;
    restore("Host", link_.host);
    restore("TcpPort", link_.tcpPort);
    restore("TempID", link_.tempId);
    // A name this copy does not know leaves the default; the file keeps its text until the
    // operator chooses another protocol.
    QString protocol;
    restore("Protocol", protocol);
    link_.protocol = LanProtocolFromKey(protocol.toStdString()).value_or(kDefaultLanProtocol);

    SetLinkSettings(link_);
    int period = 0;
    if (TryStrToInt(ini.ReadString(kSection, QStringLiteral("pollPeriod"), QString()), period))
        SetPollPeriodMs(period);

    loadedSettings_.clear();
    for (const SettingValue& setting : Values(*this)) {
        if (ini.ValueExists(setting.section, setting.key))
            loadedSettings_[LoadedKey(setting)] = {
                ini.ReadString(setting.section, setting.key, QString()), setting.value, true};
        else
            loadedSettings_[LoadedKey(setting)] = {QString(), setting.value, false};
    }

    for (int n = 0; n < kChannels; ++n)
        emit ChannelChanged(n);
    for (int b = 0; b < kBoards; ++b)
        emit BoardChanged(b);
}

void PanelController::KeepStartSettings() {
    loadedSettings_.clear();
    for (const SettingValue& setting : Values(*this))
        loadedSettings_[LoadedKey(setting)] = {QString(), setting.value, false};
}

void PanelController::SaveSettings(TIniFile& ini) const {
    for (const SettingValue& setting : Values(*this)) {
        const auto loaded = loadedSettings_.find(LoadedKey(setting));
        if (loaded == loadedSettings_.end() || loaded->second.shown != setting.value) {
            ini.WriteString(setting.section, setting.key, setting.value);
        } else if (loaded->second.inFile) {
            // Unchanged since the load: the file's own text, which the panel may not have been
            // able to show (an address of 99999 selects nothing, and would come back as -1).
            ini.WriteString(setting.section, setting.key, loaded->second.text);
        } else {
            ini.WriteDefault(setting.section, setting.key, setting.value);
        }
    }
    // Written only where it says something: files of RTU gateways stay as they were, and a key
    // already there is rewritten only when its meaning changed.
    const QString protocolKey = QStringLiteral("Protocol");
    const bool inFile = ini.ValueExists(kConnectionSection, protocolKey);
    const LanProtocol filed =
        LanProtocolFromKey(ini.ReadString(kConnectionSection, protocolKey, QString()).toStdString())
            .value_or(kDefaultLanProtocol);
    if (inFile ? filed != link_.protocol : link_.protocol != kDefaultLanProtocol)
        ini.WriteString(kConnectionSection, protocolKey,
                        QLatin1String(LanProtocolKey(link_.protocol)));
}
