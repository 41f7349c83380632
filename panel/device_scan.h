// Finding the devices on a line: the speeds, formats and addresses tried, and what answered.
#pragma once

#include "panel/panel_data.h"

#include <QList>
#include <QString>
#include <QStringList>

// What a scan tries: a serial port over some speeds and line formats, or a LAN gateway, over an
// address range.
struct ScanPlan {
    QString port;                  // "COM1", a device path, or "LAN"
    QList<int> speeds;             // serial only, in the order tried
    QStringList formats = {"8N1"}; // serial only, each tried at every speed
    QString host;                  // LAN only
    int tcpPort = 0;               // LAN only
    LanProtocol protocol = kDefaultLanProtocol; // LAN only; over Modbus TCP the unit ids are tried
    int firstAddress = 1;
    int lastAddress = 247;
    // Milliseconds a device is given beyond the wire time in the first, fast pass: every silent
    // address costs one such window. 0: kFastPassAllowanceMs.
    int replyTimeoutMs = 0;
    // The same for the second look near anything heard; 0: the line's own reply window, as an
    // ordinary exchange has it.
    int lookTimeoutMs = 0;
};

// The fast pass waits little more than the wire time: a device slower than that is heard
// anyway, its reply arriving late, and the second look with the full window finds it.
inline constexpr int kFastPassAllowanceMs = 1;

enum class FoundKind {
    RelayBoard,        // a sound reply to a coil read
    TemperatureSensor, // a sound reply to holding registers 1 and 2
    OtherDevice,       // a sound exception reply
    Garbled,           // only bytes that are no sound frame: noise, or a device set otherwise
};

struct FoundDevice {
    int baud = 0;   // 0 over LAN
    QString format; // "8E1"; empty over LAN
    int address = 0;
    FoundKind kind = FoundKind::RelayBoard;
    double replyMs = -1; // the reply's time, -1 when not known
};

// "relay board", "temperature sensor", "other Modbus device", "noise only, no sound reply".
QString FoundKindText(FoundKind kind);
// "19200 8E1", "LAN".
QString FoundLineText(const FoundDevice& device);

// What a scan has done so far, for a progress bar.
struct ScanProgress {
    int baud = 0;
    QString format;
    int address = 0;
    int found = 0;
    int done = 0;  // probes finished
    int total = 0; // probes planned so far; never less than done
};

// The speeds and formats the program lists, and the range of bus addresses.
inline const QList<int> kScanSpeeds = [] {
    QList<int> speeds;
    for (const BoardSpeed& speed : kBoardSpeeds)
        speeds << speed.baud;
    return speeds;
}();
inline const QStringList kScanFormats = {"8N1", "8E1", "8O1", "8N2"};
inline constexpr int kFirstBusAddress = 1;
inline constexpr int kLastBusAddress = kLastBoardAddress;
