// Finding the devices on a line: speed by speed, the address-0 question a lone device answers,
// then every address of the range, each answer classified. One probe at a time through the
// panel's queue, so a cancel stops the line at once.
#include "panel/panel_controller.h"

#include "link/modbus_line.h"
#include "vcl/exceptions.h"

#include <algorithm>
#include <set>

QString FoundKindText(FoundKind kind) {
    switch (kind) {
    case FoundKind::RelayBoard:
        return QStringLiteral("relay board");
    case FoundKind::TemperatureSensor:
        return QStringLiteral("temperature sensor");
    case FoundKind::OtherDevice:
        return QStringLiteral("other Modbus device");
    case FoundKind::Garbled:
        return QStringLiteral("something at another speed or a garbled line");
    }
    return {};
}

struct PanelController::Scan {
    ScanPlan plan;
    bool lan = false;
    // What was connected before, connected again at the end.
    bool reconnect = false;
    int speedIndex = -1;
    // The next address to probe at this speed; 0 is the address-0 question.
    int next = 0;
    std::set<int> probed;
    ScanProgress progress;
    QMetaObject::Connection waitForLan;
};

// The scan's state is complete only here.
void PanelController::ScanDeleter::operator()(Scan* scan) const {
    delete scan;
}

namespace {

// Bytes came, but no sound frame: a device that does not hear the line as it is set, or noise.
bool Garbled(Reason reason) {
    switch (reason) {
    case Reason::ShortReply:
    case Reason::LongReply:
    case Reason::BadCrc:
    case Reason::WrongFunction:
    case Reason::WrongAddress:
    case Reason::EchoMismatch:
        return true;
    default:
        return false;
    }
}

bool LineGone(Reason reason) {
    return reason == Reason::NoLink || reason == Reason::LinkLost || reason == Reason::WriteFailed;
}

} // namespace

void PanelController::StartScan(const ScanPlan& plan) {
    if (scan_) {
        emit ScanFinished(false, QStringLiteral("a scan is running already"));
        return;
    }
    scan_.reset(new Scan());
    scan_->plan = plan;
    scan_->plan.firstAddress = std::clamp(plan.firstAddress, kFirstBusAddress, kLastBusAddress);
    scan_->plan.lastAddress =
        std::clamp(plan.lastAddress, scan_->plan.firstAddress, kLastBusAddress);
    scan_->lan = plan.port == kLan;
    scan_->reconnect = keeper_.State() != LinkState::Down;
    const int perSpeed = scan_->plan.lastAddress - scan_->plan.firstAddress + 2;
    scan_->progress.total =
        perSpeed * (scan_->lan ? 1 : static_cast<int>(scan_->plan.speeds.size()));
    keeper_.Disconnect();
    ScanSpeed();
}

void PanelController::ScanSpeed() {
    Scan& scan = *scan_;
    ++scan.speedIndex;
    scan.next = 0;
    scan.probed.clear();
    if (scan.lan) {
        if (scan.speedIndex > 0) {
            EndScan(false, {});
            return;
        }
        scan.waitForLan = connect(&keeper_, &LinkKeeper::StateChanged, this, [this](LinkState s) {
            if (!scan_ || s == LinkState::Connecting)
                return;
            disconnect(scan_->waitForLan);
            if (s == LinkState::Up)
                ScanNext();
            else
                EndScan(false, QStringLiteral("LAN %1:%2: no connection")
                                   .arg(scan_->plan.host)
                                   .arg(scan_->plan.tcpPort));
        });
        try {
            keeper_.ConnectLan(scan.plan.host, scan.plan.tcpPort);
        } catch (const Exception& e) {
            EndScan(false, e.Message());
        }
        return;
    }
    if (scan.speedIndex >= static_cast<int>(scan.plan.speeds.size())) {
        EndScan(false, {});
        return;
    }
    LineFormat format;
    if (!ParseLineFormatName(scan.plan.format.toStdString(), format))
        format = LineFormat{};
    format.baud = static_cast<std::uint32_t>(scan.plan.speeds[scan.speedIndex]);
    scan.progress.baud = static_cast<int>(format.baud);
    if (!keeper_.ConnectSerial(scan.plan.port, format)) {
        EndScan(false, QStringLiteral("%1 could not be opened").arg(scan.plan.port));
        return;
    }
    ScanNext();
}

