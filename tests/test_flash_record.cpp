// The production record's durability, seen from outside the program: what
// reaches the kernel for each line (watched with strace), lines appended
// by several processes at once, and a record that stops taking lines in
// the middle of a station run.
#include "test_flash_fixture.h"

#include "syscall_trace.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>

namespace flashtest {
namespace {

using FlashRecord = FlashTest;

// A device node as libusb opens it (under the emulator's root folder).
const std::regex kDeviceNode(R"(.*/dev/bus/usb/\d+/\d+)");

// The record's lines as written, each a JSON object.
std::vector<std::string> WholeLines(const std::string& text) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut short";
  std::vector<std::string> lines = harness::Lines(text);
  for (const std::string& line : lines)
    EXPECT_TRUE(json::parse(line, nullptr, false).is_object()) << "not a whole record: " << line;
  return lines;
}

// A station at one port: its second board goes in once the first has been
// taken out. Under strace, each record line is one write of the whole line,
// flushed with fsync before anything else is written to the record, and
// the first board's line is on the disk before the second board is opened.
TEST_F(FlashRecord, EachLineIsOneWriteOnTheDiskBeforeTheNextBoardAtThePort) {
  const std::string path = File("image.dfu", MakeImage(3 * kBlock));
  const std::string record = Path("record.jsonl");
  const std::string trace = Path("calls");
  const harness::Outcome o = Flash({"--ports", "1-1.1,1-1.1", "--serial", "800", "--for", "0",
                                    "--leave-after-last-block", "0", "--for", "1", "--appear-after", "1"},
                                   {"--json", "--log", record, "--count", "2", "station", path},
                                   systrace::Command(trace, "openat,write,writev,pwrite64,pwritev,pwritev2,fsync"));
  EXPECT_EQ(o.status, kDone) << o.err;
  const std::vector<std::string> lines = WholeLines(harness::Slurp(record));
  ASSERT_EQ(lines.size(), 2u);

  const std::string recordPath = std::filesystem::canonical(record).string();
  const std::vector<systrace::Call> calls = systrace::Read(trace);
  size_t written = 0;
  bool flushed = true;
  std::vector<size_t> flushedAt;   // where each line's fsync ended
  std::vector<std::string> nodes;  // device nodes, in the order first opened
  std::vector<size_t> openedAt;    // and where
  for (size_t i = 0; i < calls.size(); ++i) {
    const systrace::Call& call = calls[i];
    if (call.name == "openat" && call.result >= 0 && std::regex_match(call.Text(1), kDeviceNode) &&
        std::find(nodes.begin(), nodes.end(), call.Text(1)) == nodes.end()) {
      nodes.push_back(call.Text(1));
      openedAt.push_back(i);
    }
    if (call.FdPath() != recordPath) continue;
    if (call.name == "fsync") {
      EXPECT_EQ(call.result, 0) << call.text;
      if (!flushed) flushedAt.push_back(i);
      flushed = true;
      continue;
    }
    SCOPED_TRACE(call.text);
    EXPECT_EQ(call.name, "write") << "a record line goes out in one plain write";
    EXPECT_TRUE(flushed) << "written before the line before it was flushed";
    ASSERT_LT(written, lines.size()) << "more writes than lines";
    EXPECT_EQ(call.Number(2), static_cast<long long>(lines[written].size() + 1)) << "not the whole line";
    EXPECT_EQ(call.result, call.Number(2));
    ++written;
    flushed = false;
  }
  EXPECT_EQ(written, lines.size());
  ASSERT_EQ(flushedAt.size(), lines.size()) << "a record line was not flushed";
  ASSERT_EQ(nodes.size(), 2u) << "one node for each board";
  EXPECT_LT(flushedAt[0], openedAt[1]) << "the second board was opened before the first one's record was on the disk";
}

// Several mirel-flash processes, each updating a bus of boards, append to
// one record at once: every line arrives whole, on a line of its own, and
// none is lost.
TEST_F(FlashRecord, LinesOfProcessesAppendingAtOnceStayWhole) {
  constexpr int kProcesses = 4;
  constexpr int kBoards = 16;
  constexpr int kRounds = 2;
  const std::string path = File("image.dfu", MakeImage(kBlock));
  const std::string record = Path("record.jsonl");
  std::set<int> serials;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<harness::Child>> runs;
    for (int p = 0; p < kProcesses; ++p) {
      const int first = 1000 * (round * kProcesses + p + 1);
      for (int k = 0; k < kBoards; ++k) serials.insert(first + k);
      const Args line = {MIREL_EMULATOR,
                         "--devices",
                         std::to_string(kBoards),
                         "--serial",
                         std::to_string(first),
                         "--",
                         MIREL_FLASH,
                         "--log",
                         record,
                         "--all",
                         "update",
                         path};
      const std::string name = Path("run." + std::to_string(p));
      runs.push_back(std::make_unique<harness::Child>(line, name + ".out", name + ".err"));
    }
    for (int p = 0; p < kProcesses; ++p) {
      SCOPED_TRACE(p);
      EXPECT_EQ(runs[p]->Wait(std::chrono::minutes(2)), kDone)
          << harness::Slurp(Path("run." + std::to_string(p) + ".err"));
    }
  }
  const std::vector<std::string> lines = WholeLines(harness::Slurp(record));
  std::set<int> recorded;
  for (const std::string& text : lines) {
    const json line = json::parse(text, nullptr, false);
    if (!line.is_object()) continue;
    ExpectFields(line, kRecordFields);
    EXPECT_EQ(line.value("status", -1), kDone) << text;
    EXPECT_TRUE(recorded.insert(line.value("serial", -1)).second) << "twice: " << text;
  }
  EXPECT_EQ(lines.size(), serials.size());
  EXPECT_EQ(recorded, serials);
}

