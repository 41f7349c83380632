// What every benchmark sets up alike: the COM map kept to a folder of the benchmark's own, and
// relaysim started on a pty registered there.
#pragma once

#include "support/sim_process.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>
#include <vector>

// Makes ports/, dev/ and sys/ in `dir` and points the COM map at them: the simulator's ports are
// the only ones, the machine's own serial ports stay out.
void IsolateComMap(const TempDir& dir);

// relaysim serving a pty registered as "COM" + `com` in dir's ports/ folder, with `extra`
// arguments after those; ready once it has printed its ready line. Null, the reason printed,
// when it does not start.
std::unique_ptr<SimProcess> StartSim(const TempDir& dir, int com,
                                     const std::vector<std::string>& extra = {});
