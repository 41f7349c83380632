// Finding the devices on a line, setting by setting (each speed with each line format): the
// address-0 question a lone device answers, a fast pass over the range at the wire's pace, then
// a second look with the full reply window at every address near anything heard that was not a
// sound reply to the address probed. One probe at a time through the panel's queue.
#include "panel/panel_controller.h"

#include "link/modbus_line.h"
#include "modbus/crc.h"
#include "modbus/protocol.h"
#include "vcl/exceptions.h"

#include <QTimer>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

using SteadyClock = std::chrono::steady_clock;

QString FoundKindText(FoundKind kind) {
    switch (kind) {
    case FoundKind::RelayBoard:
        return QStringLiteral("relay board");
    case FoundKind::TemperatureSensor:
        return QStringLiteral("temperature sensor");
    case FoundKind::OtherDevice:
        return QStringLiteral("other Modbus device");
    case FoundKind::Garbled:
        return QStringLiteral("noise only, no sound reply");
    }
    return {};
}

QString FoundLineText(const FoundDevice& device) {
    if (device.baud <= 0)
        return QStringLiteral("LAN");
    return QStringLiteral("%1 %2").arg(device.baud).arg(device.format);
}

namespace {

// One speed with one format; over LAN the single setting of the gateway.
struct LineSetting {
    int baud = 0;
    QString format;
};

// A frame some device sent whole: its address and what it is.
struct SoundFrame {
    int address = 0;
    FoundKind kind = FoundKind::OtherDevice;
};

// Bytes that are exactly one sound reply of the kinds a scan asks for.
std::optional<SoundFrame> ParseSoundFrame(const std::uint8_t* bytes, int count) {
    if (count < kExceptionReplyLength || !CrcOk(bytes, count))
        return std::nullopt;
    const int address = bytes[0];
    if (address < kFirstBusAddress || address > kLastBusAddress)
        return std::nullopt;
    const std::uint8_t function = bytes[1];
    // Coils: address, function, one byte count of 1, the eight coils, CRC.
    if (function == kReadCoils && count == 6 && bytes[2] == 1)
        return SoundFrame{address, FoundKind::RelayBoard};
    if (function == kReadHoldingRegisters && count == 9 && bytes[2] == 4)
        return SoundFrame{address, FoundKind::TemperatureSensor};
    if ((function & kExceptionFlag) != 0 && count == kExceptionReplyLength &&
        !IsGatewayException(bytes[2]))
        return SoundFrame{address, FoundKind::OtherDevice};
    return std::nullopt;
}

bool LineGone(Reason reason) {
    return reason == Reason::NoLink || reason == Reason::LinkLost || reason == Reason::WriteFailed;
}

} // namespace

// Sees the scan's exchanges: when each request went out, the reply each one collected, and bytes
// that came between exchanges.
class PanelController::ScanWatch : public ExchangeObserver {
public:
    std::function<void(int address)> sent;
    std::function<void(const std::uint8_t* bytes, int count)> stray;
    ReplyBuffer lastReply;

    void RequestSent(const Frame& request) override {
        if (sent && request.length > 0)
            sent(request.Data()[0]);
    }
    void ExchangeEnded(const Frame&, const ReplyBuffer& reply, const Outcome&) override {
        lastReply = reply;
    }
    void StrayBytes(const std::uint8_t* bytes, int count) override {
        if (stray)
            stray(bytes, count);
    }
};

struct PanelController::Scan {
    ScanPlan plan;
    bool lan = false;
    // What was connected before, connected again at the end.
    bool reconnect = false;
    std::vector<LineSetting> settings;
    int settingIndex = -1;
    LineSetting setting;
    enum class Pass { AddressZero, Fast, Tail, Look } pass = Pass::AddressZero;
    // The next address of the fast pass.
    int next = 0;
    // Of the setting on the line now: the requests sent, in order, with their time; the
    // addresses that gave a sound reply; those waiting for a second look and those given one.
    std::vector<std::pair<int, SteadyClock::time_point>> sent;
    std::map<int, SteadyClock::time_point> lastSent;
    std::set<int> sound;
    std::set<int> toLook;
    std::set<int> looked;
    // The full reply window at this setting, in milliseconds.
    int fullWindowMs = 0;
    // Addresses that gave a sound reply at any setting, and rows of noise kept until the end:
    // noise at an address where a device answered soundly at another setting was that device.
    std::set<int> soundAnywhere;
    std::vector<FoundDevice> noise;
    ScanProgress progress;
    ScanWatch watch;
    QTimer tail;
    QMetaObject::Connection waitForLan;
};

