// The device finder on the command line.
#include "app/scan_command.h"

#include "link/com_map.h"
#include "panel/panel_controller.h"
#include "vcl/inifile.h"

#include <QEventLoop>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace {

// This exit status is used whenever no device was found, whether or not the scan itself failed.
constexpr int kNothingFoundExit = 1;

} // namespace

// The finder runs without a window. A local event loop runs until the panel reports ScanFinished.
// The result is 0 whenever at least one device was found, even if a failure came afterwards.
int RunScan(const CommandLineOptions& options) {
    PanelController panel;
    QString unreadable;
    if (!LoadPanelForCommand(options, panel, &unreadable)) {
        std::fprintf(stderr, "relaypanel: cannot read the settings file '%s'\n",
                     qPrintable(unreadable));
        return kBadUsageExit;
    }
    const LinkSettings link = WithLinkOptions(panel.Link(), options);

    ScanPlan plan;
    plan.port = link.port;
    plan.format = link.format;
    plan.host = link.host;
    plan.tcpPort = link.tcpPort.toInt();
    // With no speeds on the command line, the scan tries kScanSpeeds.
    plan.speeds = options.speeds.isEmpty() ? kScanSpeeds : options.speeds;
    plan.firstAddress = options.firstAddress;
    plan.lastAddress = options.lastAddress;
    // A timeout of zero or less keeps the plan's own reply timeout.
    if (options.timeoutMs > 0)
        plan.replyTimeoutMs = options.timeoutMs;

    // The progress line goes only to a terminal. "\r\033[K" returns to the line's start and clears
    // it, so each report overwrites the last one. A found device's row also clears it first.
    const bool progressShown = isatty(STDERR_FILENO) == 1;
    int found = 0;
    QString failure;
    QEventLoop loop;
    std::printf("%-8s %-7s %-46s %s\n", "speed", "address", "what it is", "reply ms");
    std::fflush(stdout);
    QObject::connect(&panel, &PanelController::DeviceFound, &loop, [&](const FoundDevice& d) {
        ++found;
        if (progressShown)
            std::fputs("\r\033[K", stderr);
        // A baud of zero or less prints as LAN, and a negative reply time prints an empty column.
        std::printf("%-8s %-7d %-46s %s\n",
                    d.baud > 0 ? qPrintable(QString::number(d.baud)) : "LAN", d.address,
                    qPrintable(FoundKindText(d.kind)),
                    d.replyMs >= 0 ? qPrintable(QString::number(d.replyMs, 'f', 1)) : "");
        // Each row is flushed at once, so a reader on a pipe sees devices as they are found.
        std::fflush(stdout);
    });
    QObject::connect(&panel, &PanelController::ScanProgressed, &loop, [&](const ScanProgress& p) {
        if (!progressShown)
            return;
        // The percentage is done*100/total, and 0 when total is zero. For example, 30 of 120 gives
        // 25%.
        std::fprintf(stderr, "\r\033[K%s, address %d, %d found (%d%%)",
                     p.baud > 0 ? qPrintable(QStringLiteral("%1 baud").arg(p.baud)) : "LAN",
                     p.address, p.found, p.total > 0 ? p.done * 100 / p.total : 0);
    });
    // The success flag is ignored. A non-empty reason is what gets reported as a failure.
    QObject::connect(&panel, &PanelController::ScanFinished, &loop, [&](bool, const QString& why) {
        failure = why;
        loop.quit();
    });
    panel.StartScan(plan);
    // A QEventLoop drops a quit() that came before exec(). The loop therefore runs only while a
    // scan is under way, so a scan that already ended inside StartScan does not leave it waiting
    // forever.
    if (panel.Scanning())
        loop.exec();
    if (progressShown)
        std::fputs("\r\033[K", stderr);
    if (!failure.isEmpty())
        std::fprintf(stderr, "relaypanel: %s\n", qPrintable(failure));
    return found > 0 ? 0 : kNothingFoundExit;
}
