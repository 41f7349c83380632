// What tests and benchmarks look at inside a controller, and nothing more: the link on the
// line, how many commands wait, and a raw command sent through its one queue. The program
// itself goes through the controller's operations only.
#pragma once

#include "panel/panel_controller.h"

struct PanelTestHook {
    // The link the queue writes to; null while none is connected or being connected.
    static LineLink* LinkOnLine(const PanelController& panel) { return panel.queue_.Link(); }
    // Commands queued behind the one on the line.
    static int Waiting(const PanelController& panel) { return panel.queue_.Waiting(); }
    // Nothing on the line and nothing waiting.
    static bool Idle(const PanelController& panel) { return !panel.Busy() && Waiting(panel) == 0; }
    // A command of the test's own, queued as the operator's.
    static void Enqueue(PanelController& panel, const Command& command,
                        PanelController::Done done) {
        panel.queue_.Enqueue(command, ExchangeQueue::Priority::Operator, std::move(done));
    }
};