// The scan's state is complete only here.
void PanelController::ScanDeleter::operator()(Scan* scan) const {
    delete scan;
}

void PanelController::StartScan(const ScanPlan& plan) {
    if (scan_) {
        emit ScanFinished(false, QStringLiteral("a scan is running already"));
        return;
    }
    scan_.reset(new Scan());
    Scan& scan = *scan_;
    scan.plan = plan;
    scan.plan.firstAddress = std::clamp(plan.firstAddress, kFirstBusAddress, kLastBusAddress);
    scan.plan.lastAddress = std::clamp(plan.lastAddress, scan.plan.firstAddress, kLastBusAddress);
    if (scan.plan.replyTimeoutMs <= 0)
        scan.plan.replyTimeoutMs = kFastPassAllowanceMs;
    scan.lan = plan.port == kLan;
    if (scan.lan) {
        scan.settings.push_back({});
    } else {
        QStringList formats;
        for (const QString& format : plan.formats)
            if (kLineFormats.contains(format.toUpper()) && !formats.contains(format.toUpper()))
                formats << format.toUpper();
        if (formats.isEmpty())
            formats << QStringLiteral("8N1");
        for (int baud : plan.speeds)
            for (const QString& format : formats)
                scan.settings.push_back({baud, format});
    }
    scan.reconnect = keeper_.State() != LinkState::Down;
    const int perSetting = scan.plan.lastAddress - scan.plan.firstAddress + 2;
    scan.progress.total = perSetting * static_cast<int>(scan.settings.size());
    scan.tail.setSingleShot(true);
    scan.tail.setTimerType(Qt::PreciseTimer);
    connect(&scan.tail, &QTimer::timeout, this, [this] {
        if (!scan_)
            return;
        scan_->pass = Scan::Pass::Look;
        LookNext();
    });
    scan.watch.sent = [this](int address) {
        if (!scan_)
            return;
        const auto now = SteadyClock::now();
        scan_->sent.emplace_back(address, now);
        scan_->lastSent[address] = now;
    };
    scan.watch.stray = [this](const std::uint8_t* bytes, int count) {
        if (!scan_)
            return;
        ReplyBuffer reply;
        reply.count = std::min(count, kReplyAreaSize);
        std::copy_n(bytes, reply.count, reply.bytes.begin());
        reply.lastByteAt = SteadyClock::now();
        Heard(reply, -1);
    };
    queue_.AddObserver(&scan.watch);
    keeper_.Disconnect();
    ScanSetting();
}

void PanelController::ScanSetting() {
    Scan& scan = *scan_;
    ++scan.settingIndex;
    if (scan.settingIndex >= static_cast<int>(scan.settings.size())) {
        EndScan(false, {});
        return;
    }
    scan.setting = scan.settings[static_cast<std::size_t>(scan.settingIndex)];
    scan.pass = Scan::Pass::AddressZero;
    scan.next = scan.plan.firstAddress;
    scan.sent.clear();
    scan.lastSent.clear();
    scan.sound.clear();
    scan.toLook.clear();
    scan.looked.clear();
    scan.progress.baud = scan.setting.baud;
    scan.progress.format = scan.setting.format;
    if (scan.lan) {
        scan.waitForLan = connect(&keeper_, &LinkKeeper::StateChanged, this, [this](LinkState s) {
            if (!scan_ || s == LinkState::Connecting)
                return;
            disconnect(scan_->waitForLan);
            if (s == LinkState::Up)
                AskAddressZero();
            else
                EndScan(false, QStringLiteral("LAN %1:%2: no connection")
                                   .arg(scan_->plan.host)
                                   .arg(scan_->plan.tcpPort));
        });
        try {
            keeper_.ConnectLan(scan.plan.host, scan.plan.tcpPort, scan.plan.protocol);
        } catch (const Exception& e) {
            EndScan(false, e.Message());
        }
        return;
    }
    LineFormat format;
    if (!ParseLineFormatName(scan.setting.format.toStdString(), format))
        format = LineFormat{};
    format.baud = static_cast<std::uint32_t>(scan.setting.baud);
    format.rs485 = link_.rs485;
    if (!keeper_.ConnectSerial(scan.plan.port, format)) {
        EndScan(false, QStringLiteral("%1 could not be opened").arg(scan.plan.port));
        return;
    }
    AskAddressZero();
}

Command PanelController::ScanCommand(const Command& command, bool fast) const {
    Command probe = command;
    probe.replyTimeoutMs = fast ? scan_->plan.replyTimeoutMs : scan_->plan.lookTimeoutMs;
    // A silent address costs the fast pass only the time in which a prompt device has begun
    // its reply, not the whole reply's time on the wire.
    if (fast)
        probe.firstByteMs = scan_->plan.replyTimeoutMs;
    return probe;
}

