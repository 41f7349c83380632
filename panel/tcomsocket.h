// TCOMSocket: one serial port on POSIX termios, opened by its name "COM" + n or by its Linux
// name, set up from a plain line description, and the link the panel's event loop sends
// requests on and reads replies from.
//
// No operation throws or prints; each reports success by a bool or a byte count (0 on failure),
// and an open that fails says why (LastError, LinkProblem, OpenFailure).
#pragma once

#include "link/modbus_line.h"
#include "panel/line_link.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <string>

class QSocketNotifier;

// What became of a driver feature the port asked for, kept for the trace.
enum class PortFeature : std::uint8_t {
    NotTried,     // not asked for on this opening
    Took,         // switched on by this program; switched back at close
    Already,      // was on already
    NotSupported, // the driver refused it (error says why) or ignored it (error 0)
};
struct PortFeatureResult {
    PortFeature state = PortFeature::NotTried;
    int error = 0; // errno of the refusal
};
// "on", "already on", "not supported by the driver (Inappropriate ioctl for device)", ...
std::string PortFeatureText(const PortFeatureResult& result);

// Port status as InQueue last read it.
struct TComStat {
    std::uint32_t cbInQue = 0; // received bytes waiting
};

// How long a write may take: perByteMs for each byte plus fixedMs; both 0: no bound.
struct WriteBound {
    std::uint32_t perByteMs = 10;
    std::uint32_t fixedMs = 100;
};

class TCOMSocket : public LineLink {
    Q_OBJECT
public:
    // Handle of a closed port. A descriptor of 0 is a valid open file on POSIX, so closed is -1.
    static constexpr int kClosedHandle = -1;

    explicit TCOMSocket(QObject* parent = nullptr);
    ~TCOMSocket() override;

    bool IsOpen() const { return Handle != kClosedHandle; }
    // Takes n from a name "COM" + n (case-sensitive prefix) while the port is closed. n is stored
    // even when the rest is not a number (as 0); true exactly when n is not 0.
    // A name starting with "/" is a Linux name instead, as SetPortPath takes it.
    [[nodiscard]] bool SetPortName(const std::string& name);
    // Names the port by its Linux name while the port is closed: a device path (/dev/ttyUSB0) or
    // a link to one (/dev/serial/by-id/...). PortNumber becomes 0; false unless the path is
    // absolute. SetPortName with a COM name drops it again.
    [[nodiscard]] bool SetPortPath(const std::string& path);
    // Closes any open port, then opens the device PortPath leads to, or else the one the COM map
    // gives "COM" + PortNumber, exclusively, and sets its line up in `format` (SetFormat). The
    // line settings found here are restored by Close. With format.lowLatency the driver is asked
    // for low latency (LowLatency tells what came of it); a driver without it still opens. False,
    // and the port closed, when the device cannot be opened or its line set up.
    [[nodiscard]] bool Open(const LineFormat& format = LineFormat{});
    // The port `name` ("COM1", a device path or a /dev/serial/by-id/ link), opened as above.
    [[nodiscard]] bool Open(const QString& name, const LineFormat& format);
    // Sets the open line up for Modbus RTU: raw bytes, the format's speed (any rate Linux can
    // set) and characters (a byte that arrives with bad parity is read as 0, so its frame fails
    // the CRC check), no hardware or software flow control, DTR and RTS held off. With
    // format.rs485 the kernel's RS-485 mode is asked for once RTS is low; a driver that refuses it
    // does not fail the call (Rs485 tells). False for a closed port, for a format no line has
    // (nothing is touched then) and when the driver refuses the settings.
    [[nodiscard]] bool SetFormat(const LineFormat& format);
    // The format the open line was set up in, with the speed the driver reports.
    const LineFormat& Format() const { return format_; }
    // True when the port is closed afterwards; a closed port makes no system call. On Linux a
    // descriptor is released even when close() reports an error, so Close always ends closed.
    bool Close();

    // The open descriptor, for waiting on it; kClosedHandle when closed.
    int Fd() const { return Handle; }
    // Received bytes waiting (also kept in Status.cbInQue); 0 when closed or on failure.
    [[nodiscard]] std::uint32_t InQueue();
    // Reads at most count bytes and never more than are already waiting; never waits.
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t count);
    // Writes all count bytes as one operation, bounded by WriteLimit; returns the bytes the
    // driver took (fewer when the bound is reached), 0 on failure.
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t count);

    // False once the line has hung up (the adapter unplugged, the far end of a pty gone), until
    // the port is opened again.
    bool IsUp() const override;
    // Drops every byte already received and not yet read.
    void DiscardInput() override;
    int WriteBytes(const std::uint8_t* data, int count) override;
    // Returns early when the peer hangs up, reporting nothing waiting.
    bool WaitReadable(int timeoutMs) override;
    int ReadBytes(std::uint8_t* dest, int count) override;
    // The speed the driver reports for the open line; 0 when closed.
    int Baud() const override;
    // Start bit, data bits, parity bit and stop bits of the open line; 0 when closed.
    int CharacterBits() const override;
    // Looks at the line without waiting or reading: notices a hang-up, an I/O error or a device
    // node that is gone. False when the line is down.
    bool Probe();

    // Why the last Open of `name` failed, in words a person can act on.
    QString OpenFailure(const QString& name) const;
    // "COM1 (/dev/ttyUSB0)", with the speed and format once open: "COM1 (/dev/pts/3) 9600 8E1".
    QString Describe(const QString& name) const;
    // The device the open port is, by the name that stays when numbers move: its by-id link
    // when it has one, else its device path. Empty while closed.
    QString StableDevice() const;
    // The device `name` leads to as things stand, by the same stable name; empty when it leads
    // to none.
    static QString StableDeviceOf(const QString& name);

    int Handle = kClosedHandle;
    std::int32_t PortNumber = 0;
    // Why the last Open failed (an errno value: ENODEV when the name maps to no device,
    // EWOULDBLOCK when another program holds the port; 0 when the line could not be set up),
    // and the device it tried.
    int LastError = 0;
    std::string DevicePath;
    // Why the name led to no device when a link was at fault ("COM1: the link ports/COM1 points
    // to /dev/ttyUSB7 which does not exist"); empty otherwise.
    std::string LinkProblem;
    // The Linux name set by SetPortPath; empty when the port goes by its COM name.
    std::string PortPath;
    // What the driver made of low latency and of RS-485 mode.
    PortFeatureResult LowLatency;
    PortFeatureResult Rs485;
    // Counts the successful opens, so a watcher can tell this opening from an earlier one.
    std::uint64_t Opens = 0;
    WriteBound WriteLimit;
    TComStat Status;

private:
    bool OpenDevice();
    void AskLowLatency();
    void SetRs485(bool on);
    void RestoreFeatures();
    // The hang-up of an open descriptor: poll reports it and nothing is left to read.
    bool HungUp(short revents);

    struct SavedLine; // the line settings found at open, restored at close
    std::unique_ptr<SavedLine> saved_;
    LineFormat format_;
    // Bytes that come while no exchange runs, and a hang-up, are seen as they happen.
    std::unique_ptr<QSocketNotifier> notifier_;
    // The opening of the port that hung up; the next opening is up again.
    std::uint64_t lostOpening_ = 0;
};
