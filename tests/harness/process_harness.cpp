#include "process_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);

int Decode(int status) {
  return WIFSIGNALED(status) ? kSignalBase + WTERMSIG(status) : WEXITSTATUS(status);
}

std::string TempFile(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/mirel-" + what + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::string& errPath) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const int mode = O_WRONLY | O_CREAT | O_TRUNC;
  if (!outPath.empty())
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath.c_str(), mode, 0644);
  if (!errPath.empty())
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.c_str(), mode, 0644);
  // Default signal handling whatever this process inherited: a test run
  // from a background job ignores SIGINT, and its children would too.
  sigset_t stops, none;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stops, signal);
  sigemptyset(&none);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setsigmask(&attributes, &none);
  if (posix_spawn(&m_pid, args[0], &files, &attributes, args.data(), environ) != 0) m_pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
}

Child::~Child() {
  if (m_pid <= 0) return;
  kill(-m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
}

void Child::Signal(int signal) {
  if (m_pid > 0) kill(m_pid, signal);
}

void Child::SignalGroup(int signal) {
  if (m_pid > 0) kill(-m_pid, signal);
}

int Child::Wait(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (m_pid > 0) {
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      m_status = Decode(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return m_status;
}

Outcome RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  const std::string outPath = TempFile("stdout"), errPath = TempFile("stderr");
  Outcome outcome;
  {
    Child child(argv, outPath, errPath);
    outcome.status = child.Wait(limit);
  }  // one that ran too long is killed here, before its output is read
  outcome.out = Slurp(outPath);
  outcome.err = Slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return outcome;
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace harness
