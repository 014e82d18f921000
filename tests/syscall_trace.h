// The system calls a program under test makes, watched with strace: the
// command line that runs it traced, and the calls read back from the
// trace, so that a test states what reached the kernel and in what order.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace systrace {

// One call, whole: a call that strace showed in two parts (another thread
// ran between its start and its end) is joined up again.
struct Call {
  pid_t pid = 0;
  std::string name;               // "write"
  std::vector<std::string> args;  // as strace shows them
  long long result = 0;           // the return value; -1 for a failure
  std::string text;               // the whole line, for a failure message

  // The path strace names for the descriptor in argument `index`
  // ("5</tmp/r.jsonl>" gives "/tmp/r.jsonl"), "" when it names none.
  std::string FdPath(size_t index = 0) const;
  // Argument `index` as a number (0 when it is none).
  long long Number(size_t index) const;
  // Argument `index` as the string it is ("\"/dev/x\"" gives "/dev/x").
  std::string Text(size_t index) const;
};

// The words that run a program under strace, following child processes and
// threads, writing the calls named (`calls`, as strace's trace=) to
// `output`. Put them before the program's own command line. Under the
// address sanitizer, leak checking is off for the traced program: it cannot
// work under ptrace.
std::vector<std::string> Command(const std::string& output, const std::string& calls);

// The calls in the trace, in the order they ended; a line strace wrote that
// is not a call (a signal, an exit) is left out.
std::vector<Call> Read(const std::string& output);

}  // namespace systrace
