// Stopping mirel-flash in the middle of a run: it ends between two blocks,
// says how much the device holds, and the device hears nothing more.
#include "test_flash_fixture.h"

#include <chrono>
#include <csignal>

#include "encryption.h"

namespace flashtest {
namespace {

using FlashInterrupt = FlashTest;

// Each reply takes this long, so that a whole image takes many seconds and
// the signal surely comes in the middle.
const char kLatencyMs[] = "30";
constexpr auto kGenerous = std::chrono::minutes(1);

// Waits until the file holds a line that `started` accepts.
template <typename Accept>
bool WaitForLine(const std::string& path, harness::Child& child, Accept started) {
  const auto end = std::chrono::steady_clock::now() + kGenerous;
  while (std::chrono::steady_clock::now() < end) {
    for (const std::string& line : harness::Lines(harness::Slurp(path)))
      if (started(line)) return true;
    if (child.Wait(std::chrono::milliseconds(20)) != harness::kNotEnded) return false;
  }
  return false;
}

TEST_F(FlashInterrupt, ASignalStopsBetweenBlocksAndTheDeviceHearsNothingMore) {
  const std::vector<uint8_t> image = MakeImage(kImageMaxSize);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    int signal;
    bool group;  // to the launcher and the program, as a terminal's Ctrl-C
    bool asJson;
  } cases[] = {
      {"Ctrl-C", SIGINT, true, true},
      {"SIGINT", SIGINT, false, false},
      {"SIGTERM", SIGTERM, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args args = {"update", path};
    if (c.asJson) args.insert(args.begin(), "--json");
    const std::string out = Path("stdout"), err = Path("stderr");
    harness::Child run(Command({"--latency", kLatencyMs}, args), out, err);
    ASSERT_TRUE(run.Started());
    const bool started =
        c.asJson ? WaitForLine(out, run,
                               [](const std::string& line) {
                                 const json event = json::parse(line, nullptr, false);
                                 return event.is_object() && event.value("event", "") == "progress" &&
                                        event.value("done", 0) > 0;
                               })
                 : WaitForLine(err, run, [](const std::string& line) { return line.find('%') != std::string::npos; });
    ASSERT_TRUE(started) << "no progress:\n" << harness::Slurp(err);
    if (c.group)
      run.SignalGroup(c.signal);
    else
      run.Signal(c.signal);
    EXPECT_EQ(run.Wait(kGenerous), kInterrupted) << harness::Slurp(err);

    const std::vector<mirel::reports::LogLine> frames = Frames();
    const size_t blocks = Count(frames, kProgram);
    EXPECT_GT(blocks, 0u);
    EXPECT_LT(blocks, image.size() / kBlock) << "the run was not stopped";
    // The blocks in order, the last one answered, and nothing after it.
    ExpectRunUpTo(frames, image, blocks);
    EXPECT_EQ(Dump(), Programmed(image, kImageBase, blocks));
    const std::string said = harness::Slurp(err);
    EXPECT_TRUE(Names(said, blocks * kBlock)) << "bytes held: " << blocks * kBlock << "\n" << said;
    if (c.asJson) {
      const std::vector<json> lines = JsonLines(harness::Slurp(out));
      ASSERT_FALSE(lines.empty());
      const json& result = lines.back();
      EXPECT_EQ(result.value("event", ""), "result") << result.dump();
      EXPECT_EQ(result.value("status", -1), kInterrupted);
      EXPECT_EQ(result.value("serial", -1), kEmulatorSerial);
      EXPECT_EQ(result.value("bytes", -1), int(blocks * kBlock)) << result.dump();
      EXPECT_TRUE(Names(result.value("detail", ""), blocks * kBlock)) << result.dump();
      for (const json& progress : EventsOf(lines, "progress"))
        EXPECT_LE(progress.value("done", int64_t{0}), int64_t(blocks * kBlock));
    }
  }
}

// An interrupted --all run is 130, even where a device listed before the
// others had already failed; each device says what it holds.
TEST_F(FlashInterrupt, AnInterruptedRunWinsOverAnEarlierFailure) {
  const std::vector<uint8_t> image = MakeImage(kImageMaxSize);
  const std::string path = File("image.dfu", image);
  const std::string out = Path("stdout"), err = Path("stderr");
  const Args devices = {"--devices", "3",     "--serial", "100",        "--latency",
                        kLatencyMs,  "--for", "0",        "--platform", "0x0A0B"};
  harness::Child run(Command(devices, {"--all", "--json", "update", path}), out, err);
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(WaitForLine(out, run, [](const std::string& line) {
    const json event = json::parse(line, nullptr, false);
    return event.is_object() && event.value("event", "") == "progress" && event.value("done", 0) > 0;
  })) << harness::Slurp(err);
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(kGenerous), kInterrupted) << harness::Slurp(err);
  const std::vector<json> results = EventsOf(JsonLines(harness::Slurp(out)), "result");
  ASSERT_EQ(results.size(), 3u) << harness::Slurp(out);
  for (const json& result : results) {
    const int k = result.value("serial", 0) - 100;
    SCOPED_TRACE("device " + std::to_string(k));
    EXPECT_EQ(result.value("status", -1), k == 0 ? kImageRefused : kInterrupted) << result.dump();
    if (k == 0) {
      ExpectUntouched(k);
      continue;
    }
    const size_t blocks = Count(Frames(k), kProgram);
    EXPECT_LT(blocks, image.size() / kBlock) << "the run was not stopped";
    ExpectRunUpTo(Frames(k), image, blocks);
    EXPECT_EQ(Dump(k), Programmed(image, kImageBase, blocks));
  }
}

}  // namespace
}  // namespace flashtest
