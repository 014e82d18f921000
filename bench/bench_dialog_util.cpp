/*
 * Starts child programs, waits for them, takes medians, and ends a hung benchmark through SIGALRM.
 */
#include "bench_dialog_util.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace dialogbench {
namespace {

constexpr int kWatchdogStatus = 124;
const char kWatchdogMessage[] = "watchdog: the run took too long (a window left open?)\n";

// Keeps to write and _exit because both are async-signal-safe; stdio and exit are not.
void OnWatchdog(int) {
  const ssize_t ignored = write(STDERR_FILENO, kWatchdogMessage, sizeof kWatchdogMessage - 1);
  (void)ignored;
  _exit(kWatchdogStatus);
}

}  // namespace

pid_t Spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Unset after the fork, so the parent keeps its own preload.
    unsetenv("LD_PRELOAD");
    execvp(args[0], args.data());
    // Reached only when execvp fails; Run then sees status 127 and returns false.
    _exit(127);
  }
  return pid;
}

bool Run(const std::vector<std::string>& argv) {
  const pid_t pid = Spawn(argv);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Takes a copy because it sorts: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void ArmWatchdog(unsigned seconds) {
  signal(SIGALRM, OnWatchdog);
  alarm(seconds);
}

}  // namespace dialogbench
