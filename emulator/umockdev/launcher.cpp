// mirel-emulator: runs a command with emulated Mirel devices attached.
// See LauncherOptions.cpp (or --help) for the options and file formats.
#include "device/DeviceReport.h"
#include "umockdev/LauncherOptions.h"
#include "device/MirelDevice.h"
#include "device/MonotonicClock.h"
#include "umockdev/Preload.h"
#include "umockdev/UsbTestbed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kExitUsage = 64;       // EX_USAGE
constexpr int kExitNoInput = 66;     // EX_NOINPUT
constexpr int kExitSoftware = 70;    // EX_SOFTWARE
constexpr int kExitIoError = 74;     // EX_IOERR
constexpr int kExitCannotRun = 127;  // as shells report it
constexpr int kSignalBase = 128;

volatile sig_atomic_t g_child = 0;

// Termination requests go to the command; the launcher waits for it so
// that it can still write its reports and clean up.
void Forward(int signal) {
  if (g_child > 0) kill(g_child, signal);
}

// Runs the command; started() is called once it runs. `killedBy`: the
// signal that ended it, if one did.
int Run(const std::vector<std::string>& command, const std::function<void()>& started, int& killedBy) {
  std::vector<char*> args;
  for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Only async-signal-safe calls in the child: the testbed runs threads.
  const std::string cannotRun = "mirel-emulator: cannot run " + command[0] + "\n";
  unsetenv(mirel::kUmockdevReexecVariable);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "mirel-emulator: fork: %s\n", std::strerror(errno));
    return kExitSoftware;
  }
  if (child == 0) {
    execvp(args[0], args.data());
    ssize_t ignored = write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
    (void)ignored;
    _exit(kExitCannotRun);
  }
  g_child = child;
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigemptyset(&forward.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &forward, nullptr);
  started();

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "mirel-emulator: waitpid: %s\n", std::strerror(errno));
      return kExitSoftware;
    }
  }
  g_child = 0;
  if (!WIFSIGNALED(status)) return WEXITSTATUS(status);
  killedBy = WTERMSIG(status);
  return kSignalBase + killedBy;
}

// Said once, as the last line: the command's own output came before.
void SayKilled(const std::string& command, int signal) {
  const char* name = sigabbrev_np(signal);
  std::fprintf(stderr, "mirel-emulator: %s was killed by signal %d (SIG%s)\n", command.c_str(), signal,
               name ? name : "?");
}

// The --trace file: lines from the testbed's threads, each written whole
// and at once.
class Trace {
 public:
  bool Open(const std::string& path, bool times) {
    m_file = path.empty() ? nullptr : std::fopen(path.c_str(), "w");
    m_times = times;
    return path.empty() || m_file != nullptr;
  }
  ~Trace() {
    if (m_file) std::fclose(m_file);
  }
  // `at`: when it happened (MonotonicClock.h), if not now.
  void Line(size_t device, const std::string& text, std::optional<int64_t> at = std::nullopt) {
    if (!m_file) return;
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_times) std::fprintf(m_file, "%lld ", static_cast<long long>(at.value_or(mirel::MonotonicMicroseconds())));
    std::fprintf(m_file, "%zu %s\n", device, text.c_str());
    std::fflush(m_file);
  }

 private:
  FILE* m_file = nullptr;
  bool m_times = false;
  std::mutex m_lock;
};

}  // namespace

