// A line for the panel's tests: a pty whose far end plays the simulator's devices in this
// process, answering from the event loop, so a test sees every request and can silence a
// device or hang the line up.
#pragma once

#include "support/pty_pair.h"
#include "tools/relaysim/device_bus.h"
#include "tools/relaysim/frame_parser.h"

#include <QObject>
#include <QSocketNotifier>

#include <QTimer>

#include <functional>
#include <memory>
#include <set>
#include <termios.h>
#include <vector>

class LineDevice : public QObject {
public:
    // Boards at 1 and 2 and the sensor at 3, as the simulator starts.
    LineDevice() : bus_(SimOptions{}), parser_(std::chrono::milliseconds(20)) { Open(); }

    bool Ok() const { return pty_ && pty_->Ok(); }
    const std::string& SlavePath() const { return pty_->SlavePath(); }
    DeviceBus& Bus() { return bus_; }

    // Requests received, in order, each as it came.
    const std::vector<Bytes>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    // A device at this address hears requests but never answers.
    void Silence(int address) { silent_.insert(address); }
    void Unsilence(int address) { silent_.erase(address); }
    // Every byte the port sends comes straight back, as through an adapter that echoes.
    void Echo(bool on) { echo_ = on; }
    // Runs as each request arrives, before it is answered: a test's clock may move there, as a
    // board that takes its time.
    std::function<void(const Bytes&)> onRequest;

    // The far end goes away: the port sees a hang-up. A fresh pty takes its place (under a new
    // path), as an adapter plugged in again comes back.
    void HangUp() {
        notifier_.reset();
        pty_.reset();
    }
    void PlugIn() { Open(); }

private:
    void Open() {
        pty_ = std::make_unique<PtyPair>();
        if (!pty_->Ok())
            return;
        // The device side must not echo or translate what the port sends.
        termios raw{};
        tcgetattr(pty_->Master(), &raw);
        cfmakeraw(&raw);
        tcsetattr(pty_->Master(), TCSANOW, &raw);
        notifier_ = std::make_unique<QSocketNotifier>(pty_->Master(), QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { OnBytes(); });
    }

    void OnBytes() {
        std::uint8_t chunk[512];
        const ssize_t n = read(pty_->Master(), chunk, sizeof chunk);
        if (n <= 0) {
            // The port side is closed: nothing to answer until it opens again.
            notifier_->setEnabled(false);
            QTimer::singleShot(10, this, [this] {
                if (notifier_)
                    notifier_->setEnabled(true);
            });
            return;
        }
        if (echo_)
            pty_->Send(Bytes(chunk, chunk + n));
        const auto now = SimClock::now();
        parser_.Feed(chunk, static_cast<std::size_t>(n), now);
        for (const FrameParser::Piece& piece : parser_.Take(now)) {
            if (!piece.frame)
                continue;
            requests_.push_back(piece.bytes);
            if (onRequest)
                onRequest(piece.bytes);
            const int index = bus_.Route(piece.bytes);
            if (index < 0 || silent_.count(bus_.At(index).address))
                continue;
            pty_->Send(bus_.Execute(index, piece.bytes));
        }
    }

    DeviceBus bus_;
    FrameParser parser_;
    std::unique_ptr<PtyPair> pty_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::vector<Bytes> requests_;
    std::set<int> silent_;
    bool echo_ = false;
};
