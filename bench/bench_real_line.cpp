// Lines as they are in the field, against relaysim on a pty, ours against libmodbus with its
// default settings on the same simulator, in alternating blocks:
// 1. What a silent board costs: a coil write's and a coil read's time from the call to its
//    outcome, at 2400 and 115200 baud. Ours ends with its reply window; libmodbus with its
//    response time-out.
// 2. A slow board (40 ms turnaround) behind a slow USB adapter (16 ms latency timer): how many
//    bistable presses are confirmed, and the median press to confirmation, at 115200 and 2400.
//   bench_real_line [silent commands per kind and speed, default 10]
//                   [presses at 115200, default 200] [presses at 2400, default 50]
#include "bench_support.h"
#include "modbus/frames.h"
#include "modbus/reply_wait.h"
#include "panel/panel_controller.h"
#include "panel/panel_test_hook.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <modbus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kComNumber = 1;
constexpr std::uint8_t kUnit = 1;
// The panel's first channel: board 0's first coil, at bus address kUnit.
constexpr int kChannel = 0;
constexpr int kCoil = 0;
// The slow board and its adapter.
constexpr int kTurnaroundMs = 40;
constexpr int kAdapterLatencyMs = 16;
// Longer than any one command may take: a wait that runs into it has failed.
constexpr int kCommandLimitMs = 20000;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::unique_ptr<SimProcess> StartSimAt(const TempDir& dir, int baud,
                                       const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--no-tcp", "--baud", std::to_string(baud)};
    args.insert(args.end(), extra.begin(), extra.end());
    return StartSim(dir, kComNumber, args);
}

// Runs the event loop until the panel's line is free and nothing waits for it.
bool Settle(PanelController& panel) {
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(&panel, &PanelController::BusyChanged, &loop, [&](bool busy) {
        if (!busy && PanelTestHook::Waiting(panel) == 0)
            loop.quit();
    });
    limit.start(kCommandLimitMs);
    while ((panel.Busy() || PanelTestHook::Waiting(panel) > 0) && limit.isActive())
        loop.exec();
    return PanelTestHook::Idle(panel);
}

// The panel connected to the simulator's port as the operator connects it, the reads every
// connect makes done.
std::unique_ptr<PanelController> ConnectedPanel(int baud) {
    auto panel = std::make_unique<PanelController>();
    panel->SetBoardAddressText(0, QString::number(kUnit));
    panel->SetBoardAddressText(1, QString::number(kUnit + 1));
    LinkSettings link;
    link.port = QStringLiteral("COM%1").arg(kComNumber);
    link.baud = QString::number(baud);
    panel->SetLinkSettings(link);
    panel->Connect();
    if (panel->State() != LinkState::Up) {
        std::fprintf(stderr, "cannot connect: %s\n", qPrintable(panel->LinkStateText()));
        return nullptr;
    }
    if (!Settle(*panel)) {
        std::fprintf(stderr, "the reads at connect did not end\n");
        return nullptr;
    }
    return panel;
}

// From the call to its Done, the event loop doing the waiting.
double TimedCommand(const std::function<void(PanelController::Done)>& issue,
                    CommandResult& result) {
    QEventLoop loop;
    bool ended = false;
    double took = -1;
    QTimer::singleShot(kCommandLimitMs, &loop, &QEventLoop::quit);
    const Clock::time_point start = Clock::now();
    issue([&](const CommandResult& r) {
        took = MsSince(start);
        result = r;
        ended = true;
        loop.quit();
    });
    if (!ended)
        loop.exec();
    return took;
}

// libmodbus as a program using it out of the box sets it up: only the port and the unit.
modbus_t* LibmodbusConnect(const std::string& device, int baud) {
    modbus_t* ctx = modbus_new_rtu(device.c_str(), baud, 'N', 8, 1);
    if (!ctx)
        return nullptr;
    if (modbus_set_slave(ctx, kUnit) != 0 || modbus_connect(ctx) != 0) {
        std::fprintf(stderr, "libmodbus cannot connect: %s\n", modbus_strerror(errno));
        modbus_free(ctx);
        return nullptr;
    }
    return ctx;
}

void LibmodbusClose(modbus_t* ctx) {
    modbus_close(ctx);
    modbus_free(ctx);
}

struct Costs {
    std::vector<double> write;
    std::vector<double> read;
    int unanswered = 0; // commands that ended without a reply, as they should
    int total = 0;
};