// The record reaches the file-size limit after a station has begun two
// boards: the run in progress goes on to its end, no board is begun after
// it (not the one plugged in meanwhile), and the station stops with 74 and
// says why. The limit is the process's (no signal kills it for that); the
// record is full to it from the start.
TEST_F(FlashRecord, ARecordThatCannotBeWrittenStopsTheStation) {
  const std::vector<uint8_t> image = MakeImage(48 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string record = Path("record.jsonl");
  std::string earlier;
  for (int i = 0; earlier.size() < (1u << 20); ++i) earlier += "{\"earlier\":" + std::to_string(i) + "}\n";
  ASSERT_TRUE(WriteBytes(record, std::vector<uint8_t>(earlier.begin(), earlier.end())));
  // 1-1.1: done quickly, then taken out, and a third board goes in there;
  // 1-1.2: still programming for a while after that. The third board's
  // coming races the second board's blocks (no time-out of the program is
  // involved), so the second is slow enough (some 6 s) to outlast the first
  // board's run and the replug on a busy machine under the sanitizers.
  const harness::Outcome o =
      Flash({"--ports", "1-1.1,1-1.2,1-1.1", "--serial", "900", "--for", "0", "--leave-after-last-block", "0", "--for",
             "1", "--latency", "120", "--for", "2", "--appear-after", "1"},
            {"--json", "--log", record, "--count", "3", "station", path},
            {"prlimit", "--fsize=" + std::to_string(earlier.size()), "--"});
  EXPECT_EQ(o.status, kDeviceFailed) << o.err;
  EXPECT_TRUE(Says(o.err, "The record could not be written")) << o.err;
  EXPECT_TRUE(Says(o.err, "File too large")) << o.err;
  const std::vector<json> lines = JsonLines(o.out);
  ASSERT_FALSE(lines.empty()) << o.err;
  EXPECT_EQ(lines.back().value("event", ""), "summary");
  EXPECT_EQ(lines.back().value("programmed", -1), 2);
  EXPECT_EQ(lines.back().value("failed", -1), 0);
  EXPECT_EQ(EventsOf(lines, "attach").size(), 2u);
  ExpectUpdated(image, 0);
  ExpectUpdated(image, 1);

  // The third board was there while the second was still being programmed.
  const std::vector<std::string> trace = TraceLines();
  const auto plugged = std::find(trace.begin(), trace.end(), "2 plugged 1-1.1");
  ASSERT_NE(plugged, trace.end()) << harness::Slurp(m_trace);
  const auto lastOfSecond =
      std::find_if(trace.rbegin(), trace.rend(), [](const std::string& line) { return line.rfind("1 frame", 0) == 0; });
  ASSERT_NE(lastOfSecond, trace.rend());
  EXPECT_LT(plugged - trace.begin(), trace.rend() - lastOfSecond - 1) << "the third board came too late to tell";
  EXPECT_TRUE(Log(2).empty()) << "a board was begun after the record failed";
  EXPECT_EQ(harness::Slurp(record), earlier);
}

}  // namespace
}  // namespace flashtest
