// mirel-flash station under the emulator: boards plugged in and taken out
// over time at several ports, each programmed once, failures and unusable
// boards passed over, the ways a station stops, and the production record
// (--log) of station and update. Each test waits for what the program
// says (its JSON events) or for its end, never for a time.
#include "test_flash_fixture.h"

#include "encryption.h"
#include "syscall_trace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <map>
#include <regex>
#include <thread>

namespace flashtest {
namespace {

using FlashStation = FlashTest;
using FlashRecord = FlashTest;

constexpr auto kGenerous = std::chrono::minutes(2);  // never reached unless it is broken

// The SHA-256 of the file, as sha256sum computes it.
std::string Sha256Of(const std::string& path) {
  const harness::Outcome o = harness::RunProgram({"sha256sum", path}, std::chrono::seconds(30), {true});
  return o.out.substr(0, o.out.find(' '));
}

// The record's lines: every one a whole JSON object ending in a line break.
std::vector<json> RecordLines(const std::string& path) {
  const std::string text = harness::Slurp(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last record is cut short";
  return JsonLines(text);
}

// Checks a record line's fields and the values every line shares.
void ExpectRecord(const json& line, const std::string& image, const std::string& sha256) {
  std::set<std::string> fields = kRecordFields;
  if (line.contains("dry_run")) fields.insert("dry_run");
  ExpectFields(line, fields);
  static const std::regex utcMilliseconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  EXPECT_TRUE(std::regex_match(line.value("time", ""), utcMilliseconds)) << line.dump();
  EXPECT_EQ(line.value("host", ""), HostName());
  EXPECT_EQ(line.value("image", ""), image);
  EXPECT_EQ(line.value("sha256", ""), sha256);
  EXPECT_TRUE(line["seconds"].is_number()) << line.dump();
}

// Waits until the program's standard output holds JSON events that
// `enough` accepts; false if the program ended first.
template <typename Accept>
bool WaitForEvents(const std::string& path, harness::Child& child, Accept enough) {
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < end) {
    std::vector<json> events;
    for (const std::string& line : harness::Lines(harness::Slurp(path))) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object()) events.push_back(event);
    }
    if (enough(events)) return true;
    if (child.Wait(std::chrono::milliseconds(20)) != harness::kNotEnded) return false;
  }
  return false;
}

// The events about one port, in order.
std::vector<std::string> PortEvents(const std::vector<json>& lines, const std::string& port) {
  std::vector<std::string> names;
  for (const json& line : lines)
    if (line.value("port", "") == port && line.value("event", "") != "progress") names.push_back(line["event"]);
  return names;
}

// Three ports. At 1-1.1 a board is left in: programmed once, never again.
// At 1-1.2 a board is taken out once done and another takes its place:
// both programmed. At 1-1.3 a board goes away mid-run (74), and the next
// one there may not be opened (77). The station goes on past both and
// stops on --count; its status is the first failure's.
// The same boards whether the bus is watched through hotplug events or by
// looks at intervals.
using FlashStationWatch = FlashWatchTest;
INSTANTIATE_TEST_SUITE_P(Watch, FlashStationWatch, testing::ValuesIn(kWatchWays), WatchWayName);