void OurSilentBlock(int baud, int n, Costs& costs) {
    const auto panel = ConnectedPanel(baud);
    if (!panel)
        return;
    for (int i = 0; i < n; ++i) {
        CommandResult result;
        const double w = TimedCommand(
            [&](PanelController::Done done) {
                panel->SwitchChannel(kChannel, i % 2 == 0, std::move(done));
            },
            result);
        costs.write.push_back(w);
        costs.unanswered += result.reason == Reason::NoReply ? 1 : 0;
        const double r = TimedCommand(
            [&](PanelController::Done done) { panel->ReadRelays(0, std::move(done)); }, result);
        costs.read.push_back(r);
        costs.unanswered += result.reason == Reason::NoReply ? 1 : 0;
        costs.total += 2;
    }
}

void LibmodbusSilentBlock(const std::string& device, int baud, int n, Costs& costs) {
    modbus_t* ctx = LibmodbusConnect(device, baud);
    if (!ctx)
        return;
    std::uint8_t bits[8];
    for (int i = 0; i < n; ++i) {
        Clock::time_point start = Clock::now();
        int rc = modbus_write_bit(ctx, kCoil, i % 2 == 0);
        costs.write.push_back(MsSince(start));
        costs.unanswered += rc == -1 && errno == ETIMEDOUT ? 1 : 0;
        start = Clock::now();
        rc = modbus_read_bits(ctx, kCoil, 8, bits);
        costs.read.push_back(MsSince(start));
        costs.unanswered += rc == -1 && errno == ETIMEDOUT ? 1 : 0;
        costs.total += 2;
    }
    LibmodbusClose(ctx);
}

int SilentBoard(const TempDir& dir, int perKind) {
    std::printf("A silent board: a coil write's and a coil read's time from the call to its "
                "outcome (%d of each per master and speed)\n",
                perKind);
    {
        modbus_t* ctx = modbus_new_rtu("/dev/null", 9600, 'N', 8, 1);
        std::uint32_t s = 0;
        std::uint32_t us = 0;
        if (ctx && modbus_get_response_timeout(ctx, &s, &us) == 0)
            std::printf("  libmodbus's default response time-out: %.3f s\n", s + us / 1e6);
        if (ctx)
            modbus_free(ctx);
    }
    std::printf("  %7s %-10s %9s %9s %9s %9s %12s\n", "baud", "command", "window", "ours",
                "libmodbus", "ours/lib", "no reply");
    int failures = 0;
    for (int baud : {2400, 115200}) {
        const auto sim = StartSimAt(dir, baud, {});
        if (!sim)
            return 1;
        if (!sim->Ok("fault all silence")) {
            std::fprintf(stderr, "relaysim: %s\n", sim->Error().c_str());
            return 1;
        }
        Costs ours;
        Costs theirs;
        // Two alternating blocks: the port is opened by one master at a time.
        const int first = (perKind + 1) / 2;
        OurSilentBlock(baud, first, ours);
        LibmodbusSilentBlock(sim->PtyPath(), baud, first, theirs);
        LibmodbusSilentBlock(sim->PtyPath(), baud, perKind - first, theirs);
        OurSilentBlock(baud, perKind - first, ours);
        // The panel's line is 8N1: 10 bits a character.
        const ReplyTiming timing{0, kBitsPerCharacter};
        const int writeWindow = ReplyWindowMs(WriteCoilFrame(kUnit, kCoil, true), baud, timing);
        const int readWindow = ReplyWindowMs(ReadCoilsFrame(kUnit), baud, timing);
        const double ow = Median(ours.write);
        const double tw = Median(theirs.write);
        const double orr = Median(ours.read);
        const double tr = Median(theirs.read);
        std::printf("  %7d %-10s %9d %9.1f %9.1f %9.2f %5d/%d,%d/%d\n", baud, "write", writeWindow,
                    ow, tw, tw > 0 ? ow / tw : 0.0, ours.unanswered, ours.total, theirs.unanswered,
                    theirs.total);
        std::printf("  %7d %-10s %9d %9.1f %9.1f %9.2f\n", baud, "read", readWindow, orr, tr,
                    tr > 0 ? orr / tr : 0.0);
        std::fflush(stdout);
        if (ours.unanswered != ours.total || theirs.unanswered != theirs.total ||
            ours.total != 2 * perKind)
            ++failures;
    }
    std::printf("  (medians in ms; window: ours, as ReplyWindowMs gives it for the line; no "
                "reply: commands that ended unanswered, ours,libmodbus)\n\n");
    return failures == 0 ? 0 : 1;
}

struct Presses {
    int confirmed = 0;
    int total = 0;
    std::vector<double> ms; // press to confirmation, confirmed presses only
};

