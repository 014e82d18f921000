// mirel-emulator: runs a command with an emulated Mirel device attached.
// See LauncherOptions.cpp (or --help) for the options and file formats.
#include "DeviceReport.h"
#include "LauncherOptions.h"
#include "MirelDevice.h"
#include "Preload.h"
#include "UsbTestbed.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

constexpr int kExitUsage = 64;       // EX_USAGE
constexpr int kExitNoInput = 66;     // EX_NOINPUT
constexpr int kExitSoftware = 70;    // EX_SOFTWARE
constexpr int kExitIoError = 74;     // EX_IOERR
constexpr int kExitCannotRun = 127;  // as shells report it
// A command killed by SIGTERM (15) makes the launcher exit with 128 + 15 = 143, as a shell would
// report it.
constexpr int kSignalBase = 128;
constexpr const char* kGuardVariable = "MIREL_UMOCKDEV_REEXEC";

// Written by Run and read in the signal handler Forward, hence volatile sig_atomic_t. Zero means
// there is no command to signal.
volatile sig_atomic_t g_child = 0;

// Termination requests go to the command; the launcher waits for it so
// that it can still write its reports and clean up.
void Forward(int signal) {
  // Zero must not reach kill, which would then signal the launcher's whole process group.
  if (g_child > 0) kill(g_child, signal);
}

// Each file is read to its end before it goes to the device, so a failing file contributes nothing
// itself, but loads listed before it are already in the device. An empty file gives an empty
// vector and is not an error.
bool LoadFiles(mirel::MirelDevice& device, const std::vector<mirel::MemoryLoad>& loads) {
  for (const auto& load : loads) {
    std::ifstream in(load.file, std::ios::binary);
    if (!in.is_open()) {
      std::fprintf(stderr, "mirel-emulator: cannot open %s: %s\n", load.file.c_str(),
                   std::strerror(errno));
      return false;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) {
      std::fprintf(stderr, "mirel-emulator: cannot read %s\n", load.file.c_str());
      return false;
    }
    device.LoadMemory(load.address, bytes);
  }
  return true;
}

int Run(const std::vector<std::string>& command) {
  std::vector<char*> args;
  for (const auto& arg : command) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  // Only async-signal-safe calls in the child: the testbed runs threads.
  const std::string cannotRun = "mirel-emulator: cannot run " + command[0] + "\n";
  // Done before the fork because unsetenv is not async-signal-safe; the child then hands the
  // command an environment without the variable.
  unsetenv(kGuardVariable);
  const pid_t child = fork();
  if (child < 0) {
    std::fprintf(stderr, "mirel-emulator: fork: %s\n", std::strerror(errno));
    return kExitSoftware;
  }
  // execvp returns only when it failed, so the lines after it are the error path. They use the
  // message built before the fork, since building a string here could allocate.
  if (child == 0) {
    execvp(args[0], args.data());
    ssize_t ignored = write(STDERR_FILENO, cannotRun.data(), cannotRun.size());
    (void)ignored;
    // _exit skips the exit handlers and stdio buffers that the child copied from the launcher.
    _exit(kExitCannotRun);
  }
  g_child = child;
  struct sigaction forward {};
  forward.sa_handler = Forward;
  sigemptyset(&forward.sa_mask);
  // g_child is set before the handlers are installed, so Forward has a process to signal from its
  // first call.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(signal, &forward, nullptr);

  int status = 0;
  // sa_flags is zero, without SA_RESTART, so a forwarded signal interrupts waitpid with EINTR. The
  // loop then goes on waiting for the command to end.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "mirel-emulator: waitpid: %s\n", std::strerror(errno));
      return kExitSoftware;
    }
  }
  // Once the command is reaped its process id may be reused, so later signals must not be sent to
  // it.
  g_child = 0;
  if (WIFSIGNALED(status)) return kSignalBase + WTERMSIG(status);
  return WEXITSTATUS(status);
}

template <typename Writer>
bool WriteReport(const std::string& file, Writer write) {
  // An empty name means the report was not asked for, which counts as success.
  if (file.empty()) return true;
  std::ofstream out(file);
  write(out);
  // Closing first flushes the buffer, so that a full disk, for instance, shows up in fail().
  out.close();
  if (out.fail()) {
    std::fprintf(stderr, "mirel-emulator: cannot write %s\n", file.c_str());
    return false;
  }
  return true;
}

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
  // The testbed itself must run under the preload for unplug uevents.
  mirel::EnsureUmockdevPreload(argv);

  // Declared before the testbed, which is built on it, and still alive when the reports are read
  // from it.
  mirel::MirelDevice device(options.device);
  if (!LoadFiles(device, options.loads)) return kExitNoInput;
  std::unique_ptr<mirel::UsbTestbed> bed;
  try {
    bed = std::make_unique<mirel::UsbTestbed>(device, options.testbed);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirel-emulator: %s\n", e.what());
    return kExitSoftware;
  }
  const int status = Run(options.command);
  // Takes the testbed down before the reports read the device.
  bed.reset();

  const bool logged = WriteReport(options.logFile, [&](std::ostream& out) {
    mirel::WriteLog(out, device.Log());
  });
  const bool dumped = WriteReport(options.dumpFile, [&](std::ostream& out) {
    mirel::WriteDump(out, device.WrittenRanges());
  });
  // Both reports are attempted even if the first fails, and a failed one replaces the command's
  // status, even a status of 0.
  return logged && dumped ? status : kExitIoError;
}
