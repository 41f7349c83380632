// The traffic record: rows from the exchanges, and their text for the log and for files.
#include "cli/traffic.h"

#include <QDateTime>

#include <algorithm>

namespace {

// Turns a standard string into a QString, reading its bytes as UTF-8.
QString FromStd(const std::string& text) {
    return QString::fromStdString(text);
}

// Each byte becomes two hex digits in square brackets when sent or angle brackets when received,
// so sent bytes 0x01 0x0a give "[01][0A]". The reserve holds four characters per byte. toUpper
// changes only the hex letters, since the brackets have no case.
QString Bracketed(const TrafficRow& row) {
    const bool sent = row.direction == Direction::Sent;
    QString text;
    text.reserve(static_cast<int>(row.bytes.size()) * 4);
    for (std::uint8_t b : row.bytes)
        text += QStringLiteral("%1%2%3")
                    .arg(sent ? '[' : '<')
                    .arg(b, 2, 16, QChar('0'))
                    .arg(sent ? ']' : '>');
    return text.toUpper();
}

// A cell with no comma, double quote or newline is returned as it is. Otherwise each quote is
// doubled and the whole cell is wrapped in quotes, so a"b,c becomes "a""b,c".
QString CsvCell(const QString& cell) {
    if (!cell.contains(QLatin1Char(',')) && !cell.contains(QLatin1Char('"')) &&
        !cell.contains(QLatin1Char('\n')))
        return cell;
    QString quoted = cell;
    quoted.replace(QLatin1String("\""), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

// The order here must match TrafficCsvHeader: time with the date, link, direction, bytes, meaning,
// verdict and reply ms. Both the tab-separated and the CSV lines are built from this one list.
QStringList Cells(const TrafficRow& row) {
    return {TrafficTime(row.timeMs, true),
            FromStd(row.link),
            QString::fromLatin1(DirectionName(row.direction)),
            FromStd(HexBytes(row.bytes.data(), static_cast<int>(row.bytes.size()))),
            FromStd(row.meaning),
            FromStd(row.verdict),
            TrafficReplyTime(row)};
}

} // namespace

QString TrafficTime(qint64 msSinceEpoch, bool withDate) {
    return QDateTime::fromMSecsSinceEpoch(msSinceEpoch)
        .toString(withDate ? QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")
                           : QStringLiteral("hh:mm:ss.zzz"));
}

// A negative replyTimeUs means the row has no known reply time, so the cell stays empty.
// Microseconds become milliseconds with one decimal, so 12345 gives "12.3".
QString TrafficReplyTime(const TrafficRow& row) {
    if (row.replyTimeUs < 0)
        return {};
    return QString::number(static_cast<double>(row.replyTimeUs) / 1000.0, 'f', 1);
}

// Meaning, verdict and reply time are each added after " | " only when they are not empty, so a
// stray-bytes row can end right after its bytes.
QString TrafficLogLine(const TrafficRow& row) {
    QString line = FromStd(row.link) + QLatin1Char(' ') +
                   QString::fromLatin1(DirectionName(row.direction)) + QLatin1Char(' ') +
                   Bracketed(row);
    if (!row.meaning.empty())
        line += QStringLiteral(" | ") + FromStd(row.meaning);
    if (!row.verdict.empty())
        line += QStringLiteral(" | ") + FromStd(row.verdict);
    if (const QString replyTime = TrafficReplyTime(row); !replyTime.isEmpty())
        line += QStringLiteral(" | reply %1 ms").arg(replyTime);
    return line;
}

QString TrafficTextLine(const TrafficRow& row) {
    return Cells(row).join(QLatin1Char('\t'));
}

QString TrafficCsvLine(const TrafficRow& row) {
    QStringList cells = Cells(row);
    for (QString& cell : cells)
        cell = CsvCell(cell);
    return cells.join(QLatin1Char(','));
}

QString TrafficCsvHeader() {
    return QStringLiteral("time,link,direction,bytes,meaning,verdict,reply ms");
}

// The limit is raised to at least 1, so Deliver never pops the front of an empty deque.
TrafficRecorder::TrafficRecorder(std::function<std::string()> linkName, int limit)
    : linkName_(std::move(linkName)), limit_(static_cast<std::size_t>(std::max(1, limit))) {}

// The time and the link name are stamped here, when the row is delivered. At the limit the oldest
// row is dropped before the new one is added: with a limit of 10000 and 10000 rows, the count
// stays 10000. The view sink gets the stored copy.
void TrafficRecorder::Deliver(TrafficRow row) {
    row.timeMs = QDateTime::currentMSecsSinceEpoch();
    row.link = linkName_ ? linkName_() : std::string();
    qCDebug(lcLink).noquote() << TrafficLogLine(row);
    // Bounded: a line left running for days costs the newest rows, no more.
    if (rows_.size() >= limit_)
        rows_.pop_front();
    rows_.push_back(row);
    if (viewSink_)
        viewSink_(rows_.back());
}

// The row starts with the bytes from RequestRow. They are replaced by the wire link's framing only
// when a wire link is set and currently returns one.
void TrafficRecorder::RequestSent(const Frame& request) {
    TrafficRow row = RequestRow(request);
    if (const LineLink* link = wireLink_ ? wireLink_() : nullptr)
        row.bytes = link->WireRequest(request);
    Deliver(std::move(row));
}

void TrafficRecorder::ExchangeEnded(const Frame& request, const ReplyBuffer& reply,
                                    const Outcome& outcome) {
    TrafficRow row = ReplyRow(request, reply, outcome);
    // A request that never went out has no reply bytes to show in another framing.
    if (const LineLink* link = wireLink_ ? wireLink_() : nullptr; link && reply.count > 0)
        row.bytes = link->WireReply(reply);
    Deliver(std::move(row));
}

// Stray bytes are recorded as received, with no wire-link reframing.
void TrafficRecorder::StrayBytes(const std::uint8_t* bytes, int count) {
    Deliver(StrayRow(bytes, count));
}
