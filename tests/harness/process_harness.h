// Running programs as child processes from a test: the launcher tests, the
// dialog's process tests and mirel-flash's tests share it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace harness {

constexpr int kSignalBase = 128;  // a death by signal N reads as 128 + N
constexpr int kNotEnded = -1;     // Wait ran out, or the program never started

struct Outcome {
  int status = kNotEnded;  // exit status, or 128 + signal
  std::string out, err;
};

// A child process in a process group of its own, so that whatever it starts
// goes with it: the group is killed if a test leaves it running.
class Child {
 public:
  // argv[0] is a path. stdout and stderr go to these files when named (they
  // are created or truncated), else they are this process's.
  explicit Child(const std::vector<std::string>& argv, const std::string& outPath = {},
                 const std::string& errPath = {});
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

 private:
  pid_t m_pid = -1;
  int m_status = kNotEnded;
};

// Runs argv to its end with its output captured. One that runs past
// `limit` is killed and reported as kNotEnded.
Outcome RunProgram(const std::vector<std::string>& argv,
                   std::chrono::milliseconds limit = std::chrono::minutes(2));

std::string Slurp(const std::string& path);
std::vector<std::string> Lines(const std::string& text);

}  // namespace harness
