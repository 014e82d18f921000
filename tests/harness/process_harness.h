// Running programs as child processes from a test, a benchmark or a tool:
// the one way they start one (posix_spawn, which runs no code of this
// process in the child, so a preload's locks held by another thread cannot
// deadlock it), and the watchdog that ends a run that hangs together with
// every child it started.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace harness {

constexpr int kSignalBase = 128;  // a death by signal N reads as 128 + N
constexpr int kNotEnded = -1;     // Wait ran out, or the program never started

// How a child is started.
struct Start {
  // Without umockdev's preload, which only a program that talks to the
  // emulated device wants.
  bool withoutPreload = false;
  // Killed by the kernel when this process dies, whatever kills it
  // (through setpriv --pdeathsig; lost where the child changes its user).
  bool diesWithParent = true;
  // A descriptor of this process the child keeps, or -1.
  int keepFd = -1;
};

struct Outcome {
  int status = kNotEnded;  // exit status, or 128 + signal
  std::string out, err;
};

// A child process in a process group of its own, so that whatever it starts
// goes with it: the group is killed if a test leaves it running, and by the
// watchdog.
class Child {
 public:
  // argv[0] is a path or a name looked up on PATH. stdout and stderr go to
  // these files when named (they are created or truncated), else they are
  // this process's.
  explicit Child(const std::vector<std::string>& argv, const std::string& outPath = {}, const std::string& errPath = {},
                 const Start& how = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0 || m_status != kNotEnded; }
  pid_t Pid() const { return m_pid; }
  // To the child alone (the launcher forwards what it gets), or to its
  // whole group, as a terminal's Ctrl-C.
  void Signal(int signal);
  void SignalGroup(int signal);
  // The status once the child has ended; kNotEnded if it is still running
  // after `limit`.
  int Wait(std::chrono::milliseconds limit);
  // What the kernel counted for the child once it has ended (ru_maxrss is
  // its peak resident memory in kB).
  const rusage& Usage() const { return m_usage; }
  // Whether the status Wait gave is 128 + a signal rather than an exit
  // status (a program may exit with 255 too).
  bool EndedBySignal() const { return m_signalled; }

 private:
  pid_t m_pid = -1;
  int m_status = kNotEnded;
  rusage m_usage = {};
  bool m_signalled = false;
};

// Runs argv to its end with its output captured. One that runs past
// `limit` is killed and reported as kNotEnded.
Outcome RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit = std::chrono::minutes(2),
                   const Start& how = {});

// The status a run the watchdog ends exits with, as timeout(1)'s.
constexpr int kWatchdogStatus = 124;
// After `seconds` (again from now on each call) the process writes
// `message` to stderr, kills the process group of every child still
// running and exits with kWatchdogStatus: a window nobody answers must not
// hang a run, nor leave its helpers behind.
void ArmWatchdog(unsigned seconds, const char* message);

std::string Slurp(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

}  // namespace harness
