// The real clock over QTimer, and the hand-moved clock of the tests.
#include "panel/clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

class QtTimer : public PanelTimer {
public:
    QtTimer() {
        timer_.setSingleShot(true);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (onTimeout)
                onTimeout();
        });
    }
    void Start(qint64 ms) override {
        // QTimer takes an int, so the value is clamped to 0 through INT_MAX.
        timer_.start(static_cast<int>(std::clamp<qint64>(ms, 0, std::numeric_limits<int>::max())));
    }
    void Stop() override { timer_.stop(); }
    bool IsActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

qint64 MonotonicMs() {
    // The static timer starts on the first call, so times count from first use and are monotonic.
    static QElapsedTimer started = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return started.elapsed();
}

} // namespace

qint64 SystemClock::NowMs() const {
    return MonotonicMs();
}

std::unique_ptr<PanelTimer> SystemClock::MakeTimer() {
    return std::make_unique<QtTimer>();
}

class ManualClock::Timer : public PanelTimer {
public:
    Timer(ManualClock& clock, std::shared_ptr<std::vector<Timer*>> all)
        : clock_(clock), all_(std::move(all)) {
        // The shared list outlives the clock while any timer holds it, so a timer's destructor can
        // always erase itself from it.
        all_->push_back(this);
    }
    ~Timer() override { std::erase(*all_, this); }
    void Start(qint64 ms) override {
        // Due times are counted from the clock's present now_; a negative ms falls due at once.
        due_ = clock_.now_ + std::max<qint64>(0, ms);
        active_ = true;
    }
    void Stop() override { active_ = false; }
    bool IsActive() const override { return active_; }

    qint64 due_ = 0;
    bool active_ = false;

private:
    ManualClock& clock_;
    std::shared_ptr<std::vector<Timer*>> all_;
};

ManualClock::ManualClock() : timers_(std::make_shared<std::vector<Timer*>>()) {}

ManualClock::~ManualClock() = default;

std::unique_ptr<PanelTimer> ManualClock::MakeTimer() {
    return std::make_unique<Timer>(*this, timers_);
}

void ManualClock::Advance(qint64 ms) {
    const qint64 end = now_ + std::max<qint64>(0, ms);
    for (;;) {
        // The earliest due timer; a timer's own handler may start it or others again.
        Timer* next = nullptr;
        // The list is scanned afresh each round because handlers may start, stop or create timers.
        // With equal due times, the earlier-registered timer fires first.
        for (Timer* timer : *timers_)
            if (timer->active_ && timer->due_ <= end && (!next || timer->due_ < next->due_))
                next = timer;
        if (!next)
            break;
        // Time jumps to the timer's due time, never backward, so its handler sees that time as
        // now. For example, timers at 30 and 10 with Advance(50) fire at 10, then 30, and end at
        // 50.
        now_ = std::max(now_, next->due_);
        // The timer is marked inactive before its handler runs, so the handler may restart it.
        next->active_ = false;
        if (next->onTimeout)
            next->onTimeout();
    }
    now_ = end;
}