TEST_P(FlashStationWatch, ProgramsEachBoardOnceAndGoesOnPastFailures) {
  const std::vector<uint8_t> image = MakeImage(20 * kBlock);
  const std::string path = File("image.dfu", image);
  // A record file the unprivileged program may write.
  const std::string record = File("record.jsonl", {});
  chmod(record.c_str(), 0666);
  const Args emulator = {"--ports", "1-1.1,1-1.2,1-1.2,1-1.3,1-1.3", "--serial", "100", "--latency", "2",
                         // 1-1.2: the first board is taken out once done, the next goes in then.
                         "--for", "1", "--leave-after-last-block", "50", "--for", "2", "--appear-after", "1",
                         // 1-1.3: gone after 3 blocks, then one that only root may open.
                         "--for", "3", "--unplug-after-block", "3", "--for", "4", "--appear-after", "1", "--for", "4",
                         "--deny-access"};
  const harness::Outcome o =
      Flash(emulator, {"--json", "--log", record, "--count", "5", "station", path}, kUnprivileged);
  EXPECT_EQ(o.status, kDeviceFailed) << o.err;

  const std::vector<json> lines = JsonLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  EXPECT_EQ(lines.front().value("event", ""), "station");
  EXPECT_EQ(lines.front().value("length", -1), int(image.size()));
  const json& summary = lines.back();
  ExpectFields(summary, {"event", "programmed", "failed", "seconds"});
  EXPECT_EQ(summary.value("event", ""), "summary");
  EXPECT_EQ(summary.value("programmed", -1), 3);
  EXPECT_EQ(summary.value("failed", -1), 2);

  // What happened at each port, in order; a board's result comes before it
  // is seen to leave, and a second board there only after that.
  EXPECT_EQ(PortEvents(lines, "1-1.1"), (std::vector<std::string>{"attach", "erase", "result"}));
  EXPECT_EQ(PortEvents(lines, "1-1.2"),
            (std::vector<std::string>{"attach", "erase", "result", "detach", "attach", "erase", "result"}));
  EXPECT_EQ(PortEvents(lines, "1-1.3"),
            (std::vector<std::string>{"attach", "erase", "result", "detach", "attach", "result"}));
  std::map<std::string, int> statusBySerial;
  for (const json& result : EventsOf(lines, "result"))
    statusBySerial[result.contains("serial") ? std::to_string(result.value("serial", 0)) : "none"] =
        result.value("status", -1);
  EXPECT_EQ(statusBySerial,
            (std::map<std::string, int>{
                {"100", kDone}, {"101", kDone}, {"102", kDone}, {"103", kDeviceFailed}, {"none", kDenied}}));
  // Each board's progress keeps to its rate and ends once with what it holds.
  std::map<std::string, std::vector<json>> progressAt;
  for (const json& line : lines) {
    const std::string event = line.value("event", ""), port = line.value("port", "");
    if (event == "attach") progressAt[port].clear();
    if (event == "progress") progressAt[port].push_back(line);
    if (event == "result" && line.value("bytes", 0) > 0) {
      SCOPED_TRACE(port);
      ExpectProgressPaced(progressAt[port], line);
    }
  }
  for (const json& attach : EventsOf(lines, "attach"))
    ExpectFields(attach, attach.contains("serial") ? std::set<std::string>{"event", "port", "serial"}
                                                   : std::set<std::string>{"event", "port"});
  EXPECT_TRUE(Says(o.err, "udev")) << "the hint for the denied board:\n" << o.err;

  // What each board got: the one left in exactly one run.
  for (int k : {0, 1, 2}) ExpectUpdated(image, k);
  ExpectRunUpTo(Frames(3), image, 3);
  EXPECT_TRUE(Log(4).empty()) << "the denied board was sent something";

  // One record per board, each whole and on its own line, in the order of
  // the results.
  const std::vector<json> records = RecordLines(record);
  ASSERT_EQ(records.size(), 5u) << harness::Slurp(record);
  const std::string sha256 = Sha256Of(path);
  std::map<std::string, json> bySerial;
  for (const json& line : records) {
    ExpectRecord(line, path, sha256);
    bySerial[line["serial"].is_null() ? "none" : std::to_string(line.value("serial", 0))] = line;
  }
  ASSERT_EQ(bySerial.size(), 5u);
  for (const char* serial : {"100", "101", "102"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(bySerial[serial].value("status", -1), kDone);
    EXPECT_EQ(bySerial[serial].value("message", ""), "Programing Done");
    EXPECT_EQ(bySerial[serial].value("bytes", -1), int(image.size()));
    EXPECT_TRUE(bySerial[serial]["version_before"].is_string());
  }
  EXPECT_EQ(bySerial["100"].value("port", ""), "1-1.1");
  EXPECT_EQ(bySerial["102"].value("port", ""), "1-1.2");
  EXPECT_EQ(bySerial["103"].value("status", -1), kDeviceFailed);
  EXPECT_EQ(bySerial["103"].value("bytes", -1), int(3 * kBlock));
  const json& denied = bySerial["none"];
  EXPECT_EQ(denied.value("status", -1), kDenied);
  EXPECT_EQ(denied.value("port", ""), "1-1.3");
  EXPECT_TRUE(denied["version_before"].is_null());
  EXPECT_EQ(denied.value("bytes", -1), 0);
}

// --max-failures 1: the first failed result ends the station; the board
// plugged in after it is not touched. Off a terminal and without --json, a
// line for each attach and result, and the summary last.
TEST_F(FlashStation, MaxFailuresStopsAndTheNextBoardIsNotTouched) {
  const std::vector<uint8_t> image = MakeImage(20 * kBlock);
  const std::string path = File("image.dfu", image);
  const harness::Outcome o = Flash({"--ports", "1-1.1,1-1.1", "--serial", "300", "--for", "0", "--unplug-after-block",
                                    "2", "--for", "1", "--appear-after", "1"},
                                   {"--max-failures", "1", "station", path});
  EXPECT_EQ(o.status, kDeviceFailed) << o.err;
  EXPECT_TRUE(o.out.empty()) << o.out;
  const std::vector<std::string> said = harness::Lines(o.err);
  ASSERT_FALSE(said.empty());
  EXPECT_TRUE(Says(o.err, "1-1.1 (serial 300): attached")) << o.err;
  EXPECT_TRUE(Says(o.err, "1-1.1 (serial 300): Programming Error")) << o.err;
  EXPECT_TRUE(std::regex_match(said.back(), std::regex(R"(mirel-flash: 0 programmed, 1 failed, \d+:\d\d)"))) << o.err;
  EXPECT_FALSE(Says(o.err, "serial 301")) << o.err;
  ExpectRunUpTo(Frames(0), image, 2);
  EXPECT_TRUE(Log(1).empty()) << "the board plugged in after the failure was sent something";
}

// On a terminal: one line per port, redrawn in place, kept until the board
// leaves (done, or FAILED and why), and the counter line below them.
TEST_F(FlashStation, OnATerminalEachPortHasALineAndACounterLineIsBelow) {
  const std::vector<uint8_t> image = MakeImage(20 * kBlock);
  const std::string path = File("image.dfu", image);
  RawTerminal terminal;
  ASSERT_FALSE(terminal.Name().empty());
  {
    // The percent is drawn by the view's sampling, about ten times a second:
    // 25 ms a block keeps the first board programming for half a second.
    harness::Child run(Command({"--ports", "1-1.1,1-1.2", "--serial", "700", "--latency", "25", "--for", "1",
                                "--fail-nth", "5:no-flag"},
                               {"--count", "2", "station", path}),
                       Path("stdout"), terminal.Name());
    terminal.Release();
    EXPECT_EQ(run.Wait(kGenerous), kDeviceFailed);
  }
  const std::string shown = terminal.Shown();

  std::vector<std::string> rows = Screen(shown);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_EQ(rows.size(), 3u) << shown;
  EXPECT_EQ(rows[0], "1-1.1 (serial 700)  done");
  EXPECT_EQ(rows[1].rfind("1-1.2 (serial 701)  FAILED: Programming Error", 0), 0u) << rows[1];
  EXPECT_TRUE(std::regex_match(rows[2], std::regex(R"(1 programmed, 1 failed, \d+:\d\d)"))) << rows[2];
  EXPECT_NE(shown.find("%"), std::string::npos) << "no percent while programming";
  ExpectUpdated(image, 0);
}

// --count 2 with three boards in from the start: two boards are begun and
// the third receives nothing at all: no request and no frame reach it, and
// its node is never opened (finding it in the bus's list opens nothing).
TEST_F(FlashStation, CountBeginsNoMoreBoardsThanItWants) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string calls = Path("calls");
  const harness::Outcome o =
      Flash(kThree, {"--json", "--count", "2", "station", path}, systrace::Command(calls, "openat"));
  EXPECT_EQ(o.status, kDone) << o.err;
  const std::vector<json> lines = JsonLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  EXPECT_EQ(lines.back().value("programmed", -1), 2);
  std::set<std::string> begun;
  for (const json& attach : EventsOf(lines, "attach")) begun.insert(attach.value("port", ""));
  EXPECT_EQ(begun.size(), 2u);

  // Where each device is, from the emulator's trace.
  std::map<int, std::string> portOf;
  std::map<int, std::vector<std::string>> traced;
  for (const std::string& line : TraceLines()) {
    const int k = std::stoi(line);
    const std::string what = line.substr(line.find(' ') + 1);
    if (what.rfind("plugged ", 0) == 0)
      portOf[k] = what.substr(sizeof "plugged " - 1);
    else if (what.rfind("unplugged ", 0) != 0)
      traced[k].push_back(what);
  }
  ASSERT_EQ(portOf.size(), size_t(kDevices)) << harness::Slurp(m_trace);
  int untouched = 0;
  for (const auto& [k, port] : portOf) {
    SCOPED_TRACE(port);
    if (begun.count(port)) {
      ExpectUpdated(image, k);
      continue;
    }
    ++untouched;
    EXPECT_TRUE(Log(k).empty()) << "the board past the count got a request or a frame";
    EXPECT_TRUE(traced[k].empty()) << traced[k].front();
    ExpectUntouched(k);
  }
  EXPECT_EQ(untouched, 1);

  std::set<std::string> nodes;
  static const std::regex node(R"(.*/dev/bus/usb/\d+/\d+)");
  for (const systrace::Call& call : systrace::Read(calls))
    if (call.name == "openat" && std::regex_match(call.Text(1), node)) nodes.insert(call.Text(1));
  EXPECT_EQ(nodes.size(), 2u) << "device nodes opened: " << testing::PrintToString(nodes);
}

