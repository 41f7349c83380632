// TCOMSocket: one serial port, opened by its name "COM" + n or by its Linux name, on POSIX
// termios; and the port list the connection panel shows.
//
// The class is a thin synchronous layer: it decides nothing about line settings itself. The
// connect fills Dcb, Timeouts and the queue sizes and calls the operations in order. No
// operation throws or prints; each reports success by a bool or a byte count (0 on failure).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Values of TDcb::Parity.
constexpr std::uint8_t kNoParity = 0;
constexpr std::uint8_t kOddParity = 1;
constexpr std::uint8_t kEvenParity = 2;
constexpr std::uint8_t kMarkParity = 3;
constexpr std::uint8_t kSpaceParity = 4;
// Values of TDcb::StopBits.
constexpr std::uint8_t kOneStopBit = 0;
constexpr std::uint8_t kOne5StopBits = 1;
constexpr std::uint8_t kTwoStopBits = 2;
// Values of TDcb::fDtrControl.
constexpr std::uint32_t kDtrControlDisable = 0;
constexpr std::uint32_t kDtrControlEnable = 1;
constexpr std::uint32_t kDtrControlHandshake = 2;
// Values of TDcb::fRtsControl.
constexpr std::uint32_t kRtsControlDisable = 0;
constexpr std::uint32_t kRtsControlEnable = 1;
constexpr std::uint32_t kRtsControlHandshake = 2;
constexpr std::uint32_t kRtsControlToggle = 3;

// Line settings, read from the port by ReadState and applied by WriteState. Flags are 0 or 1.
// Linux has no counterpart for some of them (DSR flow, error and null character handling,
// abort on error); those are kept as read and written but change nothing on the line.
struct TDcb {
    std::uint32_t BaudRate = 0;
    std::uint32_t fBinary = 0;
    std::uint32_t fParity = 0;      // check parity of received bytes (INPCK)
    std::uint32_t fOutxCtsFlow = 0; // hardware flow control (CRTSCTS)
    std::uint32_t fOutxDsrFlow = 0;
    std::uint32_t fDtrControl = 0; // kDtrControl...
    std::uint32_t fDsrSensitivity = 0;
    std::uint32_t fTXContinueOnXoff = 0;
    std::uint32_t fOutX = 0; // XON/XOFF on output (IXON)
    std::uint32_t fInX = 0;  // XON/XOFF on input (IXOFF)
    std::uint32_t fErrorChar = 0;
    std::uint32_t fNull = 0;
    std::uint32_t fRtsControl = 0; // kRtsControl...; handshake also means CRTSCTS
    std::uint32_t fAbortOnError = 0;
    std::uint16_t XonLim = 0;
    std::uint16_t XoffLim = 0;
    std::uint8_t ByteSize = 0; // 5 to 8
    std::uint8_t Parity = 0;   // k...Parity
    std::uint8_t StopBits = 0; // kOneStopBit, kOne5StopBits, kTwoStopBits
    char XonChar = 0;          // VSTART; 0 keeps the line's own
    char XoffChar = 0;         // VSTOP; 0 keeps the line's own
    char ErrorChar = 0;
    char EofChar = 0;
    char EvtChar = 0;
};

// Time-outs in milliseconds. Only the write total bounds anything: Read never waits.
struct TCommTimeouts {
    std::uint32_t ReadIntervalTimeout = 0;
    std::uint32_t ReadTotalTimeoutMultiplier = 0;
    std::uint32_t ReadTotalTimeoutConstant = 0;
    std::uint32_t WriteTotalTimeoutMultiplier = 0; // per byte
    std::uint32_t WriteTotalTimeoutConstant = 0;   // per write; both 0: no time-out
};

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

class TCOMSocket {
public:
    // Handle of a closed port. A descriptor of 0 is a valid open file on POSIX, so closed is -1.
    static constexpr int kClosedHandle = -1;

    TCOMSocket();
    ~TCOMSocket();
    TCOMSocket(const TCOMSocket&) = delete;
    TCOMSocket& operator=(const TCOMSocket&) = delete;
    TCOMSocket(TCOMSocket&&) = delete;
    TCOMSocket& operator=(TCOMSocket&&) = delete;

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
    // gives "COM" + PortNumber, exclusively. The line settings found here are restored by Close.
    // Asks the driver for low latency (LowLatency tells what came of it); a driver without it
    // still opens.
    [[nodiscard]] bool Open();
    // Line settings into Dcb.
    [[nodiscard]] bool ReadState();
    // Dcb onto the line: raw bytes, speed, framing, flow control, DTR and RTS.
    [[nodiscard]] bool WriteState();
    // Keeps Timeouts for Write.
    [[nodiscard]] bool WriteTimeouts();
    // The driver's queues are fixed on Linux: succeeds on an open port.
    [[nodiscard]] bool SetupQueues();
    // Received bytes waiting (also kept in Status.cbInQue); 0 when closed or on failure.
    [[nodiscard]] std::uint32_t InQueue();
    // Reads at most count bytes and never more than are already waiting; never waits.
    [[nodiscard]] std::uint32_t Read(void* buffer, std::uint32_t count);
    // Writes all count bytes as one operation, bounded by the write time-out; returns the
    // bytes the driver took (fewer when the time-out expires), 0 on failure.
    [[nodiscard]] std::uint32_t Write(const void* buffer, std::uint32_t count);
    // The kernel's RS-485 mode, RTS high while sending, for a UART that drives the transceiver's
    // direction by RTS; switched back at close. True when the mode is on (Rs485 tells what came
    // of it); a driver that refuses it leaves the port open and usable.
    bool EnableRs485();
    // True when the port is closed afterwards; a closed port makes no system call. On Linux a
    // descriptor is released even when close() reports an error, so Close always ends closed.
    bool Close();

    // The open descriptor, for waiting on it; kClosedHandle when closed.
    int Fd() const { return Handle; }

    int Handle = kClosedHandle;
    std::int32_t PortNumber = 0;
    // Why the last Open failed (an errno value: ENODEV when the name maps to no device,
    // EWOULDBLOCK when another program holds the port), and the device it tried.
    int LastError = 0;
    std::string DevicePath;
    // Why the name led to no device when a link was at fault ("COM1: the link ports/COM1 points
    // to /dev/ttyUSB7 which does not exist"); empty otherwise.
    std::string LinkProblem;
    // The Linux name set by SetPortPath; empty when the port goes by its COM name.
    std::string PortPath;
    // What the driver made of low latency (asked at every open) and of RS-485 mode.
    PortFeatureResult LowLatency;
    PortFeatureResult Rs485;
    // Counts the successful opens, so a watcher can tell this opening from an earlier one.
    std::uint64_t Opens = 0;
    TDcb Dcb;
    TCommTimeouts Timeouts;
    std::uint32_t InQueueSize = 0;
    std::uint32_t OutQueueSize = 0;
    TComStat Status;

private:
    void AskLowLatency();
    void RestoreFeatures();

    struct SavedLine; // the line settings found at open, restored at close
    std::unique_ptr<SavedLine> saved_;
};

// Fills list with the names "COM" + n of the serial ports present, ascending by number.
void ListSerialPorts(std::vector<std::string>& list);
// Negative, zero or positive as a's number is smaller than, equal to or greater than b's. The
// number is the text from the 4th character (at most 16 characters) as a 32-bit integer, 0 when
// it is not one; the first three characters are not looked at.
int ComparePortNumbers(const std::string& a, const std::string& b);
