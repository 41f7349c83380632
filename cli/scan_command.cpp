// The device finder on the command line.
#include "cli/scan_command.h"

#include "link/com_map.h"
#include "panel/panel_controller.h"
#include "vcl/inifile.h"

#include <QEventLoop>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

// Also the status when the scan ends early with a reason; 0 needs at least one device printed.
constexpr int kNothingFoundExit = 1;

} // namespace

// Loads the settings, lays the options on them, builds the plan, then runs a local event loop
// until the panel reports the scan finished; the exit status comes only from how many DeviceFound
// signals arrived.
int RunScan(const CommandLineOptions& options) {
    PanelController panel;
    QString unreadable;
    // A settings file that exists but cannot be read ends with the bad-usage status 2 before any
    // line is opened.
    if (!LoadPanelForCommand(options, panel, &unreadable)) {
        std::fprintf(stderr, "relaypanel: cannot read the settings file '%s'\n",
                     qPrintable(unreadable));
        return kBadUsageExit;
    }
    const LinkSettings link = WithLinkOptions(panel.Link(), options);
    // The second look's window is the line's own, as the options set it.
    panel.SetLinkSettings(link);

    ScanPlan plan;
    plan.port = link.port;
    // Without --formats only the link's own format is tried.
    plan.formats = options.formats.isEmpty() ? QStringList{link.format} : options.formats;
    plan.host = link.host;
    plan.tcpPort = link.tcpPort.toInt();
    plan.protocol = link.protocol;
    // Without speeds given, the standard list kScanSpeeds is tried.
    plan.speeds = options.speeds.isEmpty() ? kScanSpeeds : options.speeds;
    plan.firstAddress = options.firstAddress;
    plan.lastAddress = options.lastAddress;

    // Progress and its erase codes go to a terminal only, so a redirected standard error carries
    // just the failure line.
    const bool progressShown = isatty(STDERR_FILENO) == 1;
    int found = 0;
    QString failure;
    QEventLoop loop;
    if (plan.port == kLan)
        std::printf("Scanning LAN %s:%d, addresses %d-%d\n", qPrintable(plan.host), plan.tcpPort,
                    plan.firstAddress, plan.lastAddress);
    else
        std::printf("Scanning %s at %s baud, formats %s, addresses %d-%d\n", qPrintable(plan.port),
                    qPrintable([&] {
                        QStringList speeds;
                        for (int baud : plan.speeds)
                            speeds << QString::number(baud);
                        return speeds.join(QLatin1Char(','));
                    }()),
                    qPrintable(plan.formats.join(QLatin1Char(','))), plan.firstAddress,
                    plan.lastAddress);
    std::printf("%-8s %-6s %-7s %-30s %s\n", "speed", "format", "address", "what it is",
                "reply ms");
    std::fflush(stdout);
    QObject::connect(&panel, &PanelController::DeviceFound, &loop, [&](const FoundDevice& d) {
        ++found;
        if (progressShown)
            std::fputs("\r\033[K", stderr);
        std::printf("%-8s %-6s %-7d %-30s %s\n",
                    d.baud > 0 ? qPrintable(QString::number(d.baud)) : "LAN", qPrintable(d.format),
                    d.address, qPrintable(FoundKindText(d.kind)),
                    d.replyMs >= 0 ? qPrintable(QString::number(d.replyMs, 'f', 1)) : "");
        std::fflush(stdout);
    });
    QObject::connect(&panel, &PanelController::ScanProgressed, &loop, [&](const ScanProgress& p) {
        if (!progressShown)
            return;
        // The percentage is done*100/total capped at 100, and 0 when total is 0; for example 37 of
        // 740 addresses done shows 5%.
        std::fprintf(stderr, "\r\033[K%s, address %d, %d found (%d%%)",
                     p.baud > 0 ? qPrintable(QStringLiteral("%1 baud %2").arg(p.baud).arg(p.format))
                                : "LAN",
                     p.address, p.found, p.total > 0 ? std::min(100, p.done * 100 / p.total) : 0);
    });
    // The success flag is not used; only a non-empty reason is kept, to be printed after the loop.
    QObject::connect(&panel, &PanelController::ScanFinished, &loop, [&](bool, const QString& why) {
        failure = why;
        loop.quit();
    });
    panel.StartScan(plan);
    // The loop runs only while the panel is still scanning: a scan that ended inside StartScan
    // already called quit, and a quit before exec does not stop a later exec.
    if (panel.Scanning())
        loop.exec();
    if (progressShown)
        std::fputs("\r\033[K", stderr);
    if (!failure.isEmpty())
        std::fprintf(stderr, "relaypanel: %s\n", qPrintable(failure));
    return found > 0 ? 0 : kNothingFoundExit;
}
