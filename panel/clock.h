// Time for the panel's own timers (pulse ends, polls, reconnection): the real one, or one a
// test moves by hand, so no test has to sleep through a pulse.
#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

// A one-shot timer of a Clock.
class PanelTimer {
public:
    virtual ~PanelTimer() = default;
    // (Re)starts the timer: `onTimeout` runs once, ms from now.
    virtual void Start(qint64 ms) = 0;
    virtual void Stop() = 0;
    virtual bool IsActive() const = 0;

    std::function<void()> onTimeout;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual qint64 NowMs() const = 0;
    virtual std::unique_ptr<PanelTimer> MakeTimer() = 0;
};

// Qt's timers, precise: a coarse timer may fire 5 % late, 150 ms on a pulse of 3 s.
class SystemClock : public Clock {
public:
    qint64 NowMs() const override;
    std::unique_ptr<PanelTimer> MakeTimer() override;
};

// A clock that stands still until Advance moves it; due timers fire in order of their time.
class ManualClock : public Clock {
public:
    ManualClock();
    ~ManualClock() override;
    qint64 NowMs() const override { return now_; }
    std::unique_ptr<PanelTimer> MakeTimer() override;
    // Moves time forward by ms, firing every timer that falls due on the way.
    void Advance(qint64 ms);

private:
    class Timer;
    qint64 now_ = 0;
    std::shared_ptr<std::vector<Timer*>> timers_;
};
