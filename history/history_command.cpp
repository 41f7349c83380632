// The history on the command line: options, times, and the three ways of printing events.
#include "history/history_command.h"

#include "history/history_store.h"
#include "panel/environment.h"
#include "panel/panel_data.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimeZone>

namespace {

// The exit status for bad arguments, kept apart from the 1 used when the history cannot be read or
// written out.
constexpr int kBadUsage = 2;

const QString kUsage = QStringLiteral(
    "usage: relaypanel --history [--since TIME] [--until TIME] [--channel C] [--board B]\n"
    "                  [--kind relay|input|temperature|link|failure] [--csv|--json]\n"
    "                  [--settings FILE]\n"
    "TIME: 2026-12-17, \"2026-12-17 08:30\", 2026-12-17T08:30:15, a time ago (90s, 30m, 2h,\n"
    "7d), now, today or yesterday.\n");

} // namespace

// arguments[0] is skipped. "--history" anywhere after it selects this command.
bool IsHistoryCommand(const QStringList& arguments) {
    return arguments.mid(1).contains(QStringLiteral("--history"));
}

// Keywords are tried first, then the "ago" form, then the listed formats, which are read in local
// time. "today" is local midnight, and a bare date is midnight of that day. For "2h" the result is
// nowMs minus 7,200,000. The count is capped at nine digits, so 999,999,999 days, about 8.6e16 ms,
// still fits in a qint64. Text matching none of these forms gives nullopt.
std::optional<qint64> ParseHistoryTime(const QString& text, qint64 nowMs) {
    const QString t = text.trimmed();
    const QDateTime now = QDateTime::fromMSecsSinceEpoch(nowMs);
    if (t == QLatin1String("now"))
        return nowMs;
    if (t == QLatin1String("today"))
        return QDateTime(now.date(), QTime(0, 0)).toMSecsSinceEpoch();
    if (t == QLatin1String("yesterday"))
        return QDateTime(now.date().addDays(-1), QTime(0, 0)).toMSecsSinceEpoch();
    static const QRegularExpression ago(QStringLiteral("^(\\d{1,9})([smhd])$"));
    if (const QRegularExpressionMatch m = ago.match(t); m.hasMatch()) {
        const qint64 count = m.captured(1).toLongLong();
        const QChar unit = m.captured(2).at(0);
        const qint64 unitMs = unit == 's'   ? 1000
                              : unit == 'm' ? 60 * 1000
                              : unit == 'h' ? 3600 * 1000
                                            : qint64{24} * 3600 * 1000;
        return nowMs - count * unitMs;
    }
    for (const char* format : {"yyyy-MM-dd", "yyyy-MM-dd HH:mm", "yyyy-MM-dd HH:mm:ss",
                               "yyyy-MM-ddTHH:mm", "yyyy-MM-ddTHH:mm:ss"}) {
        const QDateTime time = QDateTime::fromString(t, QLatin1String(format));
        if (time.isValid())
            return time.toMSecsSinceEpoch();
    }
    return std::nullopt;
}

// Both "--since=2h" and "--since 2h" are accepted. Only an '=' after the first character splits an
// option. The first error ends parsing and returns a copy of the request with error set. A
// repeated option overrides the earlier one.
HistoryRequest ParseHistoryRequest(const QStringList& arguments, qint64 nowMs) {
    HistoryRequest request;
    auto fail = [&request](const QString& error) {
        request.error = error;
        return request;
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        QString option = arguments[i];
        QString value;
        bool inlineValue = false;
        if (const qsizetype equals = option.indexOf(QLatin1Char('=')); equals > 0) {
            value = option.mid(equals + 1);
            option = option.left(equals);
            inlineValue = true;
        }
        // take consumes the next argument and advances i when the value was not given inline. It
        // fails only when the arguments run out.
        const auto take = [&]() -> bool {
            if (inlineValue)
                return true;
            if (i + 1 >= arguments.size())
                return false;
            value = arguments[++i];
            return true;
        };
        // The selector itself carries no setting.
        if (option == QLatin1String("--history"))
            continue;
        if (option == QLatin1String("--csv")) {
            request.format = HistoryRequest::Format::Csv;
        } else if (option == QLatin1String("--json")) {
            request.format = HistoryRequest::Format::Json;
        } else if (option == QLatin1String("--since") || option == QLatin1String("--until")) {
            if (!take())
                return fail(QStringLiteral("%1 needs a time.").arg(option));
            const std::optional<qint64> time = ParseHistoryTime(value, nowMs);
            if (!time)
                return fail(QStringLiteral("%1: '%2' is not a time.").arg(option, value));
            (option == QLatin1String("--since") ? request.filter.sinceMs : request.filter.untilMs) =
                *time;
        } else if (option == QLatin1String("--channel") || option == QLatin1String("--board")) {
            // A channel runs from 0 to kChannels - 1. A board is given from 1 to kBoards but
            // stored from 0, so --board 3 sets filter.board to 2. When no value follows, ok stays
            // false and the error shows an empty value.
            const bool channel = option == QLatin1String("--channel");
            bool ok = false;
            const int number = take() ? value.toInt(&ok) : -1;
            const int last = channel ? kChannels - 1 : kBoards;
            if (!ok || number < (channel ? 0 : 1) || number > last)
                return fail(QStringLiteral("%1: '%2' is not a %3 from %4 to %5.")
                                .arg(option, value, channel ? "channel" : "board")
                                .arg(channel ? 0 : 1)
                                .arg(last));
            (channel ? request.filter.channel : request.filter.board) =
                channel ? number : number - 1;
        } else if (option == QLatin1String("--kind")) {
            // A missing value or an unknown kind name both leave kind empty, which is an error.
            request.filter.kind = take() ? KindFromName(value) : std::nullopt;
            if (!request.filter.kind)
                return fail(QStringLiteral("--kind: '%1' is not relay, input, temperature, link "
                                           "or failure.")
                                .arg(value));
        } else if (option == QLatin1String("--settings")) {
            if (!take())
                return fail(QStringLiteral("--settings needs a file name."));
            // A relative file name is resolved now, against the current folder.
            request.settingsFile = QFileInfo(value).absoluteFilePath();
        } else {
            // Any other word is refused, a bare positional argument included.
            return fail(QStringLiteral("--history: unexpected argument '%1'.").arg(arguments[i]));
        }
    }
    return request;
}

