// The sensor's two values over a time range, drawn by our own painter: the readings are
// reduced to the lowest and highest of each pixel column first, so a year of readings once a
// minute draws as fast as an hour's.
#pragma once

#include "history/history_store.h"

#include <QWidget>

#include <vector>

// Per pixel column: the lowest and highest of each value in it; empty columns have count 0.
struct ChartColumn {
    float min1 = 0, max1 = 0, min2 = 0, max2 = 0;
    int count = 0;
};
std::vector<ChartColumn> DecimateColumns(const std::vector<TemperaturePoint>& points,
                                         qint64 sinceMs, qint64 untilMs, int columns);

class TemperatureChart : public QWidget {
    Q_OBJECT
public:
    explicit TemperatureChart(QWidget* parent = nullptr);

    // The readings (oldest first) and the range they are drawn over.
    void SetData(std::vector<TemperaturePoint> points, qint64 sinceMs, qint64 untilMs);
    qint64 SinceMs() const { return sinceMs_; }
    qint64 UntilMs() const { return untilMs_; }
    std::size_t PointCount() const { return points_.size(); }

signals:
    // The wheel zoomed (in or out, around the pointer): the owner loads that range.
    void RangeAsked(qint64 sinceMs, qint64 untilMs);

protected:
    void paintEvent(QPaintEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    QRect PlotArea() const;

    std::vector<TemperaturePoint> points_;
    qint64 sinceMs_ = 0;
    qint64 untilMs_ = 1;
};