void PanelController::ScanNext() {
    if (!scan_)
        return;
    Scan& scan = *scan_;
    if (scan.next == 0) {
        // A lone device answers its address register at address 0 in one probe.
        Command ask = ReadAddressCommand();
        ask.replyTimeoutMs = scan.plan.replyTimeoutMs;
        scan.progress.address = 0;
        emit ScanProgressed(scan.progress);
        queue_.Enqueue(ask, ExchangeQueue::Priority::Operator, [this](const CommandResult& r) {
            if (!scan_)
                return;
            if (LineGone(r.reason)) {
                EndScan(false, QString::fromStdString(r.Text()));
                return;
            }
            ++scan_->progress.done;
            scan_->next = scan_->plan.firstAddress;
            const int address = r.value;
            if (r.Ok() && address >= scan_->plan.firstAddress &&
                address <= scan_->plan.lastAddress) {
                Probe(address);
                return;
            }
            ScanNext();
        });
        return;
    }
    while (scan.next <= scan.plan.lastAddress && scan.probed.count(scan.next)) {
        ++scan.next;
        ++scan.progress.done;
    }
    if (scan.next > scan.plan.lastAddress) {
        ScanSpeed();
        return;
    }
    Probe(scan.next++);
}

void PanelController::Probe(int address) {
    Scan& scan = *scan_;
    scan.probed.insert(address);
    scan.progress.address = address;
    emit ScanProgressed(scan.progress);
    const std::uint8_t to = static_cast<std::uint8_t>(address);
    auto found = [this, address](FoundKind kind, const CommandResult& r) {
        FoundDevice device;
        device.baud = scan_->lan ? 0 : scan_->progress.baud;
        device.address = address;
        device.kind = kind;
        device.replyMs = r.replyTimeUs >= 0 ? static_cast<double>(r.replyTimeUs) / 1000.0 : -1;
        ++scan_->progress.found;
        emit DeviceFound(device);
    };
    auto carryOn = [this] {
        ++scan_->progress.done;
        emit ScanProgressed(scan_->progress);
        ScanNext();
    };
    Command coils = ReadCoilsCommand(to);
    coils.replyTimeoutMs = scan.plan.replyTimeoutMs;
    queue_.Enqueue(coils, ExchangeQueue::Priority::Operator,
                   [this, to, found, carryOn](const CommandResult& r) {
                       if (!scan_)
                           return;
                       if (LineGone(r.reason)) {
                           EndScan(false, QString::fromStdString(r.Text()));
                           return;
                       }
                       if (r.Ok()) {
                           found(FoundKind::RelayBoard, r);
                       } else if (Garbled(r.reason)) {
                           found(FoundKind::Garbled, r);
                       } else if (r.reason == Reason::Exception) {
                           // Modbus, but no relay board: a sensor answers its registers.
                           Command temps = ReadTemperaturesCommand(to);
                           temps.replyTimeoutMs = scan_->plan.replyTimeoutMs;
                           queue_.Enqueue(temps, ExchangeQueue::Priority::Operator,
                                          [this, found, carryOn](const CommandResult& t) {
                                              if (!scan_)
                                                  return;
                                              found(t.Ok() ? FoundKind::TemperatureSensor
                                                           : FoundKind::OtherDevice,
                                                    t);
                                              carryOn();
                                          });
                           return;
                       }
                       carryOn();
                   });
}

void PanelController::CancelScan() {
    if (!scan_)
        return;
    // The probe on the line is dropped with its reply window: the line is free at once.
    queue_.Clear();
    EndScan(true, {});
}

void PanelController::EndScan(bool cancelled, const QString& failure) {
    if (!scan_)
        return;
    disconnect(scan_->waitForLan);
    const bool reconnect = scan_->reconnect;
    scan_.reset();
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
