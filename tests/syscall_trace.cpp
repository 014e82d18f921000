/*
 * Builds the strace command line and parses the trace it leaves. The two halves depend on each
 * other: Read needs the process id that starts a line, and FdPath needs the descriptor paths, both
 * of which come from the options Command passes. Read first joins calls split between threads,
 * then Parse cuts each one into name, arguments and result.
 */
#include "syscall_trace.h"

#include "process_harness.h"

#include <cstdlib>
#include <map>

namespace systrace {
namespace {

// These are arrays, so sizeof counts the closing NUL too; hence the "- 1" wherever their length is
// used.
constexpr char kUnfinished[] = " <unfinished ...>";
constexpr char kResumedStart[] = "<... ";
constexpr char kResumedEnd[] = " resumed>";

// Splits "name(a, b, c) = 5 ..." into the call; false for a line that is no call.
bool Parse(const std::string& text, Call& call) {
  const size_t open = text.find('(');
  if (open == std::string::npos || open == 0) return false;
  call.name = text.substr(0, open);
  // Turns away status lines that happen to contain a parenthesis, such as "+++ killed by SIGABRT
  // (core dumped) +++".
  if (call.name.find_first_of(" <-+") != std::string::npos) return false;
  call.args.clear();
  std::string arg;
  int depth = 0;
  bool quoted = false;
  size_t at = open + 1;
  for (; at < text.size(); ++at) {
    const char c = text[at];
    // Commas and brackets inside a string are plain text. A backslash takes the next character
    // along, so an escaped quote does not end the string.
    if (quoted) {
      arg += c;
      if (c == '\\' && at + 1 < text.size())
        arg += text[++at];
      else if (c == '"')
        quoted = false;
      continue;
    }
    // Only a comma outside brackets separates arguments, so a structure such as "{a=1, b=2}" stays
    // whole.
    if (depth == 0 && (c == ',' || c == ')')) {
      const size_t first = arg.find_first_not_of(' ');
      if (first != std::string::npos) call.args.push_back(arg.substr(first));
      arg.clear();
      if (c == ')') break;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(' || c == '[' || c == '{' || c == '<') ++depth;
    if (c == ')' || c == ']' || c == '}' || c == '>') --depth;
    arg += c;
  }
  // Searched from the closing parenthesis on, so that "= " within an argument is not taken for the
  // result.
  const size_t equals = text.find("= ", at);
  if (at >= text.size() || equals == std::string::npos) return false;
  call.result = std::strtoll(text.c_str() + equals + 2, nullptr, 10);
  call.text = text;
  return true;
}

}  // namespace

std::string Call::FdPath(size_t index) const {
  if (index >= args.size()) return "";
  const std::string& arg = args[index];
  const size_t open = arg.find('<');
  if (open == std::string::npos || arg.back() != '>') return "";
  return arg.substr(open + 1, arg.size() - open - 2);
}

long long Call::Number(size_t index) const {
  // Base 0 follows the prefix: "0x10" gives 16 and the octal mode "0644" gives 420.
  return index < args.size() ? std::strtoll(args[index].c_str(), nullptr, 0) : 0;
}

std::string Call::Text(size_t index) const {
  if (index >= args.size()) return "";
  const std::string& arg = args[index];
  // A string strace cut short ends in dots after the quote, and so gives "".
  if (arg.size() < 2 || arg.front() != '"' || arg.back() != '"') return "";
  return arg.substr(1, arg.size() - 2);
}

std::vector<std::string> Command(const std::string& output, const std::string& calls) {
  std::vector<std::string> words;
  // Appended last so that it overrides an earlier detect_leaks while the other options stay.
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    words = {"env", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"};
  const std::vector<std::string> strace = {"strace",         "-f", "-qq", "-y", "-s", "0", "-e", "signal=none", "-e",
                                           "trace=" + calls, "-o", output};
  words.insert(words.end(), strace.begin(), strace.end());
  return words;
}

std::vector<Call> Read(const std::string& output) {
  std::vector<Call> calls;
  // One thread has at most one call open, so its id is key enough.
  std::map<pid_t, std::string> started;  // calls not ended yet, by thread
  for (const std::string& line : harness::Lines(harness::Slurp(output))) {
    char* rest = nullptr;
    const long pid = std::strtol(line.c_str(), &rest, 10);
    if (rest == line.c_str() || *rest != ' ') continue;
    std::string text(rest);
    text.erase(0, text.find_first_not_of(' '));
    if (text.size() > sizeof kUnfinished - 1 &&
        text.compare(text.size() - (sizeof kUnfinished - 1), std::string::npos, kUnfinished) == 0) {
      started[pid] = text.substr(0, text.size() - (sizeof kUnfinished - 1));
      continue;
    }
    if (text.rfind(kResumedStart, 0) == 0) {
      const size_t end = text.find(kResumedEnd);
      if (end == std::string::npos) continue;
      // "write(5, 3 <unfinished ...>" and "<... write resumed>) = 3" become "write(5, 3) = 3".
      text = started[pid] + text.substr(end + sizeof kResumedEnd - 1);
      started.erase(pid);
    }
    Call call;
    call.pid = static_cast<pid_t>(pid);
    if (Parse(text, call)) calls.push_back(call);
  }
  return calls;
}

}  // namespace systrace
