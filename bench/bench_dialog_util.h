// Process and arithmetic helpers shared by the dialog benchmarks and the
// screenshot driver: starting helper programs, medians, a watchdog. The X
// window helpers are x11_windows.h's.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace dialogbench {

// Starts `argv` with this process's environment less LD_PRELOAD: helper
// programs must not run under umockdev's preload. The child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv);
// Spawn and wait; true when the program exited with status 0.
bool Run(const std::vector<std::string>& argv);

double Median(std::vector<double> values);

// Ends the process with a message after `seconds`: a box that nobody
// answers must not hang a run.
void ArmWatchdog(unsigned seconds);

}  // namespace dialogbench
