// mirel-gadget: the emulated device as a real USB device, through the
// Linux gadget API. See GadgetOptions.cpp (or --help) for the options.
#include "device/DeviceDescription.h"
#include "device/DeviceReport.h"
#include "gadget/FfsFunction.h"
#include "gadget/GadgetConfigfs.h"
#include "gadget/GadgetOptions.h"
#include "device/MirelDevice.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

constexpr int kExitUsage = 64;         // EX_USAGE
constexpr int kExitNoInput = 66;       // EX_NOINPUT
constexpr int kExitUnavailable = 69;   // EX_UNAVAILABLE
constexpr int kExitSoftware = 70;      // EX_SOFTWARE
constexpr int kExitIoError = 74;       // EX_IOERR
constexpr int kExitNoPermission = 77;  // EX_NOPERM
// The process id follows, as in "mirel-4711" for process 4711, so that several running instances
// do not collide in configfs.
constexpr char kGadgetPrefix[] = "mirel-";
constexpr long kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMillisecond = 1000000;

void Say(const std::string& line) {
  std::printf("mirel-gadget: %s\n", line.c_str());
  // Output to a pipe or file is buffered in blocks; without the flush a script waiting for a line
  // would not see it in time.
  std::fflush(stdout);
}

void Complain(const std::string& line) {
  std::fprintf(stderr, "mirel-gadget: %s\n", line.c_str());
}

// The switch has no default, so a compiler that checks enum switches can point out a Kind added
// later; until handled, it would end as kExitSoftware.
int ExitFor(mirel::gadget::GadgetError::Kind kind) {
  switch (kind) {
    case mirel::gadget::GadgetError::Kind::NoPermission:
      return kExitNoPermission;
    case mirel::gadget::GadgetError::Kind::Unavailable:
      return kExitUnavailable;
    case mirel::gadget::GadgetError::Kind::Failed:
      break;
  }
  return kExitSoftware;
}

// Termination requests arrive on a descriptor, so that the loop below ends
// the gadget in order whatever thread they were sent to.
int BlockTermination() {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, signal);
  // signalfd delivers only signals that are blocked from their normal action. New threads inherit
  // this mask, so the call has to come before FfsFunction starts its threads; otherwise one of
  // them could take the signal and end the process without cleaning up.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signalfd(-1, &signals, SFD_CLOEXEC);
}

// A descriptor readable `after` from now; -1 for never.
int Timer(std::chrono::milliseconds after) {
  // Zero stands for an option not given. It could not be passed on anyway, since a zero it_value
  // disarms a timer.
  if (after.count() == 0) return -1;
  const int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  itimerspec when{};
  // Split because tv_nsec must stay below one second: 2500 ms becomes 2 s and 500 * 1000000 =
  // 500000000 ns.
  when.it_value.tv_sec = after.count() / kMillisecondsPerSecond;
  when.it_value.tv_nsec = after.count() % kMillisecondsPerSecond * kNanosecondsPerMillisecond;
  if (fd >= 0) timerfd_settime(fd, 0, &when, nullptr);
  return fd;
}

// Serves the host until a signal, an unplug or the leave time.
void Serve(mirel::gadget::FfsFunction& function, int signals, int leave) {
  // The checks below use these positions. The leave timer has to stay last, because it is left out
  // by shortening the count passed to poll.
  pollfd fds[] = {{function.ControlDescriptor(), POLLIN, 0},
                  {function.UnplugDescriptor(), POLLIN, 0},
                  {signals, POLLIN, 0},
                  {leave, POLLIN, 0}};
  bool configured = false;
  for (;;) {
    if (poll(fds, leave < 0 ? 3 : 4, -1) < 0) {
      if (errno == EINTR) continue;
      Complain(std::string("poll: ") + std::strerror(errno));
      return;
    }
    // Control events are handled before the reasons to stop, so when the host configures the
    // device in the same round as an unplug, that line is still printed first.
    if (fds[0].revents & POLLIN)
      for (auto event : function.HandleControl())
        if (event == mirel::gadget::FunctionEvent::Enabled && !configured) {
          configured = true;  // each program that opens it configures it again
          Say(mirel::gadget::EventName(event));
        }
    // Tested before the signals: if both are ready, the end is reported as an unplug.
    if (fds[1].revents & POLLIN || (leave >= 0 && fds[3].revents & POLLIN)) {
      Say("unplugging");
      return;
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      // Read only to learn which signal came, for the message; the loop ends either way.
      ssize_t ignored = read(signals, &info, sizeof info);
      (void)ignored;
      Say(std::string("stopping on ") + strsignal(static_cast<int>(info.ssi_signo)));
      return;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  mirel::GadgetOptions options;
  try {
    options = mirel::ParseGadgetOptions(argc, argv);
  } catch (const std::invalid_argument& e) {
    Complain(std::string(e.what()) + " (see --help)");
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(mirel::GadgetHelp(), stdout);
    return 0;
  }
  // Lives outside the try block because the function refers to it while serving, and the reports
  // read it after the gadget is gone.
  mirel::MirelDevice device(options.device.device);
  const std::string error = mirel::LoadFiles(device, options.device.loads);
  if (!error.empty()) {
    Complain(error);
    return kExitNoInput;
  }
  // Up to here a signal ends the program in the usual way, which is fine as no gadget exists yet.
  // From here on it waits on the descriptor until Serve reads it.
  const int signals = BlockTermination();
  int status = 0;
  try {
    mirel::gadget::ConfigfsGadget gadget(kGadgetPrefix + std::to_string(getpid()), mirel::usb::kVendorId,
                                         mirel::usb::kProductId, mirel::usb::kDeviceRelease);
    std::string controller = options.controller;
    if (controller.empty()) controller = mirel::gadget::FirstFreeController();
    if (controller.empty())
      throw mirel::gadget::GadgetError(mirel::gadget::GadgetError::Kind::Unavailable,
                                       "no free USB device controller in /sys/class/udc (on one machine, "
                                       "modprobe dummy_hcd makes one)");
    {
      // Has a block of its own so that its destructor stops the threads and closes the endpoint
      // files before Remove unmounts FunctionFS. The constructor writes the descriptors, which
      // Bind on the next line depends on.
      mirel::gadget::FfsFunction function(gadget.FunctionDirectory(), device);
      gadget.Bind(controller);
      Say("Mirel device 1781:0b40 bound to " + controller);
      // Started after Bind, so the time counts from the moment of plugging in and not from the
      // start of the program.
      const int leave = Timer(options.device.leaveAfter);
      Serve(function, signals, leave);
      gadget.Unbind();  // the host sees it go before the files close
      if (leave >= 0) close(leave);
    }
    Say("unplugged from " + controller);
    // Called here and not left to the destructor, which drops the list of what remained; the
    // destructor's own call then finds nothing to do.
    for (const std::string& left : gadget.Remove()) {
      Complain("could not remove " + left);
      status = kExitSoftware;
    }
  } catch (const mirel::gadget::GadgetError& e) {
    const bool permission = e.kind() == mirel::gadget::GadgetError::Kind::NoPermission;
    Complain(std::string(e.what()) + (permission ? " (mirel-gadget needs root)" : ""));
    return ExitFor(e.kind());
  } catch (const std::exception& e) {
    Complain(e.what());
    return kExitSoftware;
  }
  // The endpoint threads have ended by now, so the model no longer changes while it is written
  // out. A report that fails replaces an earlier kExitSoftware from an incomplete removal.
  for (const std::string& file : mirel::WriteReports(device, options.logFile, options.dumpFile)) {
    Complain("cannot write " + file);
    status = kExitIoError;
  }
  return status;
}
