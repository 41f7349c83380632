// A window of the program for one test against relaysim: the simulator started on a COM name in
// the test's own ports folder, and the window connected to it as the operator connects.
#pragma once

#include "form_fixture.h"
#include "support/sim_process.h"

#include <memory>
#include <string>
#include <vector>

// The two ways to the boards: the simulator's pty, and its TCP port.
enum class Link { Serial, Tcp };

std::string LinkName(const ::testing::TestParamInfo<Link>& info);

class SimFormTest : public FormTest {
protected:
    void TearDown() override;

    // Starts relaysim on "COM<com>" in the ports folder, with `args` added; a failed check when
    // it does not come up.
    void StartSim(int com, std::vector<std::string> args = {});
    SimProcess& Sim() { return *sim_; }

    // Boards 1 and 2 on the simulator's COM<com>, set in the fields and connected; the reads at
    // connect are over, and every relay known, when it returns.
    void ConnectBoards(TForm1& form, int com);
    // The link typed into the connection panel and "connect" clicked, as the operator does;
    // true once the link is up.
    bool ConnectTyped(TForm1& form, Link link, int com);

    // The simulator's answer to "coils <address>".
    std::string Coils(int address);

    std::unique_ptr<SimProcess> sim_;
};
