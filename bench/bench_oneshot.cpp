// A one-shot switch from the command line, `relaypanel --switch N=on`, against mbpoll writing
// the same coil on the same pty paced at 115200 baud by relaysim, each a whole process, in
// alternating pairs; and the program's --version against mbpoll's -V, which is a plain process
// start. The figures are the medians and their ratio (target for the switch: at most 1.0).
//   bench_oneshot [pairs, default 15]
// Needs mbpoll (Debian package mbpoll) on the PATH.
#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/stat.h>
#include <vector>

namespace {

constexpr int kCom = 7;
constexpr int kBaud = 115200;
constexpr int kProcessTimeoutMs = 30000;

double CpuMsOfChildren() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One whole process, start to end, in milliseconds; -1 when it failed. `cpuMs` gets the
// processor time it used, which a busy machine inflates far less than the time it took.
double TimeProcess(const QString& program, const QStringList& arguments,
                   const QProcessEnvironment& env, double& cpuMs) {
    QProcess process;
    process.setProcessEnvironment(env);
    const double cpuBefore = CpuMsOfChildren();
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    if (!process.waitForFinished(kProcessTimeoutMs) ||
        process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed: %s%s\n", qPrintable(program),
                     qPrintable(arguments.join(' ')), process.readAllStandardError().constData(),
                     qPrintable(process.errorString()));
        return -1;
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    cpuMs = CpuMsOfChildren() - cpuBefore;
    return ms;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

struct Pair {
    const char* name;
    QString ours;
    QStringList ourArguments;
    QStringList mbpollArguments;
    std::vector<std::string> reset; // simulator commands before each run
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const QString mbpoll = QStandardPaths::findExecutable(QStringLiteral("mbpoll"));
    if (mbpoll.isEmpty()) {
        std::fprintf(stderr, "mbpoll is not on the PATH (apt-get install mbpoll)\n");
        return 2;
    }
    TempDir dir;
    const QString folder = QString::fromStdString(dir.Path());
    QDir().mkpath(folder + "/ports");
    // A runtime folder of its own: no window of the user's takes the commands.
    QDir().mkpath(folder + "/run");
    ::chmod(dir.File("run").c_str(), 0700);
    const QString settings = folder + "/relaypanel.ini";
    {
        QFile file(settings);
        if (!file.open(QIODevice::WriteOnly))
            return 2;
        file.write(QStringLiteral("[Settings]\r\nID0=1\r\nID1=2\r\n[Connection]\r\nPort=COM%1\r\n"
                                  "Baud=%2\r\n")
                       .arg(kCom)
                       .arg(kBaud)
                       .toLatin1());
    }
    SimProcess sim({"--ports", dir.File("ports"), "--com", std::to_string(kCom), "--no-tcp",
                    "--baud", std::to_string(kBaud)});
    if (!sim.Ready()) {
        std::fprintf(stderr, "relaysim: %s\n", sim.Error().c_str());
        return 2;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(name);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), folder + "/run");

    const QString pty = QString::fromStdString(sim.PtyPath());
    const std::vector<Pair> runs = {
        {"--version against mbpoll -V", RELAYPANEL_PATH, {"--version"}, {"-V"}, {}},
        {"--switch 3=on against mbpoll writing coil 3",
         RELAYPANEL_PATH,
         {"--settings", settings, "--switch", "3=on"},
         {"-m", "rtu", "-a", "1", "-b", QString::number(kBaud), "-P", "none", "-t", "0", "-0", "-r",
          "3", pty, "1"},
         {"coils 1 00"}},
    };
    int status = 0;
    for (const Pair& run : runs) {
        std::vector<double> ours;
        std::vector<double> theirs;
        std::vector<double> oursCpu;
        std::vector<double> theirsCpu;
        // Alternating, ours first in one pair and mbpoll first in the next, so neither always
        // finds the caches warmed by the other.
        for (int i = 0; i < pairs; ++i) {
            for (int turn = 0; turn < 2; ++turn) {
                const bool oursNow = (turn == 0) == (i % 2 == 0);
                for (const std::string& command : run.reset)
                    sim.Ok(command);
                double cpu = 0;
                const double ms = oursNow ? TimeProcess(run.ours, run.ourArguments, env, cpu)
                                          : TimeProcess(mbpoll, run.mbpollArguments, env, cpu);
                if (ms < 0)
                    return 1;
                (oursNow ? ours : theirs).push_back(ms);
                (oursNow ? oursCpu : theirsCpu).push_back(cpu);
            }
        }
        const double a = Median(ours);
        const double b = Median(theirs);
        const double aCpu = Median(oursCpu);
        const double bCpu = Median(theirsCpu);
        std::printf("%s (median of %d)\n  whole process: relaypanel %7.1f ms  mbpoll %7.1f ms  "
                    "ratio %.2f\n  processor time: relaypanel %7.1f ms  mbpoll %7.1f ms  "
                    "ratio %.2f\n",
                    run.name, pairs, a, b, b > 0 ? a / b : 0.0, aCpu, bCpu,
                    bCpu > 0 ? aCpu / bCpu : 0.0);
        if (std::string(run.name).find("--switch") != std::string::npos && b > 0 && a / b > 1.0)
            status = 1;
    }
    return status;
}
