// How long the device finder takes over all 247 addresses of a line, against mbpoll (libmodbus's
// command-line master) polling the same addresses with the shortest time-out at which it still
// finds the prompt devices. Both on the same relaysim, paced at the line's speed, with relay
// boards at 7 and 200, a temperature sensor at 3 and a slow board at 100 (40 ms turnaround) that
// the finder must find as well; rounds alternate, so the machine's load falls on both.
// Targets: 8 s at 115200 baud, 30 s at 9600, and at most 1.1 times mbpoll's time.
//   bench_scan [rounds per speed, default 3]
// Needs mbpoll (Debian package mbpoll) and stdbuf (coreutils) on the PATH.
#include "bench_support.h"
#include "panel/panel_controller.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kComNumber = 1;
constexpr int kFirstAddress = 1;
constexpr int kLastAddress = 247;
// Longer than the slowest reply takes to come over the paced line.
constexpr int kQuietMs = 200;
// Longer than any scan may take: a round that runs into it has failed.
constexpr int kRoundLimitMs = 300000;

struct Speed {
    int baud;
    double targetSeconds;
};
constexpr Speed kSpeeds[] = {{115200, 8.0}, {9600, 30.0}};

// What the line holds, and what the finder must report: address and kind. The prompt devices,
// which mbpoll is timed to find, and a slow board behind them.
const std::map<int, FoundKind> kPrompt = {
    {3, FoundKind::TemperatureSensor},
    {7, FoundKind::RelayBoard},
    {200, FoundKind::RelayBoard},
};
constexpr int kSlowBoard = 100;
constexpr int kSlowTurnaroundMs = 40;
const std::map<int, FoundKind> kExpected = [] {
    auto all = kPrompt;
    all[kSlowBoard] = FoundKind::RelayBoard;
    return all;
}();
constexpr double kMaxRatio = 1.1;
// mbpoll's time-outs tried, longest first (seconds, as its -o takes them; 0.01 is its least).
const QStringList kMbpollTimeouts = {"1.00", "0.50", "0.20", "0.10", "0.05",
                                     "0.04", "0.03", "0.02", "0.01"};

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Round {
    bool ran = false;
    double seconds = 0;
    std::map<int, FoundKind> found; // mbpoll's answers are all counted as relay boards
    QString failure;
};

// One scan of the whole address range at one speed, driven by the event loop as the program's
// own scan command drives it.
Round OurScan(int baud) {
    PanelController panel;
    ScanPlan plan;
    plan.port = QStringLiteral("COM%1").arg(kComNumber);
    plan.speeds = {baud};
    plan.firstAddress = kFirstAddress;
    plan.lastAddress = kLastAddress;
    Round round;
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&panel, &PanelController::DeviceFound, &loop,
                     [&](const FoundDevice& d) { round.found[d.address] = d.kind; });
    QObject::connect(&panel, &PanelController::ScanFinished, &loop, [&](bool, const QString& why) {
        finished = true;
        round.failure = why;
        loop.quit();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    const Clock::time_point start = Clock::now();
    panel.StartScan(plan);
    if (panel.Scanning()) {
        limit.start(kRoundLimitMs);
        loop.exec();
    }
    round.seconds = SecondsSince(start);
    round.ran = finished && round.failure.isEmpty();
    if (!finished) {
        panel.CancelScan();
        round.failure = QStringLiteral("no end within %1 s").arg(kRoundLimitMs / 1000);
    }
    return round;
}

// One mbpoll run: a single read of the 8 coils at each address of `addresses`, one after another,
// each given `timeout` seconds. stdbuf makes its results line-buffered, so they stay in order
// with its errors, which it writes to stderr.
Round Mbpoll(const std::string& pty, int baud, const QString& timeout, const QString& addresses) {
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QStringList args = {"-oL",     "mbpoll", "-m",
                              "rtu",     "-b",     QString::number(baud),
                              "-P",      "none",   "-a",
                              addresses, "-0",     "-r",
                              "0",       "-c",     "8",
                              "-t",      "0",      "-1",
                              "-o",      timeout,  QString::fromStdString(pty)};
    Round round;
    const Clock::time_point start = Clock::now();
    process.start(QStringLiteral("stdbuf"), args);
    if (!process.waitForStarted(5000)) {
        round.failure = QStringLiteral("stdbuf mbpoll did not start: ") + process.errorString();
        return round;
    }
    if (!process.waitForFinished(kRoundLimitMs)) {
        process.kill();
        process.waitForFinished(5000);
        round.failure = QStringLiteral("mbpoll did not end");
        return round;
    }
    round.seconds = SecondsSince(start);
    round.ran = true;
    // "-- Polling slave N..." then either the values ("[0]: 1") or "Read ... failed: REASON".
    // A value or a Modbus exception is an answer; a time-out or a broken frame is not.
    int slave = -1;
    const QStringList lines = QString::fromLocal8Bit(process.readAll()).split('\n');
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.startsWith(QStringLiteral("-- Polling slave "))) {
            slave = line.mid(17).section('.', 0, 0).toInt();
        } else if (slave > 0 && line.startsWith('[')) {
            round.found[slave] = FoundKind::RelayBoard;
        } else if (slave > 0 && line.contains(QStringLiteral("failed:")) &&
                   !line.contains(QStringLiteral("timed out")) &&
                   !line.contains(QStringLiteral("CRC")) &&
                   !line.contains(QStringLiteral("Invalid"))) {
            round.found[slave] = FoundKind::OtherDevice;
        }
    }
    if (process.exitStatus() != QProcess::NormalExit)
        round.failure = QStringLiteral("mbpoll crashed");
    return round;
}

