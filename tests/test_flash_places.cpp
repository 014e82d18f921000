// mirel-flash knows devices by where they are: a device that comes or goes
// while others are listed, opened or programmed changes nothing for them;
// --port chooses by port, --count and --all --wait decide when a run
// starts, and a stop while devices are listed, opened or waited for ends
// the command with nothing more sent.
#include "test_flash_fixture.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <sstream>

namespace flashtest {
namespace {

using FlashPlaces = FlashTest;

// The fixture's three devices: device K, the K-th listed, at DefaultPort(K).
std::string DefaultPort(int k) {
  return "1-" + std::to_string(kDevices - k);
}
// The same three behind a hub: device K at port 1-4.(K+1), listed in the
// reverse order of the ports (device 2 first).
const Args kHub = {"--ports", "1-4.1,1-4.2,1-4.3", "--serial", std::to_string(kFirstSerial)};
std::string HubPort(int k) {
  return "1-4." + std::to_string(k + 1);
}

// The one event of `name` about the device at `port`.
json EventAt(const std::vector<json>& lines, const std::string& name, const std::string& port) {
  std::vector<json> found;
  for (const json& e : EventsOf(lines, name))
    if (e.value("port", "") == port) found.push_back(e);
  EXPECT_EQ(found.size(), 1u) << name << " events at " << port;
  return found.empty() ? json::object() : found.front();
}

TEST_F(FlashPlaces, ADeviceThatLeavesWhileAllOpensTheDevicesChangesNothingForTheOthers) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    int leaving;
    const char* fault;
    int status;  // of the one that leaves, and of the run
  } cases[] = {
      // Gone before its run began.
      {"the first pulled out as it is opened", 0, "--unplug-at-open", kNoDevice},
      {"the last pulled out as it is opened", 2, "--unplug-at-open", kNoDevice},
      // Opened, then gone before its erase.
      {"the first leaves once it has answered", 0, "--unplug-after-command", kDeviceFailed},
      {"the middle one leaves once it has answered", 1, "--unplug-after-command", kDeviceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args fault = {"--for", std::to_string(c.leaving), c.fault};
    if (fault.back() == "--unplug-after-command") fault.push_back("1");
    const harness::Outcome o = Flash(With(kThree, fault), {"--all", "--json", "update", path});
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    EXPECT_EQ(EventsOf(lines, "result").size(), size_t(kDevices)) << o.out;
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      const json result = EventAt(lines, "result", DefaultPort(k));
      if (k != c.leaving) {
        EXPECT_EQ(result.value("status", -1), kDone) << result.dump();
        EXPECT_EQ(result.value("serial", -1), kFirstSerial + k) << result.dump();
        ExpectUpdated(image, k);
        continue;
      }
      EXPECT_EQ(result.value("status", -1), c.status) << result.dump();
      ExpectUntouched(k);
      if (c.status == kNoDevice) {
        // Its serial was never read: the index tells it apart.
        EXPECT_EQ(result.value("index", -1), k) << result.dump();
        EXPECT_FALSE(result.contains("serial")) << result.dump();
      }
    }
  }
}

TEST_F(FlashPlaces, SerialAndListFindEveryDeviceWhenOneLeaves) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  // Device 0, listed first, leaves as it is asked for its information.
  const Args leaving = With(kThree, {"--for", "0", "--unplug-at-open"});

  const harness::Outcome info = Flash(leaving, {"--json", "--serial", "101", "info"});
  EXPECT_EQ(info.status, kDone) << info.err;
  const std::vector<json> devices = EventsOf(JsonLines(info.out), "device");
  ASSERT_EQ(devices.size(), 1u) << info.out;
  EXPECT_EQ(devices[0].value("serial", -1), 101);
  EXPECT_EQ(devices[0].value("index", -1), 1);
  EXPECT_EQ(devices[0].value("port", ""), DefaultPort(1));

  const harness::Outcome update = Flash(leaving, {"--serial", "101", "update", path});
  EXPECT_EQ(update.status, kDone) << update.err;
  ExpectUntouched(0);
  ExpectUpdated(image, 1);
  ExpectUntouched(2);

  // Device 1 answers, then leaves: list shows every device once, in its
  // place, and the one that left as it was when it answered.
  for (const char* fault : {"--unplug-at-open", "--unplug-after-command"}) {
    SCOPED_TRACE(fault);
    Args faults = {"--for", "1", fault};
    if (faults.back() == "--unplug-after-command") faults.push_back("1");
    const harness::Outcome list = Flash(With(kThree, faults), {"--json", "list"});
    EXPECT_EQ(list.status, kDone) << list.err;
    const std::vector<json> listed = EventsOf(JsonLines(list.out), "device");
    ASSERT_EQ(listed.size(), size_t(kDevices)) << list.out;
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      EXPECT_EQ(listed[k].value("index", -1), k);
      EXPECT_EQ(listed[k].value("port", ""), DefaultPort(k));
      if (k == 1 && faults[2] == "--unplug-at-open") {
        EXPECT_TRUE(listed[k].contains("error")) << listed[k].dump();
        EXPECT_FALSE(listed[k].contains("serial")) << listed[k].dump();
      } else {
        EXPECT_EQ(listed[k].value("serial", -1), kFirstSerial + k) << listed[k].dump();
      }
      ExpectUntouched(k);
    }
  }
}

