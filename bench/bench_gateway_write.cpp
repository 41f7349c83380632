// A coil write's round trip over Modbus TCP on loopback: the program's path (the controller's
// queue over the gateway link) against libmodbus's modbus_write_bit, both against the same
// libmodbus server, in alternating blocks over several rounds.
//
// Usage: bench_gateway_write [writes per block, default 200] [rounds, default 5]
#include "panel/panel_controller.h"
#include "support/libmodbus_server.h"

#include <modbus/modbus.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using SteadyClock = std::chrono::steady_clock;

// Elapsed time since start in milliseconds, as a fraction, so sub-millisecond loopback round trips
// are not rounded to zero.
double MsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// Sorts its own copy. An empty list gives 0. With an even count it takes the upper of the two
// middle values: for 4 samples, index 2.
double Median(std::vector<double> ms) {
    if (ms.empty())
        return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// Each write runs a nested event loop until the controller's callback quits it, so one write is
// timed from queueing to its judged reply. It stops at the first unconfirmed write. `coil` is
// shared with the libmodbus writes, so both continue one sequence.
bool OurWrites(PanelController& panel, int n, int& coil, std::vector<double>& ms) {
    for (int i = 0; i < n; ++i, ++coil) {
        QEventLoop loop;
        bool ok = false;
        const SteadyClock::time_point start = SteadyClock::now();
        // Channel is coil % 8. The state flips every eight coils: coils 0..7 switch on, 8..15 off,
        // 16..23 on again.
        panel.SwitchChannel(coil % 8, (coil / 8) % 2 == 0, [&](const CommandResult& r) {
            ok = r.Ok();
            loop.quit();
        });
        loop.exec();
        if (!ok)
            return false;
        ms.push_back(MsSince(start));
    }
    return true;
}

bool LibmodbusWrites(modbus_t* ctx, int n, int& coil, std::vector<double>& ms) {
    for (int i = 0; i < n; ++i, ++coil) {
        const SteadyClock::time_point start = SteadyClock::now();
        // modbus_write_bit returns the number of coils written, so anything but 1 is a failure,
        // told through errno.
        if (modbus_write_bit(ctx, coil % 8, (coil / 8) % 2 == 0) != 1) {
            std::fprintf(stderr, "modbus_write_bit: %s\n", modbus_strerror(errno));
            return false;
        }
        ms.push_back(MsSince(start));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // atoi gives 0 for text that is no number, so max makes a block at least one write: "abc"
    // gives 1.
    const int block = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    LibmodbusServer server(1);
    if (!server.Ok()) {
        std::fprintf(stderr, "the libmodbus server did not start\n");
        return 1;
    }

    PanelController panel;
    panel.SetReadBoardsAtConnect(false);
    // Board 0 at unit 1, the same unit libmodbus is set to below, so both paths write to one
    // device.
    panel.SetBoardAddressText(0, QStringLiteral("1"));
    LinkSettings link;
    link.port = kLan;
    link.host = QStringLiteral("127.0.0.1");
    link.tcpPort = QString::number(server.Port());
    link.protocol = LanProtocol::ModbusTcp;
    panel.SetLinkSettings(link);
    {
        QEventLoop loop;
        QObject::connect(&panel, &PanelController::LinkStateChanged, &loop, [&](LinkState s) {
            if (s != LinkState::Connecting)
                loop.quit();
        });
        // The loop only runs if Connect left the state at Connecting. A connect that finished
        // inside the call has already sent its signal, and a loop started then would never quit.
        panel.Connect();
        if (panel.State() == LinkState::Connecting)
            loop.exec();
    }
    if (panel.State() != LinkState::Up) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(panel.LinkStateText()));
        return 1;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", server.Port());
    if (!ctx || modbus_set_slave(ctx, 1) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus cannot connect: %s\n", modbus_strerror(errno));
        return 1;
    }

    std::printf("Modbus TCP coil write round trip on loopback, %d rounds of %d writes each\n",
                rounds, block);
    std::printf("%-6s %12s %12s %8s\n", "round", "ours ms", "libmodbus ms", "ratio");
    std::vector<double> allOurs, allTheirs;
    int coil = 0;
    bool ok = true;
    // A failed round ends the run; its partial samples are neither printed nor pooled.
    for (int round = 1; round <= rounds && ok; ++round) {
        std::vector<double> ours, theirs;
        // Alternating which goes first, so neither always has the warmer caches.
        if (round % 2 == 1)
            ok = OurWrites(panel, block, coil, ours) && LibmodbusWrites(ctx, block, coil, theirs);
        else
            ok = LibmodbusWrites(ctx, block, coil, theirs) && OurWrites(panel, block, coil, ours);
        if (!ok)
            break;
        // A ratio above 1 means the controller's path was slower than libmodbus in that round.
        std::printf("%-6d %12.3f %12.3f %8.2f\n", round, Median(ours), Median(theirs),
                    Median(ours) / Median(theirs));
        allOurs.insert(allOurs.end(), ours.begin(), ours.end());
        allTheirs.insert(allTheirs.end(), theirs.begin(), theirs.end());
    }
    // The libmodbus context is closed and freed before the failure check, so both exits release
    // it.
    modbus_close(ctx);
    modbus_free(ctx);
    if (!ok) {
        std::fprintf(stderr, "a write was not confirmed\n");
        return 1;
    }
    // The median over every pooled sample, not the median of the round medians.
    const double ratio = Median(allOurs) / Median(allTheirs);
    std::printf("median   ours %.3f ms, libmodbus %.3f ms, ratio %.2f (%s 1.0)\n", Median(allOurs),
                Median(allTheirs), ratio, ratio <= 1.0 ? "within" : "ABOVE");
    return 0;
}
