// Start-up time and peak memory of the program against the bare dialog
// (min_dialog), watched from outside: each run starts the program, waits
// for its window to be mapped (a top-level window carrying the child's
// pid), lets it settle, closes it as the close box would and reaps it.
// "Shown" is the time from just before the fork to the MapNotify; the peak
// RSS is the child's ru_maxrss from wait4 (what /usr/bin/time reports as
// its maximum resident set). Runs alternate between the two programs; the
// figures are medians. Run it through bench/run-dialog, on an X display
// with nothing else on it.
//
// usage: bench_dialog_startup PROGRAM YARDSTICK
#include "bench_rounds.h"
#include "process_harness.h"
#include "x11_windows.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using benchrounds::Median;

constexpr int kRuns = 31;  // of each program, after one warm-up run each
constexpr int kShowTimeoutMs = 10000;
constexpr auto kExitTimeout = std::chrono::seconds(5);
// On screen this long before the close, so both have painted.
constexpr int kSettleMs = 300;
constexpr unsigned kWatchdogSeconds = 300;
constexpr double kKbPerMb = 1024.0;
const char kWatchdogMessage[] = "watchdog: the run took too long (a window left open?)\n";

using Clock = std::chrono::steady_clock;

struct Sample {
  double shownMs = 0;
  double peakMb = 0;
};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "bench_dialog_startup: %s\n", what.c_str());
  std::exit(1);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first top-level window of `pid` to be mapped, or 0 after the time-out.
Window AwaitMap(Display* display, pid_t pid, Clock::time_point start) {
  while (MsSince(start) < kShowTimeoutMs) {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MapNotify && !event.xmap.override_redirect &&
          x11win::WindowPid(display, event.xmap.window) == pid)
        return event.xmap.window;
    }
    pollfd connection = {ConnectionNumber(display), POLLIN, 0};
    poll(&connection, 1, int(kShowTimeoutMs - MsSince(start)) + 1);
  }
  return 0;
}

Sample Measure(Display* display, const std::string& program) {
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, True);
  Sample sample;
  const Clock::time_point start = Clock::now();
  harness::Start how;
  how.withoutPreload = true;
  harness::Child child({program}, std::string(), std::string(), how);
  if (!child.Started()) Fail("cannot start " + program);
  const Window window = AwaitMap(display, child.Pid(), start);
  sample.shownMs = MsSince(start);
  if (!window) {
    child.SignalGroup(SIGKILL);
    Fail(program + " showed no window");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
  x11win::SendClose(display, window);
  const int status = child.Wait(kExitTimeout);
  if (status == harness::kNotEnded) {
    child.SignalGroup(SIGKILL);
    Fail(program + " did not end after its window was closed");
  }
  if (child.EndedBySignal()) Fail(program + " ended by a signal");
  sample.peakMb = double(child.Usage().ru_maxrss) / kKbPerMb;
  return sample;
}

struct Figures {
  std::vector<double> shownMs, peakMb;
  void Add(const Sample& s) {
    shownMs.push_back(s.shownMs);
    peakMb.push_back(s.peakMb);
  }
  void Print(const char* name) const {
    std::printf("%-12s shown after %.1f ms (%.1f-%.1f), peak RSS %.1f MB (%.1f-%.1f), median of %zu\n", name,
                Median(shownMs), *std::min_element(shownMs.begin(), shownMs.end()),
                *std::max_element(shownMs.begin(), shownMs.end()), Median(peakMb),
                *std::min_element(peakMb.begin(), peakMb.end()), *std::max_element(peakMb.begin(), peakMb.end()),
                shownMs.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: bench_dialog_startup PROGRAM YARDSTICK\n");
    return 64;
  }
  harness::ArmWatchdog(kWatchdogSeconds, kWatchdogMessage);
  Display* display = XOpenDisplay(nullptr);
  if (!display) Fail("no X display");
  const std::string program = argv[1], yardstick = argv[2];
  Measure(display, program);  // warm-up: libraries into the page cache
  Measure(display, yardstick);
  Figures ours, bare;
  for (int run = 0; run < kRuns; ++run) {
    // Alternate which goes first, so drift hits both alike.
    if (run % 2 == 0) {
      ours.Add(Measure(display, program));
      bare.Add(Measure(display, yardstick));
    } else {
      bare.Add(Measure(display, yardstick));
      ours.Add(Measure(display, program));
    }
  }
  XCloseDisplay(display);
  ours.Print("mirel-update");
  bare.Print("min_dialog");
  std::printf("startup ratio: %.2f\n", Median(ours.shownMs) / Median(bare.shownMs));
  std::printf("rss ratio: %.2f\n", Median(ours.peakMb) / Median(bare.peakMb));
  return 0;
}
