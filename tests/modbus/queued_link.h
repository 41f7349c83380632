// A byte link for tests whose received bytes are a queue the test fills: reads take from it, and
// a wait with nothing queued stands for a line that stays quiet until the time is up.
#pragma once

#include "link/byte_link.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

class QueuedLink : public ByteLink {
public:
    std::deque<std::uint8_t> waiting;
    std::vector<int> readSizes; // the count of every read asked for
    int waits = 0;

    bool IsUp() const override { return true; }
    void DiscardInput() override { waiting.clear(); }
    int WriteBytes(const std::uint8_t*, int count) override { return count; }
    bool WaitReadable(int timeoutMs) override {
        ++waits;
        if (!waiting.empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return false;
    }
    int ReadBytes(std::uint8_t* dest, int count) override {
        readSizes.push_back(count);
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
