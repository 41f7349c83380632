// One thread, one poll: lines in, frames through the devices and faults, paced bytes out.
#include "tools/relaysim/simulator.h"

#include "modbus/crc.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

// Run checks this flag before each pass and again right after ppoll returns, so once it is set the
// loop ends without running that pass's handlers.
volatile std::sig_atomic_t Simulator::stopSignal = 0;

namespace {

// Every read loop drains its descriptor until EAGAIN, so this size only sets how many reads a
// burst takes, not how much is accepted.
constexpr std::size_t kReadChunk = 4096;
// A control client whose unfinished line grows past this, or whose unsent replies pass
// kMaxControlOutput (4 MiB), is marked dead and dropped by Run.
constexpr std::size_t kMaxControlInput = 65536;
constexpr std::size_t kMaxControlOutput = 4 << 20;
constexpr int kListenBacklog = 16;

// Resets fd to -1 after closing, so a second call on the same field, as in the destructor after
// HangUp, does nothing.
void CloseFd(int& fd) {
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// Must be called right after the failing call, before anything else can overwrite errno.
std::string Why(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// Binds to loopback only; with port 0 the kernel picks a free port, and getsockname reads it back
// into actualPort. A UDP socket skips listen. On any failure fd is closed and left at -1.
bool OpenListener(int port, int& fd, int& actualPort, std::string& error, bool udp = false) {
    fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = Why("socket");
        return false;
    }
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (!udp && listen(fd, kListenBacklog) != 0) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        error = Why("listen on 127.0.0.1:" + std::to_string(port));
        CloseFd(fd);
        return false;
    }
    // For example, a request for port 0 comes back here as whatever port the kernel chose, which
    // UpdateStatus then prints.
    actualPort = ntohs(addr.sin_port);
    return true;
}

// Listening sockets are non-blocking, so this returns -1 with EAGAIN once the queue is empty;
// callers loop until then to take every pending connection in one wakeup.
int AcceptOne(int listenFd) {
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && (errno == EINTR || errno == ECONNABORTED))
            continue;
        return fd;
    }
}

} // namespace

