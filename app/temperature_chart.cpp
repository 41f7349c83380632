// The temperature chart: decimation per pixel column, axes, and zoom by the wheel.
#include "app/temperature_chart.h"

#include <QDateTime>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The first series and its "Tint" legend share this colour; the second series and "Text" share
// kSecondColour.
const QColor kFirstColour(0xc0, 0x30, 0x20);
const QColor kSecondColour(0x20, 0x50, 0xc0);
constexpr int kMargin = 6;
// Leaves room left of the plot for the high and low value labels, which are drawn kLeftAxis - 4
// wide.
constexpr int kLeftAxis = 48;
// Height of the strip under the plot where the from and until times are written.
constexpr int kBottomAxis = 18;
// Zooming in never asks for a range shorter than ten seconds.
constexpr qint64 kMinSpanMs = 10 * 1000;

} // namespace

std::vector<ChartColumn> DecimateColumns(const std::vector<TemperaturePoint>& points,
                                         qint64 sinceMs, qint64 untilMs, int columns) {
    // A vector of `columns` empty columns is returned even when nothing can be placed, so callers
    // can index it by pixel without checks.
    std::vector<ChartColumn> out(static_cast<std::size_t>(std::max(columns, 0)));
    const qint64 span = untilMs - sinceMs;
    if (columns <= 0 || span <= 0)
        return out;
    for (const TemperaturePoint& p : points) {
        // The range is half-open, so the index below stays under `columns`: with since 0, until
        // 1000 and 100 columns, a reading at 995 goes to column 995*100/1000 = 99.
        if (p.timeMs < sinceMs || p.timeMs >= untilMs)
            continue;
        const auto x = static_cast<std::size_t>((p.timeMs - sinceMs) * columns / span);
        ChartColumn& c = out[x];
        // The first reading of a column sets both its min and its max, and count goes from 0 to 1.
        if (c.count++ == 0) {
            c.min1 = c.max1 = p.first;
            c.min2 = c.max2 = p.second;
            continue;
        }
        c.min1 = std::min(c.min1, p.first);
        c.max1 = std::max(c.max1, p.first);
        c.min2 = std::min(c.min2, p.second);
        c.max2 = std::max(c.max2, p.second);
    }
    return out;
}

TemperatureChart::TemperatureChart(QWidget* parent) : QWidget(parent) {
    setMinimumSize(320, 160);
    // paintEvent fills the whole widget itself, so Qt need not clear it first.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void TemperatureChart::SetData(std::vector<TemperaturePoint> points, qint64 sinceMs,
                               qint64 untilMs) {
    points_ = std::move(points);
    sinceMs_ = sinceMs;
    // Keeps the span at one millisecond or more, so decimation and wheel zoom always see a
    // positive span.
    untilMs_ = std::max(untilMs, sinceMs + 1);
    update();
}

QRect TemperatureChart::PlotArea() const {
    // Used by both painting and the wheel, so a pointer position maps to the same column in each.
    return rect().adjusted(kLeftAxis, kMargin, -kMargin, -kBottomAxis);
}

