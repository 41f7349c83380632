// The panel as data: two boards of eight channels, each channel's name, mode, pulse time, icons
// and relay state, each board's address and caption, and the link the operator chose. The
// controller changes it; the window and the settings file show and keep it.
#pragma once

#include "link/line_speed.h"
#include "link/modbus_line.h"
#include "modbus/board.h"
#include "modbus/mbap.h"
#include "panel/channel_text.h"

#include <QString>
#include <QStringList>

#include <cstdint>

inline constexpr int kBoards = 2;
inline constexpr int kChannelsPerBoard = kCoilsPerBoard;
inline constexpr int kChannels = kBoards * kChannelsPerBoard;
// The settings file has a name key for this many channels; only the first kChannels are shown.
inline constexpr int kChannelSlots = 32;
// Board addresses the address lists offer: 0 to 15. A board may sit at any bus address up to
// kLastBoardAddress, typed or put there by the device finder.
inline constexpr int kListedAddresses = 16;
inline constexpr int kLastBoardAddress = 247;

inline const QString kLan = QStringLiteral("LAN");
inline const QString kDefaultHostIp = QStringLiteral("127.0.0.1");

// What an output's picture shows.
enum class Shown : std::uint8_t { Off, On };

struct Channel {
    QString name;
    QString inputName;             // the name of the input of the same number
    std::int32_t mode = 0;         // a ChannelMode, or whatever number the settings gave
    std::int32_t pulseSeconds = 0; // TIME: how long a press keeps the relay on; 0 or less: stays
    QString onIcon;                // file names in the icon folder
    QString offIcon;
    // The state the next BISTABIL press toggles from: the relay state last confirmed or read.
    std::uint8_t OutState = 0;
    Shown shown = Shown::Off;
    // A sound reply (a read, or a confirmed write) has said what the relay holds since the
    // link came up and the board last answered; otherwise `shown` is no claim. Before any link
    // the window shows the icons as they are.
    bool known = true;
};

struct Board {
    // As the operator typed or chose it; a command to a board whose address is no number fails
    // with the conversion error before anything is sent.
    QString addressText;
    QString caption;
    bool polling = false;
    // The last poll or read of this board had a sound reply (or none was tried yet).
    bool answering = true;
    // The inputs as last read, and whether that read still stands.
    BoardBits inputs;
    bool inputsKnown = true;
};

// The connection panel's choices, as the operator typed them: checked when used.
struct LinkSettings {
    QString port = kLan; // "COM1", a device path, a /dev/serial/by-id/ link, or "LAN"
    QString baud = QStringLiteral("115200");
    QString format = QStringLiteral("8N1"); // parity and stop bits: 8N1, 8E1, 8O1, 8N2 ...
    bool rs485 = false;                     // the kernel's RS-485 mode, RTS high while sending
    bool localEcho = false;                 // the line brings back what is sent (adapter echo)
    int replyTimeoutMs = 0;                 // beyond the wire time; 0: automatic
    QString host = kDefaultHostIp;
    QString tcpPort = QStringLiteral("8090");
    LanProtocol protocol = kDefaultLanProtocol; // what the LAN gateway speaks
    QString tempId = QStringLiteral("1");

    bool operator==(const LinkSettings&) const = default;
};

// The line formats the window offers.
inline const QStringList kLineFormats = [] {
    QStringList names;
    for (std::string_view name : kLineFormatNames)
        names << QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
    return names;
}();
// The speeds the boards know, slowest first, as the speed lists show them.
inline const QStringList kBoardSpeedNames = [] {
    QStringList names;
    for (const BoardSpeed& speed : kBoardSpeeds)
        names << QString::number(speed.baud);
    return names;
}();
