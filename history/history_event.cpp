// Names of kinds and causes as the command line and the window show them.
#include "history/history_event.h"

#include <QDateTime>
#include <QStringList>

#include <array>

namespace {

// The table is indexed by EventKind's numeric value, so its order must stay that of the enum:
// Relay, Input, Temperature, Link, Failure. A new kind needs its name at the matching place.
constexpr std::array kKindNames = {"relay", "input", "temperature", "link", "failure"};
// CauseFromName tries only the causes listed here, so a cause left out of this list can still be
// shown but can never be parsed back from its name.
constexpr std::array kCauses = {Cause::Operator,     Cause::Script, Cause::PulseEnd,
                                Cause::BoardCommand, Cause::Read,   Cause::Poll};

} // namespace

QString KindName(EventKind kind) {
    // at() throws std::out_of_range for a kind beyond the table, such as an integer from the store
    // cast to EventKind that is outside 0 to 4.
    return QString::fromLatin1(kKindNames.at(static_cast<std::size_t>(kind)));
}

// The name matches without regard to case, so "Relay" and "RELAY" both give EventKind::Relay. The
// table index that matches is cast back to the enum.
std::optional<EventKind> KindFromName(const QString& name) {
    for (std::size_t i = 0; i < kKindNames.size(); ++i)
        if (name.compare(QLatin1String(kKindNames[i]), Qt::CaseInsensitive) == 0)
            return static_cast<EventKind>(i);
    return std::nullopt;
}

// Cause names, unlike kind names, must match CauseName's text exactly, case included.
std::optional<Cause> CauseFromName(const QString& name) {
    for (Cause cause : kCauses)
        if (CauseName(cause) == name)
            return cause;
    return std::nullopt;
}

QString EventText(const HistoryEvent& event) {
    // A name made only of spaces adds nothing. Any other name is appended as " (name)", so a relay
    // named Pump reads "relay 3 on (Pump)".
    const QString name =
        event.text.trimmed().isEmpty() ? QString() : QStringLiteral(" (%1)").arg(event.text);
    switch (event.kind) {
    case EventKind::Relay:
        return QStringLiteral("relay %1 %2%3")
            .arg(event.channel)
            .arg(event.value != 0 ? "on" : "off", name);
    case EventKind::Input:
        return QStringLiteral("input %1 %2%3")
            .arg(event.channel)
            .arg(event.value != 0 ? "closed" : "open", name);
    case EventKind::Temperature:
        // Both readings get two decimals and no name: 12.5 and 31 give "12.50 / 31.00 °C".
        return QStringLiteral("%1 / %2 \u00B0C")
            .arg(event.value, 0, 'f', 2)
            .arg(event.value2, 0, 'f', 2);
    case EventKind::Link:
        return QStringLiteral("link %1%2").arg(event.value != 0 ? "up" : "down", name);
    case EventKind::Failure:
        return event.text;
    }
    // This is reached only for a value outside the enum, where the text is all there is to show.
    return event.text;
}

QString EventTimeText(qint64 timeMs) {
    // fromMSecsSinceEpoch converts to the machine's local zone, so one stored event reads
    // differently on machines in different zones.
    return QDateTime::fromMSecsSinceEpoch(timeMs).toString(
        QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

namespace {

// A field is quoted only when it needs it. A field holding a comma, quote, CR or LF is wrapped in
// quotes with each inner quote doubled, so say "hi" becomes "say ""hi""".
QString CsvField(const QString& text) {
    if (!text.contains(QLatin1Char(',')) && !text.contains(QLatin1Char('"')) &&
        !text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')))
        return text;
    QString quoted = text;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

} // namespace

QString EventsCsv(const std::vector<HistoryEvent>& events) {
    QString csv = QStringLiteral("time,kind,board,channel,value,value2,cause,text\r\n");
    for (const HistoryEvent& event : events) {
        const QDateTime time = QDateTime::fromMSecsSinceEpoch(event.timeMs);
        // Boards are written one-based, so board 0 appears as 1. A missing board, channel or
        // cause, and value2 of any event that is not a temperature, leave an empty field. The time
        // is moved to its own UTC offset so that ISODateWithMs writes the offset.
        const QStringList fields = {
            time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODateWithMs),
            KindName(event.kind),
            event.board >= 0 ? QString::number(event.board + 1) : QString(),
            event.channel >= 0 ? QString::number(event.channel) : QString(),
            QString::number(event.value),
            event.kind == EventKind::Temperature ? QString::number(event.value2) : QString(),
            event.cause ? CauseName(*event.cause) : QString(),
            CsvField(event.text),
        };
        csv += fields.join(QLatin1Char(',')) + QStringLiteral("\r\n");
    }
    return csv;
}

std::vector<qint64> RelayOnTimes(const std::vector<HistoryEvent>& events,
                                 const std::vector<int>& before, qint64 sinceMs, qint64 untilMs) {
    // onSince[n] holds the start of the current on-period, or -1 while off. A relay that was on
    // before the range counts from sinceMs. An unknown state (-1) counts as off.
    std::vector<qint64> total(before.size(), 0);
    std::vector<qint64> onSince(before.size(), -1);
    for (std::size_t n = 0; n < before.size(); ++n)
        if (before[n] == 1)
            onSince[n] = sinceMs;
    for (const HistoryEvent& event : events) {
        // Events outside [sinceMs, untilMs), and channels past before.size(), are skipped, so the
        // size of before sets how many channels are counted.
        if (event.kind != EventKind::Relay || event.channel < 0 ||
            event.channel >= static_cast<int>(before.size()) || event.timeMs < sinceMs ||
            event.timeMs >= untilMs)
            continue;
        const auto n = static_cast<std::size_t>(event.channel);
        // A repeated "on" keeps the first start, and an "off" while already off adds nothing. On
        // at 1000 and off at 4000 adds 3000.
        if (event.value != 0 && onSince[n] < 0) {
            onSince[n] = event.timeMs;
        } else if (event.value == 0 && onSince[n] >= 0) {
            total[n] += event.timeMs - onSince[n];
            onSince[n] = -1;
        }
    }
    // A relay still on at the end counts up to untilMs. With sinceMs 0, a relay on before the
    // range, no events and untilMs 60000, the total is 60000.
    for (std::size_t n = 0; n < before.size(); ++n)
        if (onSince[n] >= 0)
            total[n] += untilMs - onSince[n];
    return total;
}

QString DurationText(qint64 ms) {
    // Only whole seconds count, truncated. 7500000 ms is 7500 s: 7500 / 3600 = 2 and (7500 / 60) %
    // 60 = 5, giving "2 h 05 min". 3599999 ms gives "59 min 59 s".
    const qint64 s = ms / 1000;
    if (s >= 3600)
        return QStringLiteral("%1 h %2 min")
            .arg(s / 3600)
            .arg((s / 60) % 60, 2, 10, QLatin1Char('0'));
    if (s >= 60)
        return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 s").arg(s);
}