// A character is 10 bits, so at 9600 baud charTime_ is 10e9/9600 = 1,041,666 ns. An explicit gapMs
// wins; else 3.5 characters with a 2 ms floor (9600 gives 3.65 ms, 115200 gives 0.30 ms, raised to
// 2 ms); with no baud the gap is kDefaultGapMs.
Simulator::Simulator(const SimOptions& options) : state_(options), start_(SimClock::now()) {
    if (options.baud > 0)
        charTime_ = std::chrono::duration_cast<SimClock::duration>(
            std::chrono::nanoseconds(10'000'000'000LL / options.baud));
    if (options.gapMs > 0)
        gap_ = std::chrono::milliseconds(options.gapMs);
    else if (options.baud > 0)
        gap_ = std::max<SimClock::duration>(charTime_ * 7 / 2,
                                            std::chrono::milliseconds(kMinPacedGapMs));
    else
        gap_ = std::chrono::milliseconds(kDefaultGapMs);
    adapterLatency_ = std::chrono::milliseconds(options.adapterLatencyMs);
}

// The COM link is removed only if one was made. UDP line sockets are closed through udpLines_,
// because Open cleared their ListenPort fd.
Simulator::~Simulator() {
    const SimOptions& o = state_.options;
    if (!o.portsDir.empty() && !comTarget_.empty())
        UnlinkComName(o.portsDir, o.comNumber, comTarget_);
    for (Line& line : tcpLines_)
        CloseFd(line.fd);
    for (Line& line : udpLines_)
        CloseFd(line.fd);
    for (ListenPort& port : listenPorts_)
        CloseFd(port.fd);
    for (ControlClient& client : controlClients_)
        CloseFd(client.fd);
    CloseFd(tcpListen_);
    CloseFd(controlListen_);
    pty_.Close();
}

// Time since construction, in seconds, as stamped on each recorded frame.
double Simulator::Seconds(SimClock::time_point t) const {
    return std::chrono::duration<double>(t - start_).count();
}

// Opens the pty, the TCP port, the control port, then each extra listener, in that order. The
// first failure returns false with error set, and anything already open is left for the destructor
// to close.
bool Simulator::Open(std::string& error) {
    const SimOptions& o = state_.options;
    if (o.pty) {
        ptyLine_ =
            std::make_unique<Line>(std::chrono::duration_cast<std::chrono::microseconds>(gap_));
        ptyLine_->pty = true;
        if (!ReopenPty(error))
            return false;
    }
    if (o.tcp && !OpenListener(o.tcpPort, tcpListen_, tcpPort_, error))
        return false;
    if (o.controlPort >= 0 && !OpenListener(o.controlPort, controlListen_, controlPort_, error))
        return false;
    for (const Listener& listener : o.listeners) {
        ListenPort port;
        port.listener = listener;
        const bool udp = UsesUdp(listener.protocol);
        if (!OpenListener(listener.port, port.fd, port.port, error, udp))
            return false;
        if (udp) {
            // One socket is the whole line: every datagram is a request, answered to its sender.
            udpLines_.emplace_back(std::chrono::duration_cast<std::chrono::microseconds>(gap_));
            udpLines_.back().fd = port.fd;
            udpLines_.back().protocol = listener.protocol;
            // Ownership moves to the UDP line, so Run does not watch this socket for accepts and
            // the destructor closes it only once.
            port.fd = -1;
        }
        // Kept even for UDP so the status line still lists its port.
        listenPorts_.push_back(port);
    }
    UpdateStatus();
    return true;
}

// Used at start and again after a hang-up's down time. It points the line and the shared state at
// the new master fd and relinks the COM name; comTarget_ records the pty path so the link can be
// removed later.
bool Simulator::ReopenPty(std::string& error) {
    const SimOptions& o = state_.options;
    if (!pty_.Open(error))
        return false;
    ptyDown_ = false;
    ptyLine_->fd = pty_.MasterFd();
    ptyLine_->blocked = false;
    state_.ptyFd = pty_.MasterFd();
    if (!o.portsDir.empty()) {
        if (!LinkComName(o.portsDir, o.comNumber, pty_.Path(), error))
            return false;
        comTarget_ = pty_.Path();
    }
    UpdateStatus();
    return true;
}

void Simulator::UpdateStatus() {
    const SimOptions& o = state_.options;
    std::string s;
    auto add = [&](const std::string& item) { s += (s.empty() ? "" : " ") + item; };
    if (o.pty)
        add("pty=" + (ptyDown_ ? std::string("down") : pty_.Path()));
    if (o.tcp)
        add("tcp=127.0.0.1:" + std::to_string(tcpPort_));
    for (const ListenPort& port : listenPorts_)
        add(std::string(LanProtocolKey(port.listener.protocol)) +
            "=127.0.0.1:" + std::to_string(port.port));
    if (o.controlPort >= 0)
        add("control=127.0.0.1:" + std::to_string(controlPort_));
    if (!o.portsDir.empty())
        add("com=" + ComLinkPath(o.portsDir, o.comNumber));
    state_.status = s;
}

std::string Simulator::ReadyLine() const {
    return "ready " + state_.status;
}

// Stdout may be non-blocking. On EAGAIN this waits up to 100 ms for room and retries; any other
// error or a zero-length write drops the rest of the text.
void Simulator::WriteStdout(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{STDOUT_FILENO, POLLOUT, 0};
            poll(&p, 1, 100);
            continue;
        }
        if (n <= 0)
            return; // nobody reads our output any more; the lines keep working
        done += static_cast<std::size_t>(n);
    }
}

