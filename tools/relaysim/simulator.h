// The event loop of relaysim: the pty and TCP lines, the control input, wire pacing and
// fault timing, on one thread around poll.
#pragma once

#include "tools/relaysim/control.h"
#include "tools/relaysim/frame_parser.h"
#include "tools/relaysim/pty_port.h"
#include "tools/relaysim/sim_options.h"

#include <netinet/in.h>

#include <csignal>
#include <deque>
#include <list>
#include <memory>
#include <string>

class Simulator {
public:
    explicit Simulator(const SimOptions& options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Opens the pty, the TCP port and the control port.
    bool Open(std::string& error);
    // "ready pty=PATH tcp=127.0.0.1:PORT [control=127.0.0.1:PORT] [com=LINK]"
    std::string ReadyLine() const;
    // Runs until quit, a stop signal, the time limit, or an ended stdin when told so.
    // Stop signals must be blocked before; they are let through only while waiting.
    int Run();

    // Set from the signal handler.
    static volatile std::sig_atomic_t stopSignal;

private:
    struct OutChunk {
        SimClock::time_point due;
        Bytes bytes;
        std::size_t sent = 0;
        bool hangup = false;
        int downMs = 0;
    };
    struct Line {
        bool pty = false;
        int fd = -1;
        FrameParser parser;
        std::deque<OutChunk> out;
        SimClock::time_point busyUntil{};
        bool blocked = false; // last write would block: wait for POLLOUT
        bool dead = false;
        // What the line speaks: RTU frames in a byte stream (the pty, the TCP port) or a
        // gateway's protocol of --listen.
        LanProtocol protocol = LanProtocol::RtuTcp;
        // UDP: the master that sent the last datagram, where replies go.
        sockaddr_in peer{};
        // Modbus TCP: received bytes not yet a whole ADU.
        Bytes adu;
        // The request being answered: its transaction and unit id.
        std::uint16_t transactionId = 0;
        std::uint8_t unitId = 0;
        explicit Line(std::chrono::microseconds gap) : parser(gap) {}
    };
    struct ListenPort {
        Listener listener;
        int fd = -1;
        int port = 0;
    };
    struct ControlClient {
        int fd = -1;
        std::string in;
        std::string out;
        bool dead = false;
    };

    void UpdateStatus();
    double Seconds(SimClock::time_point t) const;
    void ReadLine(Line& line, SimClock::time_point now);
    void TakeFrames(Line& line, SimClock::time_point now);
    void HandleFrame(Line& line, const Bytes& frame, SimClock::time_point now);
    // When the first chunk waiting on line reaches the master: at once on TCP, and on the pty
    // after the adapter has held it for its latency.
    SimClock::time_point ReleaseAt(const Line& line) const;
    void FlushLine(Line& line, SimClock::time_point now);
    void HangUp(Line& line, int downMs, SimClock::time_point now);
    bool ReopenPty(std::string& error);
    void AcceptTcp();
    void AcceptListener(const ListenPort& port);
    // A gateway's line: datagrams and ADUs become RTU frames for the devices.
    void ReadGatewayLine(Line& line, SimClock::time_point now);
    void TakeRtu(Line& line, const Bytes& frame, SimClock::time_point now);
    void AcceptControl();
    void ReadStdin();
    void ReadControl(ControlClient& client);
    std::string RunLines(std::string& buffer);
    void WriteStdout(const std::string& text);
    void FlushControl(ControlClient& client);

    SimState state_;
    SimClock::duration charTime_{0};
    SimClock::duration gap_{0};
    SimClock::duration adapterLatency_{0};
    SimClock::time_point start_;
    PtyPort pty_;
    std::string comTarget_; // what the COM link points at now
    std::unique_ptr<Line> ptyLine_;
    SimClock::time_point ptyReopenAt_{};
    bool ptyDown_ = false;
    int tcpListen_ = -1;
    int tcpPort_ = 0;
    std::list<Line> tcpLines_;
    std::list<ListenPort> listenPorts_;
    std::list<Line> udpLines_;
    int controlListen_ = -1;
    int controlPort_ = 0;
    std::list<ControlClient> controlClients_;
    bool stdinOpen_ = true;
    std::string stdinBuffer_;
    bool stop_ = false;
};