TEST_F(FlashPlaces, PortChoosesTheDevicePluggedInThere) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    Args args;
    int status;
    std::vector<int> updated;  // devices that get the image; the others nothing
  } cases[] = {
      {"--port", {"--port", HubPort(1), "update", path}, kDone, {1}},
      {"-p, first listed", {"-p", HubPort(2), "update", path}, kDone, {2}},
      {"--port=, last listed", {"--port=" + HubPort(0), "update", path}, kDone, {0}},
      {"--all at two ports", {"--all", "-p", HubPort(0), "--port", HubPort(2), "update", path}, kDone, {0, 2}},
      {"no device at the port", {"--port", "1-4.9", "update", path}, kNoDevice, {}},
      {"a port of the hub's own", {"--port", "1-4", "update", path}, kNoDevice, {}},
      {"--all, one port without a device", {"--all", "-p", HubPort(0), "-p", "1-4.9", "update", path}, kNoDevice, {}},
      {"not a port", {"--port", "1-4.0", "update", path}, kUsage, {}},
      {"two ports without --all", {"-p", HubPort(0), "-p", HubPort(1), "update", path}, kUsage, {}},
      {"--port and --serial", {"-p", HubPort(0), "-s", "100", "update", path}, kUsage, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Flash(kHub, With({"--json"}, c.args));
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    EXPECT_EQ(EventsOf(lines, "result").size(), c.updated.size()) << o.out;
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      if (std::find(c.updated.begin(), c.updated.end(), k) == c.updated.end()) {
        ExpectUntouched(k);
        continue;
      }
      ExpectUpdated(image, k);
      const json result = EventAt(lines, "result", HubPort(k));
      EXPECT_EQ(result.value("serial", -1), kFirstSerial + k);
      EXPECT_EQ(result.value("status", -1), kDone);
      EXPECT_EQ(EventAt(lines, "erase", HubPort(k)).value("serial", -1), kFirstSerial + k);
      for (const json& progress : EventsOf(lines, "progress"))
        EXPECT_NE(progress.value("port", ""), "") << progress.dump();
    }
    if (c.status == kNoDevice && c.args.size() == 4) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().value("event", ""), "error");
      EXPECT_EQ(lines.back().value("port", ""), c.args[1]) << "the error names the port asked for";
    }
  }
  // info and list say where each device is.
  const harness::Outcome info = Flash(kHub, {"--port", HubPort(1), "info"});
  EXPECT_EQ(info.status, kDone) << info.err;
  EXPECT_TRUE(Names(info.out, kFirstSerial + 1)) << info.out;
  EXPECT_NE(info.out.find("Port: " + HubPort(1)), std::string::npos) << info.out;
  const harness::Outcome list = Flash(kHub, {"list"});
  EXPECT_EQ(list.status, kDone) << list.err;
  const std::vector<std::string> listed = harness::Lines(list.out);
  ASSERT_EQ(listed.size(), size_t(kDevices)) << list.out;
  for (int i = 0; i < kDevices; ++i) {
    const int k = kDevices - 1 - i;
    EXPECT_EQ(listed[i].rfind(std::to_string(i) + "  " + HubPort(k) + "  1:", 0), 0u) << listed[i];
    EXPECT_TRUE(Names(listed[i], kFirstSerial + k)) << listed[i];
  }
}

TEST_F(FlashPlaces, CountStartsOnlyWithExactlyThatManyDevices) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    Args devices;
    Args args;
    int status;
  } cases[] = {
      {"as many", kThree, {"--count", "3"}, kDone},
      {"-c", kThree, {"-c", "3"}, kDone},
      {"fewer", kThree, {"--count", "4"}, kNoDevice},
      {"more", kThree, {"--count", "2"}, kUsage},
      {"fewer within the wait", kThree, {"--count", "4", "--wait=1"}, kNoDevice},
      {"more while waiting", kThree, {"--count", "2", "--wait=30"}, kUsage},
      {"none", kThree, {"--count", "0"}, kUsage},
      {"not a number", kThree, {"--count", "three"}, kUsage},
      {"not the number of ports", kHub, {"--count", "2", "-p", HubPort(0)}, kUsage},
      {"the last comes while waiting",
       With(kThree, {"--for", "2", "--appear-after", "600"}),
       {"-c3", "--wait=30"},
       kDone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Flash(c.devices, With(c.args, {"--all", "--json", "update", path}));
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    for (int k = 0; k < kDevices; ++k) {
      if (c.status == kDone)
        ExpectUpdated(image, k);
      else
        EXPECT_TRUE(Log(k).empty()) << "device " << k << " was opened";
    }
    if (c.status != kDone) {
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().value("event", ""), "error") << o.out;
      EXPECT_EQ(lines.back().value("status", -1), c.status);
    }
  }
  const harness::Outcome alone = Flash(kThree, {"--count", "3", "update", path});
  EXPECT_EQ(alone.status, kUsage) << "--count without --all";
}