bool FoundAllOurs(const Round& round) {
    return round.ran && round.found == kExpected;
}

// mbpoll at its shortest time-out is asked only to hear the prompt devices.
bool FoundAllMbpoll(const Round& round) {
    if (!round.ran)
        return false;
    for (const auto& [address, kind] : kPrompt)
        if (!round.found.count(address))
            return false;
    return true;
}

QString AddressList(const std::map<int, FoundKind>& found) {
    QStringList list;
    for (const auto& [address, kind] : found)
        list << QString::number(address);
    return list.isEmpty() ? QStringLiteral("none") : list.join(',');
}

// The shortest of mbpoll's time-outs at which it still hears every device. Only the devices'
// addresses are polled: a silent address costs the whole time-out whatever it is, and at 1 s
// each, 244 of them would take four minutes a try.
QString ShortestMbpollTimeout(const std::string& pty, int baud) {
    QStringList addresses;
    for (const auto& [address, kind] : kPrompt)
        addresses << QString::number(address);
    QString shortest;
    for (const QString& timeout : kMbpollTimeouts) {
        const Round round = Mbpoll(pty, baud, timeout, addresses.join(','));
        const bool all = FoundAllMbpoll(round);
        std::printf("    mbpoll -o %s on %s: %s\n", qPrintable(timeout),
                    qPrintable(addresses.join(',')),
                    all ? "all found" : qPrintable("found " + AddressList(round.found)));
        if (!all)
            break;
        shortest = timeout;
    }
    return shortest;
}

int BenchSpeed(const TempDir& dir, const Speed& speed, int rounds) {
    const std::string baud = std::to_string(speed.baud);
    std::vector<std::string> args = {"--no-tcp", "--baud", baud};
    for (const auto& [address, kind] : kExpected) {
        args.push_back("--device");
        args.push_back(std::string(kind == FoundKind::TemperatureSensor ? "sensor" : "board") +
                       ":" + std::to_string(address) + "@" + baud +
                       (address == kSlowBoard ? "+" + std::to_string(kSlowTurnaroundMs) : ""));
    }
    const auto simProcess = StartSim(dir, kComNumber, args);
    if (!simProcess)
        return 1;
    SimProcess& sim = *simProcess;
    std::printf("%d baud, addresses %d-%d, devices at 3 (sensor), 7 and 200 (boards), slow board "
                "at %d\n",
                speed.baud, kFirstAddress, kLastAddress, kSlowBoard);
    const QString timeout = ShortestMbpollTimeout(sim.PtyPath(), speed.baud);
    if (timeout.isEmpty()) {
        std::printf("    mbpoll found not all devices even at %s s\n",
                    qPrintable(kMbpollTimeouts.front()));
        return 1;
    }
    std::printf("    shortest mbpoll time-out that finds the prompt three: %s s\n",
                qPrintable(timeout));
    // A reply the last try gave up on may still be coming over the paced line: let it end, or
    // the first round would take it for a device at the address it probes.
    {
        QEventLoop quiet;
        QTimer::singleShot(kQuietMs, Qt::PreciseTimer, &quiet, &QEventLoop::quit);
        quiet.exec();
    }
    const QString everyAddress = QStringLiteral("%1:%2").arg(kFirstAddress).arg(kLastAddress);
    std::vector<double> ours;
    std::vector<double> theirs;
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        // Alternating which goes first, so neither always follows the other.
        Round a;
        Round b;
        if (r % 2 == 0) {
            a = OurScan(speed.baud);
            b = Mbpoll(sim.PtyPath(), speed.baud, timeout, everyAddress);
        } else {
            b = Mbpoll(sim.PtyPath(), speed.baud, timeout, everyAddress);
            a = OurScan(speed.baud);
        }
        const bool aAll = FoundAllOurs(a);
        const bool bAll = FoundAllMbpoll(b);
        std::printf("    round %d: relaypanel %7.2f s (%s%s)   mbpoll %7.2f s (%s)\n", r + 1,
                    a.seconds, aAll ? "all found" : qPrintable("found " + AddressList(a.found)),
                    a.failure.isEmpty() ? "" : qPrintable(", " + a.failure), b.seconds,
                    bAll ? "all found" : qPrintable("found " + AddressList(b.found)));
        std::fflush(stdout);
        if (a.ran)
            ours.push_back(a.seconds);
        if (b.ran)
            theirs.push_back(b.seconds);
        failures += (aAll ? 0 : 1) + (bAll ? 0 : 1);
    }
    const double a = Median(ours);
    const double b = Median(theirs);
    const double ratio = b > 0 ? a / b : 0.0;
    std::printf("  %d baud: relaypanel median %.2f s (target %.0f s: %s), mbpoll -o %s median "
                "%.2f s, ratio ours/mbpoll %.2f (target %.1f: %s)\n\n",
                speed.baud, a, speed.targetSeconds, a <= speed.targetSeconds ? "met" : "missed",
                qPrintable(timeout), b, ratio, kMaxRatio, ratio <= kMaxRatio ? "met" : "missed");
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    TempDir dir;
    IsolateComMap(dir);

    std::printf("Device scan over all addresses against relaysim paced at the line's speed: "
                "relaypanel's finder against mbpoll, %d alternating rounds per speed\n\n",
                rounds);
    int rc = 0;
    for (const Speed& speed : kSpeeds)
        rc |= BenchSpeed(dir, speed, rounds);
    return rc;
}
