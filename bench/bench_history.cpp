// What the history costs: recording a relay change on the path from click to picture, a
// million events inserted, one day's readings out of a year, and the chart of a year of
// readings once a minute (525,600 points) drawn, which must fit in one frame (16 ms).
// Run under the offscreen platform: QT_QPA_PLATFORM=offscreen ./bench_history
#include "app/temperature_chart.h"
#include "history/history_store.h"
#include "support/temp_dir.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;
constexpr qint64 kMinuteMs = 60 * 1000;
constexpr qint64 kYearMinutes = 525600;
constexpr qint64 kT0 = 1'800'000'000'000;

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

} // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    TempDir dir;
    HistoryStore store(QString::fromStdString(dir.File("relaypanel-history.db")));

    // The click's share: the event queued in memory; the disk is written after the picture.
    HistoryEvent relay;
    relay.kind = EventKind::Relay;
    relay.cause = Cause::Operator;
    relay.channel = 3;
    relay.text = QStringLiteral("pump");
    constexpr int kClicks = 10000;
    auto start = Clock::now();
    for (int i = 0; i < kClicks; ++i) {
        relay.timeMs = kT0 + i;
        store.Record(relay);
    }
    const double recordUs = Ms(Clock::now() - start) * 1000 / kClicks;
    start = Clock::now();
    store.Flush();
    std::printf("recording a relay change on the click's path: %.2f us (batch of %d written "
                "later in %.1f ms)\n",
                recordUs, kClicks, Ms(Clock::now() - start));

    // A million events, in batches as the event loop writes them.
    constexpr int kEvents = 1000000;
    constexpr int kBatch = 1000;
    start = Clock::now();
    for (int i = 0; i < kEvents; ++i) {
        relay.timeMs = kT0 + kYearMinutes * kMinuteMs + i;
        store.Record(relay);
        if (i % kBatch == kBatch - 1)
            store.Flush();
    }
    const double insertMs = Ms(Clock::now() - start);
    std::printf("inserting 1,000,000 events (batches of %d): %.0f ms, %.1f us an event\n", kBatch,
                insertMs, insertMs * 1000 / kEvents);

    // A year of readings once a minute.
    HistoryEvent reading;
    reading.kind = EventKind::Temperature;
    reading.cause = Cause::Poll;
    for (qint64 m = 0; m < kYearMinutes; ++m) {
        reading.timeMs = kT0 + m * kMinuteMs;
        reading.value = 20 + 10 * std::sin(m / 1440.0 * 6.283);
        reading.value2 = -5 + (m % 60) / 10.0;
        store.Record(reading);
        if (m % 10000 == 9999)
            store.Flush();
    }
    store.Flush();
    const qint64 daySince = kT0 + 200 * 1440 * kMinuteMs;
    start = Clock::now();
    const auto day = store.Temperatures(daySince, daySince + 1440 * kMinuteMs);
    std::printf("one day's readings out of a year: %zu points in %.2f ms\n", day.size(),
                Ms(Clock::now() - start));
    HistoryFilter filter;
    filter.sinceMs = daySince;
    filter.untilMs = daySince + 1440 * kMinuteMs;
    start = Clock::now();
    const auto events = store.Query(filter);
    std::printf("one day's events out of a year: %zu events in %.2f ms\n", events.size(),
                Ms(Clock::now() - start));

    start = Clock::now();
    std::vector<TemperaturePoint> year = store.Temperatures(kT0, kT0 + kYearMinutes * kMinuteMs);
    std::printf("reading a year's readings: %zu points in %.0f ms\n", year.size(),
                Ms(Clock::now() - start));
    TemperatureChart chart;
    chart.resize(1200, 400);
    chart.SetData(std::move(year), kT0, kT0 + kYearMinutes * kMinuteMs);
    QImage image(chart.size(), QImage::Format_ARGB32_Premultiplied);
    double best = 1e9;
    for (int i = 0; i < 10; ++i) {
        start = Clock::now();
        chart.render(&image);
        best = std::min(best, Ms(Clock::now() - start));
    }
    std::printf("drawing the chart of a year (525,600 points, 1200 px): %.2f ms (frame: 16 ms) "
                "%s\n",
                best, best <= 16 ? "within one frame" : "OVER ONE FRAME");
    return 0;
}
