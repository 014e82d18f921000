#include "process_harness.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace harness {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
const char kPreloadVariable[] = "LD_PRELOAD=";
// Children running at once that the watchdog can reach; one beyond runs
// all the same, out of its reach.
constexpr size_t kMostChildren = 64;
// How long a new child may take to get past setpriv to its own program.
constexpr auto kSetprivWait = std::chrono::seconds(5);
constexpr auto kSetprivPoll = std::chrono::milliseconds(1);
const char kSetprivName[] = "setpriv";
// The process groups of the running children (each child leads its own),
// 0 for a free slot: read by the watchdog's signal handler.
std::atomic<pid_t> g_groups[kMostChildren];
const char* g_watchdogMessage = "";

void Remember(pid_t group) {
  for (std::atomic<pid_t>& slot : g_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void Forget(pid_t group) {
  for (std::atomic<pid_t>& slot : g_groups) {
    pid_t mine = group;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void OnWatchdog(int) {
  const ssize_t ignored = write(STDERR_FILENO, g_watchdogMessage, strlen(g_watchdogMessage));
  (void)ignored;
  for (std::atomic<pid_t>& slot : g_groups)
    if (const pid_t group = slot.load()) kill(-group, SIGKILL);
  _exit(kWatchdogStatus);
}

std::vector<char*> Environment(bool withoutPreload) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!withoutPreload || strncmp(*e, kPreloadVariable, sizeof kPreloadVariable - 1) != 0) env.push_back(*e);
  env.push_back(nullptr);
  return env;
}

// The program's path: as given when it holds a slash, else the first
// executable one on PATH; empty when there is none.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int Decode(int status) {
  return WIFSIGNALED(status) ? kSignalBase + WTERMSIG(status) : WEXITSTATUS(status);
}

// The child's command name, empty once it has ended (a zombie counts as
// ended: it runs nothing more).
std::string CommandName(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return {};
  const size_t open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || line.size() <= close + 2 || line[close + 2] == 'Z')
    return {};
  return line.substr(open + 1, close - open - 1);
}

// setpriv asks for the death signal only once it runs, so a parent that
// dies before then would leave the child behind: wait until it has run its
// own program.
void AwaitDeathSignal(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kSetprivWait;
  while (CommandName(pid) == kSetprivName && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kSetprivPoll);
}

std::string TempFile(const char* what) {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/mirel-" + what + "-XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd >= 0) close(fd);
  return path;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outPath, const std::string& errPath,
             const Start& how) {
  // A program that is not there fails here, not in setpriv.
  std::vector<std::string> command = argv;
  if (command.empty() || (command[0] = Resolve(command[0])).empty()) return;
  if (how.diesWithParent) {
    const std::string setpriv = Resolve("setpriv");
    if (setpriv.empty()) return;
    command.insert(command.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
  }
  std::vector<char*> args;
  for (const std::string& a : command) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env = Environment(how.withoutPreload);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  const int mode = O_WRONLY | O_CREAT | O_TRUNC;
  if (!outPath.empty()) posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, outPath.c_str(), mode, 0644);
  if (!errPath.empty()) posix_spawn_file_actions_addopen(&files, STDERR_FILENO, errPath.c_str(), mode, 0644);
  // Default signal handling whatever this process inherited: a test run
  // from a background job ignores SIGINT, and its children would too.
  sigset_t stops, none;
  sigemptyset(&stops);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) sigaddset(&stops, signal);
  sigemptyset(&none);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &stops);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Descriptors are inherited unless close-on-exec; the kept one must not be.
  if (how.keepFd >= 0) fcntl(how.keepFd, F_SETFD, fcntl(how.keepFd, F_GETFD) & ~FD_CLOEXEC);
  if (posix_spawn(&m_pid, args[0], &files, &attributes, args.data(), env.data()) != 0) m_pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&files);
  if (m_pid > 0) Remember(m_pid);
  if (m_pid > 0 && how.diesWithParent) AwaitDeathSignal(m_pid);
}

Child::~Child() {
  if (m_pid <= 0) return;
  kill(-m_pid, SIGKILL);
  waitpid(m_pid, nullptr, 0);
  Forget(m_pid);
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
    if (wait4(m_pid, &status, WNOHANG, &m_usage) == m_pid) {
      Forget(m_pid);
      m_pid = -1;
      m_status = Decode(status);
      m_signalled = WIFSIGNALED(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  return m_status;
}

Outcome RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds limit, const Start& how) {
  const std::string outPath = TempFile("stdout"), errPath = TempFile("stderr");
  Outcome outcome;
  {
    Child child(argv, outPath, errPath, how);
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

void ArmWatchdog(unsigned seconds, const char* message) {
  g_watchdogMessage = message;
  signal(SIGALRM, OnWatchdog);
  alarm(seconds);
}

}  // namespace harness
