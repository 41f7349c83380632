// How long a relay write takes to be confirmed, against relaysim on a pty.
//
// 1. Round trip of a single-coil write: our command path (the exchange queue over the serial
//    line, the event loop doing the waiting, from the call to its outcome) against libmodbus's
//    modbus_write_bit on the same simulator, in alternating blocks.
// 2. Confirmation time at each line speed with the simulator pacing its bytes, against the
//    wire's physical minimum: 16 characters of 10 bits plus two silences of 3.5 characters.
//
// Usage: bench_relay_write [writes per master, default 500] [writes per speed, default 40]
#include "bench_support.h"
#include "link/modbus_line.h"
#include "modbus/commands.h"
#include "panel/exchange_queue.h"
#include "panel/tcomsocket.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <modbus/modbus.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBlock = 50;
constexpr int kComNumber = 1;
constexpr std::uint8_t kUnit = 1;
constexpr int kBenchBaud = 115200;
constexpr int kSpeeds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200};
// Request and reply of a single-coil write, and the silences before each.
constexpr int kWireCharacters = 16;
constexpr double kSilenceCharacters = 3.5;

struct Summary {
    double median = 0;
    double p99 = 0;
    double max = 0;
};

Summary Summarise(std::vector<double> ms) {
    Summary s;
    if (ms.empty())
        return s;
    std::sort(ms.begin(), ms.end());
    const auto at = [&ms](double q) {
        const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1));
        return ms[i];
    };
    s.median = at(0.5);
    s.p99 = at(0.99);
    s.max = ms.back();
    return s;
}

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// n single-coil writes through the exchange queue on the serial line, one after another: each
// is asked for when the one before has its outcome, and the event loop does all the waiting.
// Appends each confirmed write's time, from the call to its outcome; returns the number
// confirmed.
int OurWrites(int baud, int n, int& coil, std::vector<double>& ms) {
    TCOMSocket line;
    LineFormat format;
    format.baud = static_cast<std::uint32_t>(baud);
    if (!line.Open(QStringLiteral("COM%1").arg(kComNumber), format)) {
        std::fprintf(stderr, "cannot open COM%d\n", kComNumber);
        return 0;
    }
    ExchangeQueue queue;
    queue.SetLink(&line);
    QEventLoop loop;
    int confirmed = 0;
    int done = 0;
    Clock::time_point start;
    std::function<void()> next = [&] {
        if (done == n) {
            loop.quit();
            return;
        }
        start = Clock::now();
        queue.Enqueue(SwitchCoilCommand(kUnit, coil % 8, (coil / 8) % 2 == 0),
                      ExchangeQueue::Priority::Operator, [&](const CommandResult& result) {
                          const double took = MsSince(start);
                          ++done;
                          ++coil;
                          if (result.Ok()) {
                              ++confirmed;
                              ms.push_back(took);
                          }
                          next();
                      });
    };
    // A read of the board first, as at connect: it shows whether the line echoes, which the
    // queue would otherwise find out before the first write, inside its time.
    queue.Enqueue(ReadCoilsCommand(kUnit), ExchangeQueue::Priority::Operator,
                  [&](const CommandResult&) { next(); });
    loop.exec();
    return confirmed;
}

int LibmodbusWrites(const std::string& device, int baud, int n, int& coil,
                    std::vector<double>& ms) {
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx)
        return 0;
    int confirmed = 0;
    if (modbus_set_slave(ctx, kUnit) == 0 && modbus_connect(ctx) == 0) {
        modbus_set_response_timeout(ctx, 1, 0);
        for (int i = 0; i < n; ++i, ++coil) {
            const Clock::time_point start = Clock::now();
            const int rc = modbus_write_bit(ctx, coil % 8, (coil / 8) % 2 == 0);
            const double took = MsSince(start);
            if (rc == 1) {
                ++confirmed;
                ms.push_back(took);
            }
        }
        modbus_close(ctx);
    } else {
        std::fprintf(stderr, "libmodbus cannot connect: %s\n", modbus_strerror(errno));
    }
    modbus_free(ctx);
    return confirmed;
}

