// relaysim: Modbus RTU relay boards and a temperature sensor on a pty and on TCP loopback.
#include "tools/relaysim/sim_options.h"
#include "tools/relaysim/simulator.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace {

void OnStopSignal(int) {
    Simulator::stopSignal = 1;
}

bool InstallSignals() {
    struct sigaction stop {};
    stop.sa_handler = OnStopSignal;
    sigemptyset(&stop.sa_mask);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&blocked, sig);
    // Stop signals wait, blocked, until the loop's poll lets them in: none is lost between
    // checking the flag and starting to wait. A background run must not be stopped for
    // touching its terminal, nor killed by a reader that went away.
    return sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0 &&
           sigaction(SIGTERM, &stop, nullptr) == 0 && sigaction(SIGINT, &stop, nullptr) == 0 &&
           sigaction(SIGHUP, &stop, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0 &&
           sigaction(SIGTTIN, &ignore, nullptr) == 0 && sigaction(SIGTTOU, &ignore, nullptr) == 0;
}

} // namespace

int main(int argc, char** argv) {
    const OptionsResult parsed = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (parsed.helpRequested) {
        std::fputs(HelpText().c_str(), stdout);
        return 0;
    }
    if (!parsed.ok) {
        std::fprintf(stderr, "relaysim: %s (see --help)\n", parsed.error.c_str());
        return 2;
    }
    if (!InstallSignals()) {
        std::perror("relaysim: signals");
        return 1;
    }
    int exitCode = 1;
    {
        Simulator sim(parsed.options);
        std::string error;
        if (!sim.Open(error)) {
            std::fprintf(stderr, "relaysim: %s\n", error.c_str());
            return 1;
        }
        const std::string ready = sim.ReadyLine() + "\n";
        std::fputs(ready.c_str(), stdout);
        std::fflush(stdout);
        exitCode = sim.Run();
    }
    return exitCode;
}
