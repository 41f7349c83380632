// A line for tests whose received bytes are a queue the test fills: reads take from it, nothing
// ever blocks, and the exchange queue hears of bytes only when the test says they came (Arrive),
// from the event loop as it hears of a real line's. The test's own exchanges run on the queue
// until their outcome comes (RunCommand).
#pragma once

#include "modbus/commands.h"
#include "panel/exchange_queue.h"
#include "panel/line_link.h"

#include <QMetaObject>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QueuedLink : public LineLink {
public:
    std::deque<std::uint8_t> waiting;
    std::vector<int> readSizes; // the count of every read asked for
    int writes = 0;             // requests handed to the link
    int readsSinceWrite = 0;    // reads asked for after the last request went out
    bool up = true;
    // What a written request brings back, if anything: called with the request's bytes.
    std::function<void(const std::vector<std::uint8_t>&)> onWrite;

    // Bytes come in: they wait to be read, and the line says so from the event loop.
    void Arrive(const std::vector<std::uint8_t>& bytes) {
        waiting.insert(waiting.end(), bytes.begin(), bytes.end());
        QMetaObject::invokeMethod(
            this, [this] { emit Readable(); }, Qt::QueuedConnection);
    }
    // The line goes down, as a hung-up port that stays readable with nothing to read.
    void HangUp() {
        up = false;
        QMetaObject::invokeMethod(
            this, [this] { emit Readable(); }, Qt::QueuedConnection);
    }

    bool IsUp() const override { return up; }
    // Answered in the tests' own terms: no echo unless a test says so.
    bool MayEcho() const override { return false; }
    void DiscardInput() override { waiting.clear(); }
    int WriteBytes(const std::uint8_t* data, int count) override {
        ++writes;
        readsSinceWrite = 0;
        if (onWrite)
            onWrite(std::vector<std::uint8_t>(data, data + count));
        return count;
    }
    bool WaitReadable(int) override { return !waiting.empty(); }
    int ReadBytes(std::uint8_t* dest, int count) override {
        readSizes.push_back(count);
        ++readsSinceWrite;
        int n = 0;
        while (n < count && !waiting.empty()) {
            dest[n++] = waiting.front();
            waiting.pop_front();
        }
        return n;
    }
    // A fast line: a reply that never completes costs about the poll limit.
    int Baud() const override { return 115200; }
};

// Longer than any reply window a test here opens.
inline constexpr int kOutcomeLimitMs = 20000;

// Runs the event loop until `done` holds, or the limit has passed.
inline bool RunUntil(const std::function<bool()>& done) {
    return QTest::qWaitFor(done, kOutcomeLimitMs);
}

// One command through `queue`, the event loop run until its outcome comes.
inline CommandResult RunCommand(ExchangeQueue& queue, const Command& command) {
    const auto result = std::make_shared<std::optional<CommandResult>>();
    queue.Enqueue(command, ExchangeQueue::Priority::Operator,
                  [result](const CommandResult& r) { *result = r; });
    EXPECT_TRUE(RunUntil([&] { return result->has_value(); }))
        << "no outcome within " << kOutcomeLimitMs << " ms";
    return result->value_or(CommandResult{});
}

// Keeps the reply of the last exchange a queue ran, as its watchers are shown it.
class LastReply : public ExchangeObserver {
public:
    ReplyBuffer reply;
    int ended = 0;
    void RequestSent(const Frame&) override {}
    void ExchangeEnded(const Frame&, const ReplyBuffer& r, const Outcome&) override {
        reply = r;
        ++ended;
    }
};
