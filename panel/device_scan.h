// Finding the devices on a line: the speeds and addresses tried, and what answered.
#pragma once

#include <QList>
#include <QString>

// What a scan tries: a serial port over some speeds, or a LAN gateway, over an address range.
struct ScanPlan {
    QString port;           // "COM1", a device path, or "LAN"
    QList<int> speeds;      // serial only, in the order tried
    QString format = "8N1"; // serial only
    QString host;           // LAN only
    int tcpPort = 0;        // LAN only
    int firstAddress = 1;
    int lastAddress = 247;
    // Milliseconds a device is given beyond the wire time: short, since every silent address
    // costs one window.
    int replyTimeoutMs = 20;
};

enum class FoundKind {
    RelayBoard,        // a sound reply to a coil read
    TemperatureSensor, // a sound reply to holding registers 1 and 2
    OtherDevice,       // an exception reply
    Garbled,           // bytes that are no sound frame: a device at another speed, or noise
};

struct FoundDevice {
    int baud = 0; // 0 over LAN
    int address = 0;
    FoundKind kind = FoundKind::RelayBoard;
    double replyMs = -1; // the reply's time, -1 when not known
};

// "relay board", "temperature sensor", "other Modbus device", "something at another speed or a
// garbled line".
QString FoundKindText(FoundKind kind);

// What a scan has done so far, for a progress bar.
struct ScanProgress {
    int baud = 0;
    int address = 0;
    int found = 0;
    int done = 0;  // probes of addresses finished
    int total = 0; // probes in the whole plan
};

// The speeds the program lists, and the range of bus addresses.
inline const QList<int> kScanSpeeds = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
inline constexpr int kFirstBusAddress = 1;
inline constexpr int kLastBusAddress = 247;