void TemperatureChart::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), palette().color(QPalette::Base));
    const QRect area = PlotArea();
    painter.setPen(palette().color(QPalette::Mid));
    painter.drawRect(area.adjusted(0, 0, -1, -1));
    const std::vector<ChartColumn> columns =
        DecimateColumns(points_, sinceMs_, untilMs_, area.width());
    // The shared value range of both series, taken only from non-empty columns; `any` tells
    // whether there were any.
    float low = 0, high = 0;
    bool any = false;
    for (const ChartColumn& c : columns) {
        if (!c.count)
            continue;
        const float lo = std::min(c.min1, c.min2);
        const float hi = std::max(c.max1, c.max2);
        low = any ? std::min(low, lo) : lo;
        high = any ? std::max(high, hi) : hi;
        any = true;
    }
    painter.setPen(palette().color(QPalette::Text));
    const QString from = QDateTime::fromMSecsSinceEpoch(sinceMs_).toString("yyyy-MM-dd HH:mm");
    const QString to = QDateTime::fromMSecsSinceEpoch(untilMs_).toString("yyyy-MM-dd HH:mm");
    painter.drawText(QRect(area.left(), area.bottom() + 2, area.width(), kBottomAxis),
                     Qt::AlignLeft | Qt::AlignVCenter, from);
    painter.drawText(QRect(area.left(), area.bottom() + 2, area.width(), kBottomAxis),
                     Qt::AlignRight | Qt::AlignVCenter, to);
    // With no readings the time labels are still drawn, and a message replaces the lines.
    if (!any) {
        painter.drawText(area, Qt::AlignCenter, QStringLiteral("no readings in this range"));
        return;
    }
    // A flat range is widened to one degree so the scale below stays finite: 21.3 to 21.3 becomes
    // 20.8 to 21.8.
    if (high - low < 1) {
        low -= 0.5f;
        high += 0.5f;
    }
    painter.drawText(QRect(0, area.top(), kLeftAxis - 4, 14), Qt::AlignRight,
                     QString::number(high, 'f', 1));
    painter.drawText(QRect(0, area.bottom() - 14, kLeftAxis - 4, 14), Qt::AlignRight,
                     QString::number(low, 'f', 1));
    // Maps low to the plot's bottom pixel row and high to its top row.
    const double scale = (area.height() - 1) / double(high - low);
    const auto y = [&](float v) { return area.bottom() - int(std::lround((v - low) * scale)); };
    // A column's span from its lowest to its highest value, joined to the column before: one
    // line a pixel column whatever the number of readings.
    const auto series = [&](const QColor& colour, auto minOf, auto maxOf) {
        painter.setPen(colour);
        // -1 means no column has been drawn yet, so the first one gets no joining line.
        int lastY = -1;
        for (int x = 0; x < int(columns.size()); ++x) {
            const ChartColumn& c = columns[static_cast<std::size_t>(x)];
            if (!c.count)
                continue;
            const int top = y(maxOf(c));
            const int bottom = y(minOf(c));
            const int px = area.left() + x;
            if (lastY >= 0)
                painter.drawLine(px - 1, lastY, px, (top + bottom) / 2);
            painter.drawLine(px, top, px, bottom);
            lastY = (top + bottom) / 2;
        }
    };
    series(
        kFirstColour, [](const ChartColumn& c) { return c.min1; },
        [](const ChartColumn& c) { return c.max1; });
    series(
        kSecondColour, [](const ChartColumn& c) { return c.min2; },
        [](const ChartColumn& c) { return c.max2; });
    painter.setPen(kFirstColour);
    painter.drawText(area.adjusted(6, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("Tint"));
    painter.setPen(kSecondColour);
    painter.drawText(area.adjusted(46, 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                     QStringLiteral("Text"));
}

void TemperatureChart::wheelEvent(QWheelEvent* event) {
    const QRect area = PlotArea();
    if (area.width() <= 0)
        return;
    // The pointer's place across the plot as a fraction from 0 to 1.
    const double at = std::clamp((event->position().x() - area.left()) / area.width(), 0.0, 1.0);
    const qint64 span = untilMs_ - sinceMs_;
    // Wheel away from the user halves the span; towards the user doubles it.
    const double factor = event->angleDelta().y() > 0 ? 0.5 : 2.0;
    const qint64 newSpan = std::max<qint64>(kMinSpanMs, qint64(span * factor));
    const qint64 pivot = sinceMs_ + qint64(span * at);
    // The time under the pointer keeps its fraction: since 0, span 60000 and at 0.25 give pivot
    // 15000; zooming in to 30000 gives since 7500 and until 37500, with 15000 still a quarter
    // across.
    const qint64 since = pivot - qint64(newSpan * at);
    // The widget keeps its range; only a later SetData changes what is shown.
    emit RangeAsked(since, since + newSpan);
    event->accept();
}