// Only the ports asked for are served: the boards elsewhere are not even
// opened.
TEST_F(FlashStation, PortServesOnlyThosePorts) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const harness::Outcome o =
      Flash({"--ports", "1-1.1,1-1.2,1-1.3"}, {"--json", "--port", "1-1.2", "--count", "1", "station", path});
  EXPECT_EQ(o.status, kDone) << o.err;
  ExpectUpdated(image, 1);
  EXPECT_TRUE(Log(0).empty());
  EXPECT_TRUE(Log(2).empty());
  const std::vector<json> lines = JsonLines(o.out);
  ASSERT_EQ(EventsOf(lines, "attach").size(), 1u);
  EXPECT_EQ(EventsOf(lines, "attach")[0].value("port", ""), "1-1.2");
  EXPECT_EQ(lines.back().value("programmed", -1), 1);
}

// SIGINT with two boards mid-run: each run stops between two blocks with
// its result 130, nothing more reaches either board, a board plugged in
// meanwhile is not touched, the summary comes last, and the station exits
// 130.
TEST_F(FlashStation, ASignalStopsTheRunsInProgress) {
  const std::vector<uint8_t> image = MakeImage(128 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string record = Path("record.jsonl");
  const std::string out = Path("stdout"), err = Path("stderr");
  // A third board goes into the first board's socket as soon as that one
  // is taken out, when its run has stopped: while the station stops.
  harness::Child run(Command({"--ports", "1-1.1,1-1.2,1-1.1", "--latency", "30", "--for", "0",
                              "--leave-after-last-block", "0", "--for", "2", "--appear-after", "1"},
                             {"--json", "--log", record, "station", path}),
                     out, err);
  ASSERT_TRUE(run.Started());
  const bool bothRunning = WaitForEvents(out, run, [](const std::vector<json>& events) {
    std::set<std::string> running;
    for (const json& e : events)
      if (e.value("event", "") == "progress" && e.value("done", 0) > 0) running.insert(e.value("port", ""));
    return running.size() == 2;
  });
  ASSERT_TRUE(bothRunning) << harness::Slurp(err);
  run.SignalGroup(SIGINT);
  EXPECT_EQ(run.Wait(kGenerous), kInterrupted) << harness::Slurp(err);

  const std::vector<json> lines = JsonLines(harness::Slurp(out));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("event", ""), "summary");
  EXPECT_EQ(lines.back().value("failed", -1), 2);
  EXPECT_EQ(lines.back().value("programmed", -1), 0);
  const std::vector<json> results = EventsOf(lines, "result");
  ASSERT_EQ(results.size(), 2u);
  for (const json& result : results) EXPECT_EQ(result.value("status", -1), kInterrupted) << result.dump();
  for (int k : {0, 1}) {
    SCOPED_TRACE("device " + std::to_string(k));
    const size_t blocks = Count(Frames(k), kProgram);
    EXPECT_LT(blocks, image.size() / kBlock) << "the run was not stopped";
    ExpectRunUpTo(Frames(k), image, blocks);
    EXPECT_EQ(Dump(k), Programmed(image, kImageBase, blocks));
  }
  EXPECT_TRUE(Log(2).empty()) << "a board plugged in while stopping was sent something";
  const std::vector<json> records = RecordLines(record);
  ASSERT_EQ(records.size(), 2u);
  for (const json& line : records) EXPECT_EQ(line.value("status", -1), kInterrupted);
}