void PanelController::AskAddressZero() {
    Scan& scan = *scan_;
    // The full reply window of an ordinary read at this setting: how long a late reply may
    // still come after its request.
    ReplyTiming timing;
    timing.replyTimeoutMs =
        scan.plan.lookTimeoutMs > 0 ? scan.plan.lookTimeoutMs : link_.replyTimeoutMs;
    scan.fullWindowMs = queue_.Link() ? ReplyWindowMs(ReadCoilsFrame(1), *queue_.Link(), timing)
                                      : ReplyWindowMs(ReadCoilsFrame(1), 0, timing);
    // A lone device answers its address register at address 0 in one probe; the answer is only
    // taken as a hint, since several devices answering at once garble each other.
    scan.progress.address = 0;
    emit ScanProgressed(scan.progress);
    queue_.Enqueue(ScanCommand(ReadAddressCommand(), false), ExchangeQueue::Priority::Operator,
                   [this](const CommandResult& r) {
                       if (!scan_)
                           return;
                       if (LineGone(r.reason)) {
                           EndScan(false, QString::fromStdString(r.Text()));
                           return;
                       }
                       ++scan_->progress.done;
                       if (r.Ok() && r.value >= kFirstBusAddress && r.value <= kLastBusAddress)
                           WantLook(r.value);
                       scan_->pass = Scan::Pass::Fast;
                       ScanNext();
                   });
}

void PanelController::ScanNext() {
    if (!scan_)
        return;
    Scan& scan = *scan_;
    if (scan.next > scan.plan.lastAddress) {
        // Listen for one full window before the second look: a late reply to the last probes
        // comes in that time.
        scan.pass = Scan::Pass::Tail;
        scan.tail.start(scan.fullWindowMs);
        return;
    }
    const int address = scan.next++;
    scan.progress.address = address;
    emit ScanProgressed(scan.progress);
    queue_.Enqueue(ScanCommand(ReadCoilsCommand(static_cast<std::uint8_t>(address)), true),
                   ExchangeQueue::Priority::Operator, [this, address](const CommandResult& r) {
                       if (!scan_)
                           return;
                       if (LineGone(r.reason)) {
                           EndScan(false, QString::fromStdString(r.Text()));
                           return;
                       }
                       if (r.Ok())
                           Found(address, FoundKind::RelayBoard, r.replyTimeUs);
                       else if (r.reason == Reason::Exception) {
                           // Modbus, but no relay board: what it is, the second look asks. A
                           // gateway's own exception says it found nobody there.
                           if (!IsGatewayException(r.exceptionCode))
                               WantLook(address);
                       } else if (r.reason != Reason::NoReply)
                           Heard(scan_->watch.lastReply, address);
                       ++scan_->progress.done;
                       ScanNext();
                   });
}

void PanelController::WantLook(int address) {
    Scan& scan = *scan_;
    if (address < kFirstBusAddress || address > kLastBusAddress || scan.sound.count(address) ||
        scan.looked.count(address))
        return;
    if (scan.toLook.insert(address).second)
        ++scan.progress.total;
}

void PanelController::Heard(const ReplyBuffer& reply, int probed) {
    Scan& scan = *scan_;
    const SteadyClock::time_point at =
        reply.lastByteAt != SteadyClock::time_point{} ? reply.lastByteAt : SteadyClock::now();
    // Whoever was asked within one full window before these bytes came may have sent them, or
    // missed its request under them.
    SteadyClock::time_point since = at - std::chrono::milliseconds(scan.fullWindowMs);
    // A sound reply naming another address belongs to that address, timed from its own request.
    if (const auto frame = ParseSoundFrame(reply.Data(), reply.count);
        frame && frame->address != probed) {
        const auto sentAt = scan.lastSent.find(frame->address);
        // Its sender is known: only the requests after its own may have gone unheard under it.
        if (sentAt != scan.lastSent.end())
            since = std::max(since, sentAt->second);
        if (frame->kind == FoundKind::RelayBoard && sentAt != scan.lastSent.end()) {
            long long us = -1;
            if (const auto time =
                    ReplyTime(sentAt->second, ReadCoilsFrame(1).length, scan.setting.baud, reply,
                              queue_.Link() ? queue_.Link()->CharacterBits() : 0))
                us = time->count();
            Found(frame->address, FoundKind::RelayBoard, us);
        } else {
            WantLook(frame->address);
        }
    }
    for (auto it = scan.sent.rbegin(); it != scan.sent.rend() && it->second >= since; ++it)
        WantLook(it->first);
    if (probed > 0)
        WantLook(probed);
}