// CSV comes from EventsCsv. JSON gives one object per event, with the time as UTC ISO text with
// milliseconds and the board numbered from 1. board and channel are left out when negative, value2
// is present only for temperatures, and cause and text appear only when set. Table leaves the
// switch and falls through to the code below it.
QString FormatEvents(const std::vector<HistoryEvent>& events, HistoryRequest::Format format) {
    switch (format) {
    case HistoryRequest::Format::Csv:
        return EventsCsv(events);
    case HistoryRequest::Format::Json: {
        QJsonArray array;
        for (const HistoryEvent& event : events) {
            QJsonObject object;
            object.insert(
                QStringLiteral("time"),
                QDateTime::fromMSecsSinceEpoch(event.timeMs, Qt::UTC).toString(Qt::ISODateWithMs));
            object.insert(QStringLiteral("kind"), KindName(event.kind));
            if (event.board >= 0)
                object.insert(QStringLiteral("board"), event.board + 1);
            if (event.channel >= 0)
                object.insert(QStringLiteral("channel"), event.channel);
            object.insert(QStringLiteral("value"), event.value);
            if (event.kind == EventKind::Temperature)
                object.insert(QStringLiteral("value2"), event.value2);
            if (event.cause)
                object.insert(QStringLiteral("cause"), CauseName(*event.cause));
            if (!event.text.isEmpty())
                object.insert(QStringLiteral("text"), event.text);
            array.append(object);
        }
        return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented));
    }
    case HistoryRequest::Format::Table:
        break;
    }
    // One line per event. The kind is padded to 11 characters and the cause to 13, so the text
    // column starts in the same place on every line.
    QString table;
    for (const HistoryEvent& event : events) {
        const QString cause = event.cause ? CauseName(*event.cause) : QString();
        table += QStringLiteral("%1  %2  %3  %4\n")
                     .arg(EventTimeText(event.timeMs), KindName(event.kind).leftJustified(11),
                          cause.leftJustified(13), EventText(event));
    }
    return table;
}

// Returns 2 for bad arguments and prints the usage after the error. Returns 1 when the store
// cannot be opened, a query fails or the output cannot be flushed, and 0 otherwise.
int RunHistoryCommand(const QStringList& arguments, std::FILE* out, std::FILE* err) {
    const HistoryRequest request =
        ParseHistoryRequest(arguments, QDateTime::currentMSecsSinceEpoch());
    if (!request.error.isEmpty()) {
        std::fprintf(err, "relaypanel: %s\n%s", qPrintable(request.error), qPrintable(kUsage));
        return kBadUsage;
    }
    // The settings file named on the command line, when given, decides where the event store is.
    const FormEnvironment environment = FormEnvironment::ForExecutable(request.settingsFile);
    // Read only: printing never creates, changes or sets aside the operator's file.
    HistoryStore store(environment.eventStorePath, HistoryStore::Mode::ReadOnly);
    if (!store.IsOpen()) {
        std::fprintf(err, "relaypanel: cannot read the history: %s\n",
                     qPrintable(store.PausedWhy()));
        return 1;
    }
    const std::vector<HistoryEvent> events = store.Query(request.filter);
    // The query error is checked on its own, because an empty event list alone cannot tell "no
    // events" from a failed read.
    if (!store.QueryError().isEmpty()) {
        std::fprintf(err, "relaypanel: cannot read the history: %s\n",
                     qPrintable(store.QueryError()));
        return 1;
    }
    const QByteArray text = FormatEvents(events, request.format).toUtf8();
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), out);
    // The flush result decides the status, so a full disk or a closed pipe ends with 1 and not 0.
    return std::fflush(out) == 0 ? 0 : 1;
}