// update --log: every device of --all gets its record, appended after what
// the file held; a dry run's record says so.
TEST_F(FlashRecord, UpdateAppendsARecordPerDevice) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string record = Path("record.jsonl");
  const std::string earlier = "{\"earlier\":true}\n";
  ASSERT_TRUE(WriteBytes(record, std::vector<uint8_t>(earlier.begin(), earlier.end())));
  const harness::Outcome o =
      Flash({"--devices", "2", "--serial", "500", "--empty"}, {"--log", record, "--all", "update", path});
  EXPECT_EQ(o.status, kDone) << o.err;
  const harness::Outcome dry = Flash({"--serial", "600"}, {"--log", record, "--dry-run", "update", path});
  EXPECT_EQ(dry.status, kDone) << dry.err;

  const std::vector<json> lines = RecordLines(record);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], json::parse(earlier));
  const std::string sha256 = Sha256Of(path);
  std::set<int> serials;
  for (size_t i = 1; i < 3; ++i) {
    ExpectRecord(lines[i], path, sha256);
    serials.insert(lines[i].value("serial", -1));
    EXPECT_EQ(lines[i].value("status", -1), kDone);
    EXPECT_EQ(lines[i].value("bytes", -1), int(image.size()));
    EXPECT_TRUE(lines[i]["version_before"].is_null()) << "the devices were empty";
  }
  EXPECT_EQ(serials, (std::set<int>{500, 501}));
  ExpectRecord(lines[3], path, sha256);
  EXPECT_EQ(lines[3].value("serial", -1), 600);
  EXPECT_EQ(lines[3].value("dry_run", false), true);
  EXPECT_EQ(lines[3].value("bytes", -1), 0);
}

// A record that cannot be opened is refused (73) before any device is
// touched, for update and station alike.
TEST_F(FlashRecord, ARecordThatCannotBeOpenedTouchesNoDevice) {
  const std::string path = File("image.dfu", MakeImage(3 * kBlock));
  const struct {
    const char* name;
    std::string record;
  } records[] = {
      {"in a folder that is not there", Path("missing/record.jsonl")},
      {"a folder", m_folder},
  };
  for (const auto& r : records)
    for (const char* command : {"update", "station"}) {
      SCOPED_TRACE(std::string(r.name) + ", " + command);
      const harness::Outcome o = Flash({}, {"--json", "--log", r.record, command, path});
      EXPECT_EQ(o.status, 73) << o.err;
      EXPECT_TRUE(Says(o.err, "Cannot open the record")) << o.err;
      EXPECT_TRUE(Log().empty()) << "the device was sent something";
      const std::vector<json> lines = JsonLines(o.out);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().value("event", ""), "error");
      EXPECT_EQ(lines.back().value("status", -1), 73);
    }
}

}  // namespace
}  // namespace flashtest