// Runs complete lines only; a trailing part without a newline stays in buffer for the next read. A
// trailing CR is stripped for CRLF clients. Once a command sets quit, later lines stay unrun. Each
// non-empty reply gets its own newline.
std::string Simulator::RunLines(std::string& buffer) {
    std::string replies;
    std::size_t newline;
    while (!state_.quit && (newline = buffer.find('\n')) != std::string::npos) {
        std::string line = buffer.substr(0, newline);
        buffer.erase(0, newline + 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string reply = RunCommand(state_, line);
        if (!reply.empty())
            replies += reply + "\n";
    }
    return replies;
}

// One read per wakeup; the rest waits for the next poll.
void Simulator::ReadStdin() {
    char chunk[kReadChunk];
    ssize_t n;
    do
        n = read(STDIN_FILENO, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN)
        return;
    if (n <= 0) {
        // An ended stdin is normal for a background run; only the option makes it a stop.
        stdinOpen_ = false;
        // A last command without a newline, such as "status" followed by end of file, becomes
        // "status\n" so it still runs.
        if (!stdinBuffer_.empty())
            stdinBuffer_ += "\n";
        // stdinOpen_ is now false, so Run stops watching stdin.
        WriteStdout(RunLines(stdinBuffer_));
        if (state_.options.exitOnEof)
            stop_ = true;
        return;
    }
    stdinBuffer_.append(chunk, static_cast<std::size_t>(n));
    WriteStdout(RunLines(stdinBuffer_));
}

void Simulator::AcceptControl() {
    int fd;
    while ((fd = AcceptOne(controlListen_)) >= 0) {
        ControlClient client;
        client.fd = fd;
        controlClients_.push_back(std::move(client));
    }
}

// Reads until EAGAIN or end of stream. Lines already buffered are still run even when the peer has
// closed.
void Simulator::ReadControl(ControlClient& client) {
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = read(client.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            client.dead = true;
            break;
        }
        client.in.append(chunk, static_cast<std::size_t>(n));
    }
    client.out += RunLines(client.in);
    if (client.in.size() > kMaxControlInput || client.out.size() > kMaxControlOutput)
        client.dead = true;
}

// MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A partial send erases only
// the sent prefix; EAGAIN leaves the rest for the next pass, when Run polls for POLLOUT.
void Simulator::FlushControl(ControlClient& client) {
    while (!client.out.empty() && !client.dead) {
        const ssize_t n = send(client.fd, client.out.data(), client.out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            return;
        if (n <= 0) {
            client.dead = true;
            return;
        }
        client.out.erase(0, static_cast<std::size_t>(n));
    }
}

// Each accepted connection becomes its own Line with its own parser, output queue and busy time.
void Simulator::AcceptTcp() {
    int fd;
    while ((fd = AcceptOne(tcpListen_)) >= 0) {
        // Paced bytes must leave one by one, not wait for Nagle to fill a segment.
        const int one = 1;
        // Without TCP_NODELAY, Nagle's algorithm could hold paced single bytes back until a
        // segment fills.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcpLines_.emplace_back(std::chrono::duration_cast<std::chrono::microseconds>(gap_));
        tcpLines_.back().fd = fd;
    }
}

// The connection is tagged with the listener's protocol, so ReadLine hands it to ReadGatewayLine.
void Simulator::AcceptListener(const ListenPort& port) {
    int fd;
    while ((fd = AcceptOne(port.fd)) >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        tcpLines_.emplace_back(std::chrono::duration_cast<std::chrono::microseconds>(gap_));
        tcpLines_.back().fd = fd;
        tcpLines_.back().protocol = port.listener.protocol;
    }
}

// Gateway requests arrive already whole, so they are recorded as frames without going through the
// silence parser.
void Simulator::TakeRtu(Line& line, const Bytes& frame, SimClock::time_point now) {
    state_.Record(Seconds(now), UsesUdp(line.protocol) ? "udp" : "tcp", frame, true);
    HandleFrame(line, frame, now);
}

// A UDP datagram is one request, and its sender becomes the reply's peer. A TCP MBAP stream
// collects bytes in line.adu and cuts whole ADUs by the header's length. Non-MBAP UDP passes raw
// RTU bytes straight on.
void Simulator::ReadGatewayLine(Line& line, SimClock::time_point now) {
    const bool mbap = UsesMbap(line.protocol);
    const bool udp = UsesUdp(line.protocol);
    // A request in the gateway's framing, as the devices get it: RTU with its CRC.
    auto takeAdu = [&](const std::uint8_t* bytes, int count) {
        std::uint8_t rtu[kMbapMaxAdu];
        const int n = RtuFromMbap(bytes, count, rtu);
        if (n == 0)
            return;
        const auto header = ParseMbapHeader(bytes, count);
        line.transactionId = header->transactionId;
        line.unitId = header->unitId;
        TakeRtu(line, Bytes(rtu, rtu + n), now);
    };
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = udp ? recvfrom(line.fd, chunk, sizeof chunk, 0,
                                         reinterpret_cast<sockaddr*>(&from), &fromLength)
                              : read(line.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        // For UDP a zero return is an empty datagram, not an end, and errors only end this pass;
        // only a TCP line is marked dead.
        if (n < 0 || (n == 0 && !udp)) {
            if (!udp)
                line.dead = true;
            break;
        }
        if (udp) {
            // Overwritten by each datagram, so replies go to the most recent sender.
            line.peer = from;
            if (mbap)
                takeAdu(chunk, static_cast<int>(n));
            else
                TakeRtu(line, Bytes(chunk, chunk + n), now);
            continue;
        }
        line.adu.insert(line.adu.end(), chunk, chunk + n);
        // Takes as many whole ADUs as are buffered; a partial one waits, since its AduSize exceeds
        // what has arrived.
        while (const auto header =
                   ParseMbapHeader(line.adu.data(), static_cast<int>(line.adu.size()))) {
            if (header->protocolId != 0 || header->length < kMbapMinLength ||
                header->length > kMbapMaxLength) {
                // Not Modbus TCP: what the master sent is recorded and nothing is answered.
                state_.Record(Seconds(now), "tcp", line.adu, false);
                line.adu.clear();
                break;
            }
            const int size = header->AduSize();
            if (static_cast<int>(line.adu.size()) < size)
                break;
            takeAdu(line.adu.data(), size);
            line.adu.erase(line.adu.begin(), line.adu.begin() + size);
        }
    }
}

// The pty and the main TCP port carry raw RTU bytes. The FrameParser splits them into frames by
// the silence gap; every chunk in one pass shares the same arrival time.
void Simulator::ReadLine(Line& line, SimClock::time_point now) {
    if (line.protocol != LanProtocol::RtuTcp) {
        ReadGatewayLine(line, now);
        return;
    }
    std::uint8_t chunk[kReadChunk];
    for (;;) {
        const ssize_t n = read(line.fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN)
            break;
        if (n <= 0) {
            // A pty master with our own slave open does not end; a TCP peer does.
            if (!line.pty)
                line.dead = true;
            break;
        }
        if (state_.options.echo) {
            // The adapter hears its own transmitter: the bytes come straight back, ahead of
            // any reply, which a device sends only after the request's end.
            OutChunk echo;
            echo.due = now;
            echo.bytes.assign(chunk, chunk + n);
            line.out.push_back(std::move(echo));
        }
        line.parser.Feed(chunk, static_cast<std::size_t>(n), now);
    }
    TakeFrames(line, now);
}

// Called after each read and again on every pass of Run, so a frame ends by silence even when no
// new bytes come. Pieces that are not frames are recorded but never answered.
void Simulator::TakeFrames(Line& line, SimClock::time_point now) {
    for (FrameParser::Piece& piece : line.parser.Take(now)) {
        state_.Record(Seconds(now), line.pty ? "pty" : "tcp", piece.bytes, piece.frame);
        if (piece.frame)
            HandleFrame(line, piece.bytes, now);
    }
}

// Reads the line settings, routes the frame to one device, applies any pending fault, and queues
// the reply with its wire timing.
void Simulator::HandleFrame(Line& line, const Bytes& frame, SimClock::time_point now) {
    // The master may change speed and format between requests, so they are read for each.
    const LineSettings settings =
        line.pty ? ReadPtyLine(line.fd, state_.options.baud) : LineSettings{};
    // A negative index means no device answers, and the master sees silence.
    const int index = state_.bus.Route(frame, settings);
    if (index < 0)
        return;
    const Device& device = state_.bus.At(index);
    std::optional<Fault> fault;
    ReplyPlan plan;
    // Faults are taken only for a device that hears the master's speed and format, so a mismatched
    // device leaves its queued fault for later.
    if (state_.bus.Hears(index, settings)) {
        fault = state_.faults.Take(index);
        plan = state_.faults.Plan(fault);
        Bytes reply;
        if (plan.exception)
            reply = state_.bus.ExceptionReply(index, frame, *plan.exception);
        else if (plan.execute)
            reply = state_.bus.Execute(index, frame);
        state_.faults.Shape(fault, std::move(reply), plan);
    } else {
        // It took its own address out of the noise and answers at its own speed and format,
        // which the master cannot read.
        plan.execute = false;
        plan.pieces.push_back(
            {0, GarbledReply(state_.bus.Preview(index, frame), device.baud, settings.baud)});
    }

    // On a real line the request is complete only after its own wire time, and the device
    // keeps 3.5 characters of silence before it answers; its own processing time may be
    // longer than that silence.
    SimClock::time_point at = now;
    SimClock::duration silence{0};
    if (charTime_.count() > 0) {
        // For example, at 9600 baud an 8-byte request adds 8.33 ms, and the silence is 3.65 ms.
        // With a 10 ms turnaround, max(3.65, 10) gives a reply start 18.3 ms after now.
        at += charTime_ * static_cast<long>(frame.size());
        silence = charTime_ * 7 / 2;
    }
    at += std::max<SimClock::duration>(silence, std::chrono::milliseconds(device.turnaroundMs));
    // A reply never starts before the previous one on this line has left, so back-to-back requests
    // get their replies in order.
    at = std::max(at, line.busyUntil);
    const bool gateway = line.protocol != LanProtocol::RtuTcp && !line.pty;
    // The hang-up is queued at the reply's time, so output queued before it still goes out first.
    if (plan.hangup) {
        // A line that has no connection (a datagram gateway) has nothing to hang up.
        if (gateway && UsesUdp(line.protocol))
            return;
        OutChunk chunk;
        chunk.due = at;
        chunk.hangup = true;
        // The fault's first argument is the down time; without a fault it is 0.
        chunk.downMs = fault ? fault->arg1 : 0;
        line.out.push_back(std::move(chunk));
        return;
    }
    if (gateway) {
        // A gateway sends a reply whole, once its line has brought all of it: one datagram, or
        // one ADU with the request's transaction and unit id. A reply whose CRC fails is
        // dropped there.
        Bytes whole;
        for (const ReplyPlan::Piece& piece : plan.pieces) {
            at += std::chrono::milliseconds(piece.pauseMs);
            whole.insert(whole.end(), piece.bytes.begin(), piece.bytes.end());
        }
        if (whole.empty())
            return;
        // The gateway waits for the whole reply's wire time before forwarding it.
        if (charTime_.count() > 0)
            at += charTime_ * static_cast<long>(whole.size());
        if (UsesMbap(line.protocol)) {
            // Fewer than 4 bytes cannot hold an address, a function code and a CRC.
            if (whole.size() < 4 || !CrcOk(whole.data(), static_cast<int>(whole.size())))
                return;
            std::uint8_t adu[kMbapMaxAdu];
            const int n =
                MbapFromRtu(whole.data(), static_cast<int>(whole.size()), line.transactionId, adu);
            if (n == 0)
                return;
            // MbapFromRtu is given only the transaction id; the header's last byte is overwritten
            // with the request's unit id.
            adu[kMbapHeaderSize - 1] = line.unitId;
            whole.assign(adu, adu + n);
        }
        OutChunk chunk;
        chunk.due = at;
        chunk.bytes = std::move(whole);
        line.out.push_back(std::move(chunk));
        line.busyUntil = at;
        return;
    }
    // On a paced line each byte is its own chunk, due one character later. At 9600 a 5-byte
    // reply's bytes fall due 1.04, 2.08 … 5.21 ms after at. A piece's pauseMs adds a gap before
    // it.
    for (const ReplyPlan::Piece& piece : plan.pieces) {
        at += std::chrono::milliseconds(piece.pauseMs);
        if (charTime_.count() > 0) {
            // A byte is there for the master once its stop bit has passed.
            for (std::uint8_t b : piece.bytes) {
                at += charTime_;
                OutChunk chunk;
                chunk.due = at;
                chunk.bytes = {b};
                line.out.push_back(std::move(chunk));
            }
        } else {
            OutChunk chunk;
            chunk.due = at;
            chunk.bytes = piece.bytes;
            line.out.push_back(std::move(chunk));
        }
    }
    line.busyUntil = at;
}

// Only a pty's first unsent chunk waits for the adapter latency. Hang-ups, partly sent chunks and
// socket lines go out at their due time.
SimClock::time_point Simulator::ReleaseAt(const Line& line) const {
    const OutChunk& chunk = line.out.front();
    // The first byte waiting starts the adapter's timer: nothing it holds is older, since
    // each release takes everything that had come by then.
    if (!line.pty || chunk.hangup || chunk.sent > 0)
        return chunk.due;
    // For example, with 16 ms latency a byte due at t is released at t+16 ms, together with every
    // byte due by then.
    return chunk.due + adapterLatency_;
}

// Writes every chunk that is due. EAGAIN sets blocked, so Run polls for POLLOUT instead of setting
// a timer; a hang-up chunk ends the flush.
void Simulator::FlushLine(Line& line, SimClock::time_point now) {
    while (!line.dead && line.fd >= 0 && !line.out.empty() && ReleaseAt(line) <= now) {
        if (line.out.front().hangup) {
            HangUp(line, line.out.front().downMs, now);
            return;
        }
        if (line.out.front().sent == 0) {
            // What is released together goes in one write, so the master reads it in one
            // piece, as it gets one USB packet from the adapter.
            const SimClock::time_point release = ReleaseAt(line);
            OutChunk first = std::move(line.out.front());
            line.out.pop_front();
            // Merging stops at a hang-up so it stays its own chunk. At 9600 baud with 16 ms
            // latency, about 16 paced bytes merge into one write.
            while (!line.out.empty() && !line.out.front().hangup &&
                   line.out.front().due <= release) {
                const Bytes& next = line.out.front().bytes;
                first.bytes.insert(first.bytes.end(), next.begin(), next.end());
                line.out.pop_front();
            }
            line.out.push_front(std::move(first));
        }
        OutChunk& chunk = line.out.front();
        // A datagram always carries the whole chunk. Pty and TCP writes resume from sent after a
        // short write.
        const ssize_t n =
            line.pty
                ? write(line.fd, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent)
            : UsesUdp(line.protocol)
                ? sendto(line.fd, chunk.bytes.data(), chunk.bytes.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&line.peer), sizeof line.peer)
                : send(line.fd, chunk.bytes.data() + chunk.sent, chunk.bytes.size() - chunk.sent,
                       MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            line.blocked = true;
            return;
        }
        // A failed pty write or datagram drops that chunk and keeps the line; a failed TCP send
        // marks the line dead.
        if (n < 0) {
            if (line.pty || UsesUdp(line.protocol))
                line.out.pop_front();
            else
                line.dead = true;
            continue;
        }
        chunk.sent += static_cast<std::size_t>(n);
        if (chunk.sent == chunk.bytes.size())
            line.out.pop_front();
    }
    // Reached when nothing more is due or the line is dead, so Run may set a release timer again.
    line.blocked = false;
}