// Boards on one hub enumerate one after another: --all --wait waits until
// none has come for a second (or --count are there), so a board that comes
// 600 ms after the first is in the run.
TEST_F(FlashPlaces, AllWaitGathersTheDevicesThatComeOneAfterAnother) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  const Args later = {"--devices", "2", "--for", "1", "--appear-after", "600", "--trace-times"};
  for (const Args& wait : {Args{"--wait=30"}, Args{"-w", "--count", "2"}}) {
    SCOPED_TRACE(wait[0]);
    const harness::Outcome o = Flash(later, With(wait, {"--all", "--json", "update", path}));
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_EQ(EventsOf(JsonLines(o.out), "result").size(), 2u) << o.out;
    ExpectUpdated(image, 0);
    ExpectUpdated(image, 1);
    // One clock: the second board was there before the first got anything.
    // The times, not the order of the lines: the emulator writes "plugged"
    // once the board is on the bus, when the host may already have seen it.
    std::optional<long long> plugged;
    std::optional<long long> first;
    for (const std::string& line : TraceLines()) {
      std::istringstream fields(line);
      long long at = 0;
      int device = -1;
      std::string what;
      fields >> at >> device >> what;
      if (device == 1 && what == "plugged") plugged = at;
      if (device == 0 && what != "plugged" && !first) first = at;
    }
    ASSERT_TRUE(plugged && first) << harness::Slurp(Path("device.trace"));
    EXPECT_LT(*plugged, *first) << "the run began before the second board came";
  }
}

// A stop while devices are opened, looked through or waited for ends the
// command at once: 130, and no device hears anything after it.
TEST_F(FlashPlaces, AStopWhileDevicesAreOpenedOrWaitedForSendsNothingMore) {
  const std::string path = File("image.dfu", MakeImage(5000));
  // The first device answers its information command late, so the stop
  // comes while it is being opened.
  const Args slowFirst = With(kThree, {"--for", "0", "--latency", "700"});
  const std::string out = Path("stdout"), err = Path("stderr");
  // Device 0 has its information command; or the file has been read (the
  // image event), so the program is past its start and waiting.
  const auto asked = [this] {
    const std::vector<std::string> trace = TraceLines();
    return std::any_of(trace.begin(), trace.end(),
                       [](const std::string& line) { return line.rfind("0 frame code=2 ", 0) == 0; });
  };
  const auto waiting = [&out] { return !EventsOf(JsonLines(harness::Slurp(out)), "image").empty(); };
  const struct {
    const char* name;
    Args devices;
    int count;
    Args args;
    bool opening;  // the stop comes while device 0 is opened, else while waiting
    int signal;
  } cases[] = {
      {"--all opening", slowFirst, kDevices, {"--all", "update", path}, true, SIGINT},
      {"--all opening, SIGTERM", slowFirst, kDevices, {"--all", "update", path}, true, SIGTERM},
      {"--serial looking through the devices", slowFirst, kDevices, {"--serial", "102", "update", path}, true, SIGINT},
      {"info of the only device", {"--latency", "700"}, 1, {"info"}, true, SIGTERM},
      {"info, the open failing after the stop", {"--fail", "2:no-reply"}, 1, {"info"}, true, SIGINT},
      {"list", slowFirst, kDevices, {"list"}, true, SIGINT},
      {"update waiting", {"--no-device"}, 0, {"--wait=30", "update", path}, false, SIGTERM},
      {"--all waiting for --count",
       With(kThree, {"--for", "2", "--appear-after", "60000"}),
       kDevices,
       {"--all", "--count", "3", "--wait=60", "update", path},
       false,
       SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(m_trace.c_str());  // the last case's
    harness::Child run(Command(c.devices, With({"--json"}, c.args)), out, err);
    ASSERT_TRUE(run.Started());
    ASSERT_TRUE(c.opening ? WaitUntil(run, asked) : WaitUntil(run, waiting)) << harness::Slurp(err);
    const auto signalled = std::chrono::steady_clock::now();
    run.Signal(c.signal);
    EXPECT_EQ(run.Wait(std::chrono::minutes(1)), kInterrupted) << harness::Slurp(err);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << "not at once";
    EXPECT_TRUE(Says(harness::Slurp(err), "interrupted")) << harness::Slurp(err);
    EXPECT_TRUE(EventsOf(JsonLines(harness::Slurp(out)), "device").empty()) << "a device was told of after the stop";
    EXPECT_TRUE(EventsOf(JsonLines(harness::Slurp(out)), "result").empty());
    for (int k = 0; k < c.count; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      const int index = c.count == 1 ? -1 : k;
      if (c.opening && k == 0) {
        // The open it was in: its vendor request and information command.
        const std::vector<mirel::reports::LogLine> log = Log(index);
        EXPECT_EQ(log.size(), 2u);
        EXPECT_EQ(Frames(index).size(), 1u);
        EXPECT_EQ(Count(Frames(index), kGetInfo), 1u);
      } else {
        EXPECT_TRUE(Log(index).empty()) << "it was sent something";
      }
    }
  }
}

}  // namespace
}  // namespace flashtest
