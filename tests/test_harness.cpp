// The harness leaves no process behind: what a test binary started (its
// private Xvfb, a child) ends with it, whether its watchdog ends it or it
// is killed outright.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kPrintWait = std::chrono::seconds(20);
constexpr auto kEndWait = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(20);

// Running: in /proc and not a zombie waiting for its new parent to reap it.
bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const size_t close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool EndsSoon(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + kEndWait;
  while (Running(pid) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPoll);
  return !Running(pid);
}

TEST(Harness, NothingOutlivesABinaryEndedByItsWatchdogOrKilled) {
  struct Case {
    const char* mode;
    bool kill;  // killed outright rather than ended by its watchdog
    int status;
  } cases[] = {
      {"watchdog", false, harness::kWatchdogStatus},
      {"hang", true, harness::kSignalBase + SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    char out[] = "/tmp/mirel-leaver-XXXXXX";
    const int fd = mkstemp(out);
    ASSERT_GE(fd, 0);
    close(fd);
    harness::Child leaver({HARNESS_LEAVER, c.mode}, out);
    ASSERT_TRUE(leaver.Started());
    pid_t server = 0, child = 0;
    const auto end = std::chrono::steady_clock::now() + kPrintWait;
    while (!(std::istringstream(harness::Slurp(out)) >> server >> child) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(kPoll);
    unlink(out);
    ASSERT_GT(server, 0) << "the leaver did not start its Xvfb and child";
    ASSERT_TRUE(Running(server));
    ASSERT_TRUE(Running(child));
    if (c.kill) leaver.Signal(SIGKILL);
    EXPECT_EQ(leaver.Wait(kEndWait), c.status);
    EXPECT_TRUE(EndsSoon(server)) << "its Xvfb " << server << " outlived it";
    EXPECT_TRUE(EndsSoon(child)) << "its child " << child << " outlived it";
    // One left behind would hold the test's output open and hang ctest.
    for (pid_t pid : {server, child})
      if (Running(pid)) kill(pid, SIGKILL);
  }
}

}  // namespace
