// A program that starts what a GUI test binary starts through the harness
// (a private Xvfb and a child process), prints their pids and then hangs:
// with "watchdog" until its watchdog ends it, else until it is killed.
// test_harness checks that nothing it started outlives it.
//
// usage: harness_leaver watchdog|hang
#include "process_harness.h"
#include "toolkit.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kScreen[] = "640x480x24";
const unsigned kWatchdogSeconds = 1;
const char kWatchdogMessage[] = "watchdog: harness_leaver hangs on purpose\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  std::string display;
  auto server = harness::StartPrivateXServer(kScreen, &display);
  harness::Child sleeper({"sleep", "600"});
  if (!server || !sleeper.Started()) return 1;
  std::printf("%d %d\n", int(server->Pid()), int(sleeper.Pid()));
  std::fflush(stdout);
  if (std::strcmp(argv[1], "watchdog") == 0) harness::ArmWatchdog(kWatchdogSeconds, kWatchdogMessage);
  for (;;) pause();
}