int main(int argc, char** argv) {
  mirel::LauncherOptions options;
  try {
    options = mirel::ParseLauncherOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "mirel-emulator: %s (see --help)\n", e.what());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(mirel::LauncherHelp(), stdout);
    return 0;
  }
  if (options.version) {
    std::fputs("mirel-emulator " MIREL_VERSION "\n", stdout);
    return 0;
  }
  for (const std::string& warning : options.warnings) std::fprintf(stderr, "mirel-emulator: %s\n", warning.c_str());
  // The testbed itself must run under the preload for uevents.
  mirel::EnsureUmockdevPreload(argv);

  std::vector<std::unique_ptr<mirel::MirelDevice>> models;
  for (const auto& d : options.devices) {
    models.push_back(std::make_unique<mirel::MirelDevice>(d.device));
    const std::string error = mirel::LoadFiles(*models.back(), d.loads);
    if (!error.empty()) {
      std::fprintf(stderr, "mirel-emulator: %s\n", error.c_str());
      return kExitNoInput;
    }
  }
  // Where device K sits in the testbed's list.
  std::vector<size_t> slots;
  std::vector<mirel::BusDevice> bus;
  if (options.layout == mirel::BusLayout::UnopenableFirst) {
    mirel::BusDevice unopenable;
    unopenable.noConfiguration = options.devices.front().noConfiguration;
    bus.push_back(unopenable);
  }
  if (options.layout != mirel::BusLayout::NoDevice) {
    for (size_t k = 0; k < options.devices.size(); ++k) {
      const auto& d = options.devices[k];
      mirel::BusDevice device;
      device.model = models[k].get();
      device.noConfiguration = d.noConfiguration;
      device.failSetConfiguration = d.failSetConfiguration;
      device.interfaceBusy = d.interfaceBusy;
      device.denyAccess = d.denyAccess;
      device.later = d.appearAfter.count() > 0;
      device.port = d.port;
      slots.push_back(bus.size());
      bus.push_back(device);
    }
  }
  Trace trace;
  if (!trace.Open(options.traceFile, options.traceTimes)) {
    std::fprintf(stderr, "mirel-emulator: cannot write %s: %s\n", options.traceFile.c_str(), std::strerror(errno));
    return kExitIoError;
  }
  for (size_t k = 0; k < models.size(); ++k)
    models[k]->SetLogObserver([&trace, k](const mirel::LogEntry& entry) { trace.Line(k, mirel::LogLineText(entry)); });
  mirel::BusOptions busOptions;
  busOptions.shared = true;  // COMMAND may drop privileges
  busOptions.onChange = [&](size_t slot, const std::string& port, bool plugged, int64_t at) {
    for (size_t k = 0; k < slots.size(); ++k)
      if (slots[k] == slot) trace.Line(k, (plugged ? "plugged " : "unplugged ") + port, at);
  };
  std::unique_ptr<mirel::UsbTestbed> bed;
  try {
    bed = std::make_unique<mirel::UsbTestbed>(bus, busOptions);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirel-emulator: %s\n", e.what());
    return kExitSoftware;
  }
  int killedBy = 0;
  const int status = Run(
      options.command,
      [&] {
        for (size_t k = 0; k < slots.size(); ++k) {
          const mirel::LaunchedDevice& d = options.devices[k];
          if (bus[slots[k]].later) bed->PlugInAfter(slots[k], d.appearAfter);
          if (d.leaveAfter.count() > 0) bed->UnplugAfter(slots[k], d.leaveAfter);
          if (d.leaveAfterLastBlock) bed->UnplugWhenDone(slots[k], *d.leaveAfterLastBlock);
          if (d.leaveAfterReadBack) bed->UnplugWhenDone(slots[k], *d.leaveAfterReadBack, true);
        }
      },
      killedBy);
  bed.reset();

  bool written = true;
  for (size_t k = 0; k < models.size(); ++k) {
    const mirel::MirelDevice& device = *models[k];
    const std::string log = mirel::ReportFile(options.logFile, k, models.size());
    const std::string dump = mirel::ReportFile(options.dumpFile, k, models.size());
    for (const std::string& file : mirel::WriteReports(device, log, dump)) {
      std::fprintf(stderr, "mirel-emulator: cannot write %s\n", file.c_str());
      written = false;
    }
  }
  // A reader that went away (SIGPIPE) is how a pipeline ends, and a shell
  // says nothing of it either.
  if (killedBy && killedBy != SIGPIPE) SayKilled(options.command[0], killedBy);
  return written ? status : kExitIoError;
}