// Discards queued output and partial input. A TCP line is reset and marked dead, so Run removes
// it. The pty is closed and reopened by Run once downMs has passed; 0 reopens on the next pass.
void Simulator::HangUp(Line& line, int downMs, SimClock::time_point now) {
    line.out.clear();
    line.parser.Reset();
    line.busyUntil = {};
    if (!line.pty) {
        // Linger 0 makes close send a reset instead of an orderly end.
        linger reset{1, 0};
        setsockopt(line.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        CloseFd(line.fd);
        line.dead = true;
        return;
    }
    const SimOptions& o = state_.options;
    if (!o.portsDir.empty() && !comTarget_.empty())
        UnlinkComName(o.portsDir, o.comNumber, comTarget_);
    comTarget_.clear();
    // Closing the master hangs up every user of the slave, as an unplugged adapter would.
    pty_.Close();
    line.fd = -1;
    state_.ptyFd = -1;
    ptyDown_ = true;
    ptyReopenAt_ = now + std::chrono::milliseconds(downMs);
    UpdateStatus();
}

int Simulator::Run() {
    const SimOptions& o = state_.options;
    // The limit counts from construction, not from the call to Run.
    const bool limited = o.timeLimitSeconds > 0;
    const SimClock::time_point limit =
        start_ + std::chrono::duration_cast<SimClock::duration>(
                     std::chrono::duration<double>(limited ? o.timeLimitSeconds : 0));
    // ppoll uses this empty mask while it waits, so any signal interrupts it, and stopSignal is
    // checked right after.
    sigset_t waitMask;
    sigemptyset(&waitMask);
    int exitCode = 0;

    while (!stop_ && !state_.quit && !stopSignal) {
        SimClock::time_point now = SimClock::now();
        if (limited && now >= limit)
            break;
        if (ptyDown_ && now >= ptyReopenAt_) {
            std::string error;
            if (!ReopenPty(error)) {
                std::fprintf(stderr, "relaysim: %s\n", error.c_str());
                exitCode = 1;
                break;
            }
        }

        // The earliest timer of this pass; with none, ppoll waits without a timeout.
        std::optional<SimClock::time_point> wake;
        auto consider = [&](SimClock::time_point t) {
            if (!wake || t < *wake)
                wake = t;
        };
        if (limited)
            consider(limit);
        if (ptyDown_)
            consider(ptyReopenAt_);
        // Rebuilt every pass as parallel vectors: handlers[i] serves fds[i].
        std::vector<pollfd> fds;
        std::vector<std::function<void(short)>> handlers;
        auto watch = [&](int fd, short events, std::function<void(short)> handler) {
            fds.push_back({fd, events, 0});
            handlers.push_back(std::move(handler));
        };
        // The parser's deadline ends a frame by silence. The release time counts only while the
        // line is not blocked; a blocked line waits for POLLOUT instead.
        auto watchLine = [&](Line& line) {
            if (line.fd < 0)
                return;
            if (auto d = line.parser.Deadline())
                consider(*d);
            if (!line.out.empty() && !line.blocked)
                consider(ReleaseAt(line));
            watch(line.fd, static_cast<short>(POLLIN | (line.blocked ? POLLOUT : 0)),
                  [this, &line](short ev) {
                      if (ev & POLLOUT)
                          line.blocked = false;
                      if (ev & (POLLIN | POLLHUP | POLLERR))
                          ReadLine(line, SimClock::now());
                  });
        };
        if (stdinOpen_)
            watch(STDIN_FILENO, POLLIN, [this](short) { ReadStdin(); });
        // Its events are handled by pty_.HandleWatch after ppoll, so the handler is empty.
        if (pty_.WatchFd() >= 0)
            watch(pty_.WatchFd(), POLLIN, [](short) {});
        if (ptyLine_)
            watchLine(*ptyLine_);
        if (tcpListen_ >= 0)
            watch(tcpListen_, POLLIN, [this](short) { AcceptTcp(); });
        for (Line& line : tcpLines_)
            watchLine(line);
        for (Line& line : udpLines_)
            watchLine(line);
        // UDP ports have fd -1 here; their socket is watched as a line.
        for (const ListenPort& port : listenPorts_)
            if (port.fd >= 0)
                watch(port.fd, POLLIN, [this, &port](short) { AcceptListener(port); });
        if (controlListen_ >= 0)
            watch(controlListen_, POLLIN, [this](short) { AcceptControl(); });
        for (ControlClient& client : controlClients_)
            watch(client.fd, static_cast<short>(POLLIN | (client.out.empty() ? 0 : POLLOUT)),
                  [this, &client](short ev) {
                      if (ev & (POLLIN | POLLHUP | POLLERR))
                          ReadControl(client);
                  });

        timespec timeout{};
        timespec* timeoutPtr = nullptr;
        if (wake) {
            // A deadline already passed gives a zero timeout, so ppoll returns at once.
            const auto left = std::max<SimClock::duration>(*wake - now, SimClock::duration::zero());
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            timeoutPtr = &timeout;
        }
        // EINTR counts as an ordinary wakeup; timers are still serviced below.
        const int ready = ppoll(fds.data(), fds.size(), timeoutPtr, &waitMask);
        if (ready < 0 && errno != EINTR) {
            std::perror("relaysim: ppoll");
            exitCode = 1;
            break;
        }
        if (stopSignal)
            break;
        // Open and close notices first: a user's open must clear the old input before its
        // request is answered.
        pty_.HandleWatch();
        // A quit set by one handler skips the rest of this pass's handlers.
        if (ready > 0)
            for (std::size_t i = 0; i < fds.size() && !state_.quit; ++i)
                if (fds[i].revents)
                    handlers[i](fds[i].revents);

        now = SimClock::now();
        // Every line is serviced each pass, because silence deadlines and release times fall due
        // without any poll event.
        auto service = [&](Line& line) {
            if (line.fd < 0 || line.dead)
                return;
            TakeFrames(line, now);
            FlushLine(line, now);
        };
        if (ptyLine_)
            service(*ptyLine_);
        for (Line& line : tcpLines_)
            service(line);
        for (Line& line : udpLines_)
            service(line);
        for (ControlClient& client : controlClients_)
            FlushControl(client);
        // HangUp has already set a reset line's fd to -1, so CloseFd skips it here.
        tcpLines_.remove_if([](Line& line) {
            if (line.dead)
                CloseFd(line.fd);
            return line.dead;
        });
        controlClients_.remove_if([](ControlClient& client) {
            if (client.dead)
                CloseFd(client.fd);
            return client.dead;
        });
    }
    // A "quit" from the control socket still gets its reply.
    for (ControlClient& client : controlClients_)
        FlushControl(client);
    // 0 for a normal stop; 1 when the pty cannot be reopened or ppoll fails.
    return exitCode;
}
