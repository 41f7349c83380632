// The record of the traffic: every frame of every exchange as a row with its link and time,
// handed to the log category and, while it is open, to the traffic view.
#pragma once

#include "modbus/commands.h"
#include "modbus/decode.h"
#include "panel/line_link.h"

#include <QLoggingCategory>
#include <QString>

#include <deque>
#include <functional>
#include <string>

Q_DECLARE_LOGGING_CATEGORY(lcLink)

// The traffic view keeps the newest rows up to this many, so a line left running for days
// cannot grow the program's memory.
inline constexpr int kTrafficRowLimit = 10000;

// "14:03:21.517", or with the date "2025-01-02 14:03:21.517", in local time.
QString TrafficTime(qint64 msSinceEpoch, bool withDate);

// A reply's time in milliseconds with one decimal ("12.3"), from the request's last byte to the
// reply's last byte, so an operator sees how close a board answers to its window; empty when
// the row is no reply or the time is not known.
QString TrafficReplyTime(const TrafficRow& row);

// One line for the log: "COM1 sent [01][05]... | board 1: switch coil 3 on" and
// "COM1 received <01><05>... | board 1: coil 3 on | ok", the bytes bracketed as the link's
// trace has always shown them.
QString TrafficLogLine(const TrafficRow& row);
// The row's cells, tab-separated, time with the date: what Copy and Save as text write.
QString TrafficTextLine(const TrafficRow& row);
// The same as one CSV record (quoted where a cell needs it), and the header that goes first.
QString TrafficCsvLine(const TrafficRow& row);
QString TrafficCsvHeader();

// Watches the exchanges and turns them into rows from the start, keeping the newest
// kTrafficRowLimit: a traffic view opened late still shows the connect's reads and what was
// switched before.
class TrafficRecorder : public ExchangeObserver {
public:
    using Sink = std::function<void(const TrafficRow&)>;

    // linkName names the link of a row as it is made: "COM1", "LAN".
    explicit TrafficRecorder(std::function<std::string()> linkName, int limit = kTrafficRowLimit);

    // The open traffic view's intake; empty while the view is closed.
    void SetViewSink(Sink sink) { viewSink_ = std::move(sink); }
    // The link whose framing the rows show (a Modbus TCP gateway's header); without one, or
    // while it gives none, the rows show the RTU frames.
    void SetWireLink(std::function<const LineLink*()> link) { wireLink_ = std::move(link); }
    bool HasViewSink() const { return static_cast<bool>(viewSink_); }

    // The rows kept, oldest first.
    const std::deque<TrafficRow>& Rows() const { return rows_; }
    void ClearRows() { rows_.clear(); }

    void RequestSent(const Frame& request) override;
    void ExchangeEnded(const Frame& request, const ReplyBuffer& reply,
                       const Outcome& outcome) override;
    void StrayBytes(const std::uint8_t* bytes, int count) override;

private:
    void Deliver(TrafficRow row);

    std::function<std::string()> linkName_;
    std::function<const LineLink*()> wireLink_;
    Sink viewSink_;
    std::deque<TrafficRow> rows_;
    std::size_t limit_;
};