int CompareMasters(const TempDir& dir, int n) {
    const auto sim = StartSim(dir, kComNumber, {"--no-tcp"});
    if (!sim)
        return 1;
    std::vector<double> ours;
    std::vector<double> theirs;
    int oursOk = 0;
    int theirsOk = 0;
    int coil = 0;
    // Alternating blocks, so drift of the machine's load hits both alike. One master at a
    // time: the port is opened exclusively.
    for (int done = 0; done < n; done += kBlock) {
        const int block = std::min(kBlock, n - done);
        oursOk += OurWrites(kBenchBaud, block, coil, ours);
        theirsOk += LibmodbusWrites(sim->PtyPath(), kBenchBaud, block, coil, theirs);
    }
    const Summary a = Summarise(ours);
    const Summary b = Summarise(theirs);
    std::printf("Single-coil write round trip against relaysim on a pty (%d writes each)\n", n);
    std::printf("  %-34s %9s %9s %9s %10s\n", "master", "median ms", "p99 ms", "max ms",
                "confirmed");
    std::printf("  %-34s %9.3f %9.3f %9.3f %6d/%-4d\n", "relaypanel (ExchangeQueue, serial)",
                a.median, a.p99, a.max, oursOk, n);
    std::printf("  %-34s %9.3f %9.3f %9.3f %6d/%-4d\n", "libmodbus modbus_write_bit", b.median,
                b.p99, b.max, theirsOk, n);
    if (b.median > 0)
        std::printf("  ratio ours/libmodbus: median %.3f, p99 %.3f\n\n", a.median / b.median,
                    b.p99 > 0 ? a.p99 / b.p99 : 0.0);
    return oursOk == n && theirsOk == n ? 0 : 1;
}

int ConfirmationBySpeed(const TempDir& dir, int n) {
    std::printf("Write confirmation with relaysim pacing its bytes (%d writes per speed)\n", n);
    std::printf("  minimum: 16 characters + 2 silences of 3.5; paced: what relaysim puts on the\n"
                "  line (request, one silence, reply); excess: our median minus the minimum\n");
    std::printf("  %7s %9s %9s %9s %9s %9s %9s %9s %10s\n", "baud", "minimum", "paced", "median",
                "p99", "excess", "window", "libmodbus", "confirmed");
    int failures = 0;
    for (int baud : kSpeeds) {
        const auto sim = StartSim(dir, kComNumber, {"--no-tcp", "--baud", std::to_string(baud)});
        if (!sim)
            return 1;
        const double characterMs = kBitsPerCharacter * 1000.0 / baud;
        const double minimumMs = (kWireCharacters + 2 * kSilenceCharacters) * characterMs;
        const double pacedMs = (kWireCharacters + kSilenceCharacters) * characterMs;
        std::vector<double> ms;
        int coil = 0;
        const int ok = OurWrites(baud, n, coil, ms);
        // The same simulator answering a standard master, for what the simulator itself adds.
        std::vector<double> reference;
        LibmodbusWrites(sim->PtyPath(), baud, std::max(1, n / 2), coil, reference);
        const Summary s = Summarise(ms);
        const Frame probe = WriteCoilFrame(kUnit, 0, true);
        std::printf("  %7d %9.3f %9.3f %9.3f %9.3f %+9.3f %9d %9.3f %6d/%-4d\n", baud, minimumMs,
                    pacedMs, s.median, s.p99, s.median - minimumMs, ReplyWindowMs(probe, baud),
                    Summarise(reference).median, ok, n);
        if (ok != n)
            ++failures;
    }
    std::printf("  (all times in ms)\n");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int writes = argc > 1 ? std::max(kBlock, std::atoi(argv[1])) : 500;
    const int perSpeed = argc > 2 ? std::max(1, std::atoi(argv[2])) : 40;
    TempDir dir;
    IsolateComMap(dir);

    int rc = CompareMasters(dir, writes);
    rc |= ConfirmationBySpeed(dir, perSpeed);
    return rc;
}