// BISTABIL presses of the panel's first channel, each run to its end before the next; a press is
// confirmed when the channel shows the relay it commanded.
void OurPressBlock(int baud, int n, Presses& presses) {
    const auto panel = ConnectedPanel(baud);
    if (!panel)
        return;
    panel->SetChannelMode(kChannel, static_cast<int>(ChannelMode::Bistable));
    for (int i = 0; i < n; ++i) {
        const Shown wanted = panel->ChannelAt(kChannel).OutState == 0 ? Shown::On : Shown::Off;
        double confirmedAt = -1;
        const Clock::time_point start = Clock::now();
        const QMetaObject::Connection shown = QObject::connect(
            panel.get(), &PanelController::ChannelChanged, panel.get(), [&](int changed) {
                if (changed == kChannel && confirmedAt < 0 &&
                    panel->ChannelAt(kChannel).shown == wanted)
                    confirmedAt = MsSince(start);
            });
        panel->Press(kChannel);
        Settle(*panel);
        QObject::disconnect(shown);
        ++presses.total;
        if (confirmedAt >= 0) {
            ++presses.confirmed;
            presses.ms.push_back(confirmedAt);
        }
    }
}

void LibmodbusPressBlock(const std::string& device, int baud, int n, bool& on, Presses& presses) {
    modbus_t* ctx = LibmodbusConnect(device, baud);
    if (!ctx)
        return;
    for (int i = 0; i < n; ++i) {
        on = !on;
        const Clock::time_point start = Clock::now();
        const int rc = modbus_write_bit(ctx, kCoil, on);
        const double took = MsSince(start);
        ++presses.total;
        if (rc == 1) {
            ++presses.confirmed;
            presses.ms.push_back(took);
        } else {
            // Not switched: the next write asks for the same state again, as our press does.
            on = !on;
        }
    }
    LibmodbusClose(ctx);
}

int SlowBoard(const TempDir& dir, int presses115200, int presses2400) {
    std::printf("A slow board (turnaround %d ms) behind a slow adapter (latency %d ms): "
                "bistable presses confirmed\n",
                kTurnaroundMs, kAdapterLatencyMs);
    std::printf("  %7s %7s %9s %14s %14s %11s %11s %9s\n", "baud", "presses", "window",
                "ours confirmed", "lib confirmed", "ours median", "lib median", "ours/lib");
    int failures = 0;
    const std::pair<int, int> runs[] = {{115200, presses115200}, {2400, presses2400}};
    for (const auto& [baud, n] : runs) {
        const auto sim = StartSimAt(dir, baud,
                                    {"--turnaround", std::to_string(kTurnaroundMs),
                                     "--adapter-latency", std::to_string(kAdapterLatencyMs)});
        if (!sim)
            return 1;
        Presses ours;
        Presses theirs;
        bool on = false;
        constexpr int kBlocks = 4;
        for (int b = 0; b < kBlocks; ++b) {
            const int block = n / kBlocks + (b < n % kBlocks ? 1 : 0);
            if (b % 2 == 0) {
                OurPressBlock(baud, block, ours);
                LibmodbusPressBlock(sim->PtyPath(), baud, block, on, theirs);
            } else {
                LibmodbusPressBlock(sim->PtyPath(), baud, block, on, theirs);
                OurPressBlock(baud, block, ours);
            }
        }
        const ReplyTiming timing{0, kBitsPerCharacter};
        const double om = Median(ours.ms);
        const double tm = Median(theirs.ms);
        std::printf("  %7d %7d %9d %5d/%-4d %4.0f%% %5d/%-4d %4.0f%% %11.1f %11.1f %9.2f\n", baud,
                    n, ReplyWindowMs(WriteCoilFrame(kUnit, kCoil, true), baud, timing),
                    ours.confirmed, ours.total,
                    ours.total ? 100.0 * ours.confirmed / ours.total : 0.0, theirs.confirmed,
                    theirs.total, theirs.total ? 100.0 * theirs.confirmed / theirs.total : 0.0, om,
                    tm, tm > 0 ? om / tm : 0.0);
        std::fflush(stdout);
        if (ours.total != n || theirs.total != n)
            ++failures;
    }
    std::printf("  (times in ms; window: ours for a write on the line; medians of confirmed "
                "presses, press to confirmation)\n");
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int silent = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const int presses115200 = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    const int presses2400 = argc > 3 ? std::max(1, std::atoi(argv[3])) : 50;
    TempDir dir;
    IsolateComMap(dir);

    int rc = SilentBoard(dir, silent);
    rc |= SlowBoard(dir, presses115200, presses2400);
    return rc;
}