void PanelController::Found(int address, FoundKind kind, long long replyUs) {
    Scan& scan = *scan_;
    if (!scan.sound.insert(address).second)
        return;
    scan.soundAnywhere.insert(address);
    FoundDevice device;
    device.baud = scan.setting.baud;
    device.format = scan.setting.format;
    device.address = address;
    device.kind = kind;
    device.replyMs = replyUs >= 0 ? static_cast<double>(replyUs) / 1000.0 : -1;
    ++scan.progress.found;
    emit DeviceFound(device);
}

void PanelController::LookNext() {
    if (!scan_)
        return;
    Scan& scan = *scan_;
    while (!scan.toLook.empty()) {
        const int address = *scan.toLook.begin();
        scan.toLook.erase(scan.toLook.begin());
        scan.looked.insert(address);
        ++scan.progress.done;
        if (!scan.sound.count(address)) {
            Look(address);
            return;
        }
    }
    ScanSetting();
}

void PanelController::Look(int address) {
    Scan& scan = *scan_;
    scan.progress.address = address;
    emit ScanProgressed(scan.progress);
    const auto to = static_cast<std::uint8_t>(address);
    auto noise = [this, address] {
        FoundDevice device;
        device.baud = scan_->setting.baud;
        device.format = scan_->setting.format;
        device.address = address;
        device.kind = FoundKind::Garbled;
        scan_->noise.push_back(device);
    };
    queue_.Enqueue(ScanCommand(ReadCoilsCommand(to), false), ExchangeQueue::Priority::Operator,
                   [this, to, address, noise](const CommandResult& r) {
                       if (!scan_)
                           return;
                       if (LineGone(r.reason)) {
                           EndScan(false, QString::fromStdString(r.Text()));
                           return;
                       }
                       if (r.Ok()) {
                           Found(address, FoundKind::RelayBoard, r.replyTimeUs);
                       } else if (r.reason == Reason::Exception &&
                                  IsGatewayException(r.exceptionCode)) {
                           // The gateway found nobody at that address.
                       } else if (r.reason == Reason::Exception) {
                           // Modbus, but no relay board: a sensor answers its registers.
                           queue_.Enqueue(ScanCommand(ReadTemperaturesCommand(to), false),
                                          ExchangeQueue::Priority::Operator,
                                          [this, address, exception = r](const CommandResult& t) {
                                              if (!scan_)
                                                  return;
                                              if (t.Ok())
                                                  Found(address, FoundKind::TemperatureSensor,
                                                        t.replyTimeUs);
                                              else
                                                  Found(address, FoundKind::OtherDevice,
                                                        exception.replyTimeUs);
                                              LookNext();
                                          });
                           return;
                       } else if (r.reason != Reason::NoReply) {
                           const ReplyBuffer reply = scan_->watch.lastReply;
                           const auto frame = ParseSoundFrame(reply.Data(), reply.count);
                           if (!frame)
                               noise();
                           Heard(reply, address);
                       }
                       LookNext();
                   });
}

void PanelController::CancelScan() {
    if (!scan_)
        return;
    // Only the scan's own probe is on the line: the link it runs on is closed under it at
    // once, and whatever else waits in the queue (polls, pulse ends) stays for the link that
    // comes back.
    EndScan(true, {});
}

void PanelController::EndScan(bool cancelled, const QString& failure) {
    if (!scan_)
        return;
    disconnect(scan_->waitForLan);
    scan_->tail.stop();
    queue_.RemoveObserver(&scan_->watch);
    const bool reconnect = scan_->reconnect;
    // Noise where a device answered soundly at another setting was that device, heard wrong.
    std::vector<FoundDevice> noise;
    std::set<std::tuple<int, QString, int>> shown;
    for (const FoundDevice& device : scan_->noise)
        if (!scan_->soundAnywhere.count(device.address) &&
            shown.insert({device.baud, device.format, device.address}).second)
            noise.push_back(device);
    scan_.reset();
    for (const FoundDevice& device : noise)
        emit DeviceFound(device);
    keeper_.Disconnect();
    if (reconnect) {
        try {
            Connect();
        } catch (const Exception& e) {
            emit Failure(e.Message());
        }
    }
    emit ScanFinished(cancelled, failure);
}

void PanelController::ScanLeavesLink(bool connected) {
    if (scan_)
        scan_->reconnect = connected;
}
