// mirel-flash with several emulated devices, or one that comes later:
// which device a run takes, --all, and --wait.
#include "test_flash_fixture.h"

#include <chrono>

namespace flashtest {
namespace {

using FlashDevices = FlashTest;

TEST_F(FlashDevices, ListShowsEveryDeviceWithItsIndexAndWhyOneCannotBeUsed) {
  // The fault options after "--for 1" apply to device 1 only, so devices 0 and 2 must still be
  // listed normally.
  const harness::Outcome o = Flash(With(kThree, {"--for", "1", "--interface-busy"}), {"--json", "list"});
  // A device that cannot be opened does not make the listing fail.
  EXPECT_EQ(o.status, kDone) << o.err;
  const std::vector<json> devices = EventsOf(JsonLines(o.out), "device");
  ASSERT_EQ(devices.size(), size_t(kDevices)) << o.out;
  for (int k = 0; k < kDevices; ++k) {
    SCOPED_TRACE("device " + std::to_string(k));
    // The default of -1 matches no index or serial, so a missing field fails the comparison
    // instead of throwing.
    EXPECT_EQ(devices[k].value("index", -1), k);
    if (k == 1) {
      EXPECT_EQ(devices[k].value("error", ""), "busy") << devices[k].dump();
      // A busy device keeps its place and index in the list, but its entry carries an error in
      // place of the serial.
      EXPECT_FALSE(devices[k].contains("serial"));
    } else {
      EXPECT_EQ(devices[k].value("serial", -1), kFirstSerial + k) << devices[k].dump();
      EXPECT_FALSE(devices[k].contains("error"));
    }
    EXPECT_TRUE(Dump(k).empty());
  }
  // This run has no busy device, so each of the text lines must name a serial.
  const harness::Outcome text = Flash(kThree, {"list"});
  EXPECT_EQ(text.status, kDone) << text.err;
  const std::vector<std::string> lines = harness::Lines(text.out);
  ASSERT_EQ(lines.size(), size_t(kDevices)) << text.out;
  for (int k = 0; k < kDevices; ++k) EXPECT_TRUE(Names(lines[k], kFirstSerial + k)) << lines[k];
}

TEST_F(FlashDevices, SerialChoosesThatDeviceAndNoOther) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  // Serials count up from 100 in list order, so 101 is device 1 and 0x66, which is 102, is device
  // 2. The cases also cover the long, short and joined spellings of the option, in decimal and
  // hex.
  const struct {
    Args option;
    int chosen;
  } cases[] = {
      {{"--serial", "101"}, 1},
      {{"-s", "0x66"}, 2},
      {{"--serial=100"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option[0] + (c.option.size() > 1 ? " " + c.option[1] : ""));
    const harness::Outcome o = Flash(kThree, With(c.option, {"--json", "update", path}));
    EXPECT_EQ(o.status, kDone) << o.err;
    const std::vector<json> results = EventsOf(JsonLines(o.out), "result");
    ASSERT_EQ(results.size(), 1u) << o.out;
    EXPECT_EQ(results[0].value("serial", -1), kFirstSerial + c.chosen);
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      // The other devices are checked as well, since an update sent to the wrong one would not
      // show in the result event.
      if (k == c.chosen)
        ExpectUpdated(image, k);
      else
        ExpectUntouched(k);
    }
    // info takes the same device and gives its index in list order.
    const harness::Outcome info = Flash(kThree, With(c.option, {"--json", "info"}));
    EXPECT_EQ(info.status, kDone) << info.err;
    const std::vector<json> lines = JsonLines(info.out);
    ASSERT_EQ(lines.size(), 1u) << info.out;
    EXPECT_EQ(lines[0].value("index", -1), c.chosen);
    EXPECT_EQ(lines[0].value("serial", -1), kFirstSerial + c.chosen);
  }
}

TEST_F(FlashDevices, AnUnknownSerialOrMoreThanOneDeviceChoosesNone) {
  const std::string path = File("image.dfu", MakeImage(5000));
  // 0x1267 is 4711 again, so both spellings of the unknown serial are covered. A null message
  // means that no fixed text is expected on stderr.
  const struct {
    const char* name;
    Args args;
    int status;
    const char* message;  // on stderr
  } cases[] = {
      {"unknown serial", {"--serial", "4711", "update", path}, kNoDevice, "Unable to find device"},
      {"unknown serial, info", {"--serial", "0x1267", "info"}, kNoDevice, "Unable to find device"},
      {"three devices, no serial", {"update", path}, kUsage, nullptr},
      {"three devices, no serial, info", {"info"}, kUsage, nullptr},
  };
  for (const auto& c : cases) {
    for (const bool asJson : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asJson ? ", --json" : ""));
      Args args = c.args;
      // The option goes in front of the others and of the command word, as in the other tests.
      if (asJson) args.insert(args.begin(), "--json");
      const harness::Outcome o = Flash(kThree, args);
      EXPECT_EQ(o.status, c.status) << o.err;
      if (c.message) {
        EXPECT_TRUE(Says(o.err, c.message)) << o.err;
      }
      // With several devices and no serial given, the run must refuse to guess and must name each
      // candidate on stderr, with --json too.
      if (c.status == kUsage) {
        EXPECT_NE(o.err.find("mirel-flash: "), std::string::npos) << o.err;
        for (int k = 0; k < kDevices; ++k)
          EXPECT_TRUE(Names(o.err, kFirstSerial + k)) << "device " << k << " not listed:\n" << o.err;
      }
      if (asJson) {
        const std::vector<json> lines = JsonLines(o.out);
        ASSERT_FALSE(lines.empty());
        // The error event comes last and repeats the exit status, so a reader of the JSON stream
        // need not look at the process status.
        EXPECT_EQ(lines.back().value("event", ""), "error") << lines.back().dump();
        EXPECT_EQ(lines.back().value("status", -1), c.status);
        EXPECT_TRUE(EventsOf(lines, "result").empty()) << o.out;
      }
      for (int k = 0; k < kDevices; ++k) ExpectUntouched(k);
    }
  }
}

TEST_F(FlashDevices, AllUpdatesEveryDevice) {
  const std::vector<uint8_t> image = MakeImage(20000);
  // The file is scrambled but the devices are compared with the plain image, so the run has to
  // descramble it before sending.
  const std::string path = File("image.dfu", Scrambled(image));
  for (const char* all : {"--all", "-a"}) {
    SCOPED_TRACE(all);
    const harness::Outcome o = Flash(kThree, {all, "--json", "update", path});
    EXPECT_EQ(o.status, kDone) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    // The image is reported once for the whole run, not once per device.
    EXPECT_EQ(EventsOf(lines, "image").size(), 1u) << o.out;
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      const int serial = kFirstSerial + k;
      std::vector<json> erases, results;
      // Starting at -1 lets a first progress value of 0 pass. It also makes the final check
      // against 20000 fail if no progress was reported at all.
      int64_t done = -1;
      for (const json& line : lines) {
        // Events are sorted out by serial, so the checks do not depend on whether the devices'
        // lines are interleaved. Lines without a serial, which read as -1, are skipped.
        if (line.value("serial", -1) != serial) continue;
        const std::string event = line.value("event", "");
        if (event == "erase") erases.push_back(line);
        if (event == "result") results.push_back(line);
        if (event == "progress") {
          EXPECT_GE(line.value("done", int64_t{-1}), done);
          done = line.value("done", int64_t{-1});
        }
      }
      ASSERT_EQ(erases.size(), 1u) << o.out;
      EXPECT_EQ(erases[0].value("length", -1), 20000);
      EXPECT_EQ(done, 20000) << o.out;
      ASSERT_EQ(results.size(), 1u) << o.out;
      EXPECT_EQ(results[0].value("status", -1), kDone);
      // The match is exact, so this spelling is part of the expected output.
      EXPECT_EQ(results[0].value("message", ""), "Programing Done");
      ExpectUpdated(image, k);
    }
  }
}

// One failing device must not stop the others, and the exit status comes from the earliest failure
// in list order. With device 1 refusing the image and device 2 refusing the erase, the run ends
// with kImageRefused; with the erase refused on device 0 and the image on device 2, it ends with
// kDeviceFailed.
TEST_F(FlashDevices, AllGoesOnWhenADeviceFailsAndGivesTheFirstFailureInListOrder) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", image);
  struct Failure {
    int device;
    int status;
    size_t programs;  // frames that reached it
    size_t held;      // blocks it holds
  };
  constexpr size_t kSome = SIZE_MAX;  // a refused block may count or not
  // A device not named in a case's failures is expected to be fully updated. A count of 0 means
  // the device failed before any block was sent.
  const struct {
    const char* name;
    Args faults;
    int status;
    std::vector<Failure> failures;
  } cases[] = {
      {"unplugged after block 5",
       {"--for", "1", "--unplug-after-block", "5"},
       kDeviceFailed,
       {{1, kDeviceFailed, 5, 5}}},
      {"seventh frame refused",
       {"--for", "1", "--fail-nth", "7:no-flag"},
       kDeviceFailed,
       {{1, kDeviceFailed, kSome, kSome}}},
      {"other platform, then erase refused",
       {"--for", "1", "--platform", "0x0A0B", "--for", "2", "--fail", "4:no-flag"},
       kImageRefused,
       {{1, kImageRefused, 0, 0}, {2, kDeviceFailed, 0, 0}}},
      {"erase refused, then other platform",
       {"--for", "0", "--fail", "4:no-flag", "--for", "2", "--platform", "0x0A0B"},
       kDeviceFailed,
       {{0, kDeviceFailed, 0, 0}, {2, kImageRefused, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Flash(With(kThree, c.faults), {"--all", "--json", "update", path});
    EXPECT_EQ(o.status, c.status) << o.err;
    const std::vector<json> results = EventsOf(JsonLines(o.out), "result");
    // Failed devices report a result too, so the count stays at the number of devices.
    EXPECT_EQ(results.size(), size_t(kDevices)) << o.out;
    for (int k = 0; k < kDevices; ++k) {
      SCOPED_TRACE("device " + std::to_string(k));
      const Failure* failure = nullptr;
      for (const Failure& f : c.failures)
        if (f.device == k) failure = &f;
      // Stays at -1 when the device has no result line, which matches neither expected status.
      int status = -1;
      for (const json& r : results)
        if (r.value("serial", -1) == kFirstSerial + k) status = r.value("status", -1);
      EXPECT_EQ(status, failure ? failure->status : kDone);
      const std::vector<mirel::reports::LogLine> frames = Frames(k);
      if (!failure) {
        ExpectUpdated(image, k);
        continue;
      }
      if (failure->programs != kSome) {
        EXPECT_EQ(Count(frames, kProgram), failure->programs);
        if (failure->programs > 0) ExpectRunUpTo(frames, image, failure->programs);
      } else {
        // Where the exact count is left open, staying below the number of whole blocks in the
        // image still proves that programming stopped early.
        EXPECT_LT(Count(frames, kProgram), image.size() / kBlock) << "ran on after the failure";
      }
      if (failure->held != kSome) {
        // Compares the full contents, so the blocks before the failure must be right and nothing
        // may be written after them.
        EXPECT_EQ(Dump(k), Programmed(image, kImageBase, failure->held));
      }
    }
  }
}

// The same cases whether the bus is watched through hotplug events or by
// looks at intervals.
using FlashWait = FlashWatchTest;
// Runs each FlashWait test once for every entry of kWatchWays, with WatchWayName supplying the
// suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Watch, FlashWait, testing::ValuesIn(kWatchWays), WatchWayName);

TEST_P(FlashWait, WaitFindsADeviceThatAppearsLater) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  using std::chrono::milliseconds;
  // A number of seconds has to be attached to the option, as in -w30 or -w=30: after a bare -w the
  // next word is still the command "update". In -qw1 the digit belongs to the w that ends the
  // group. The one-second waits ask for only 900 ms, which leaves some room for timer tolerance.
  const struct {
    const char* name;
    Args device;
    Args wait;
    int status;
    milliseconds least;  // the run lasts at least this long
  } cases[] = {
      {"--wait=30", {"--appear-after", "1500"}, {"--wait=30"}, kDone, milliseconds(1500)},
      {"bare --wait", {"--appear-after", "1500"}, {"--wait"}, kDone, milliseconds(1500)},
      {"bare -w", {"--appear-after", "1500"}, {"-w"}, kDone, milliseconds(1500)},
      {"-w30", {"--appear-after", "1500"}, {"-w30"}, kDone, milliseconds(1500)},
      {"-w=30", {"--appear-after", "1500"}, {"-w=30"}, kDone, milliseconds(1500)},
      {"-qw, a group ending in the bare wait", {"--appear-after", "1500"}, {"-qw"}, kDone, milliseconds(1500)},
      {"-qw1, no device", {"--no-device"}, {"-qw1"}, kNoDevice, milliseconds(900)},
      {"--wait, device there", {}, {"--wait"}, kDone, milliseconds(0)},
      {"no --wait", {"--appear-after", "10000"}, {}, kNoDevice, milliseconds(0)},
      {"--wait=1, no device", {"--no-device"}, {"--wait=1"}, kNoDevice, milliseconds(900)},
      {"--wait=1, device too late", {"--appear-after", "20000"}, {"--wait=1"}, kNoDevice, milliseconds(900)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The steady clock does not jump when the system time is changed. Only a lower bound is
    // checked, so a slow machine cannot fail the test.
    const auto start = std::chrono::steady_clock::now();
    const harness::Outcome o = Flash(c.device, With(c.wait, {"update", path}));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_GE(took, c.least);
    if (c.status == kDone) {
      ExpectUpdated(image);
    } else {
      EXPECT_TRUE(Says(o.err, "Unable to find device")) << o.err;
      // A run that gives up must not have sent a single frame.
      EXPECT_TRUE(Frames().empty());
    }
  }
}

// The wait ends when the device asked for comes, not when any device is
// there.
TEST_F(FlashDevices, WaitLooksForTheSerialAskedFor) {
  const std::vector<uint8_t> image = MakeImage(5000);
  const std::string path = File("image.dfu", image);
  // The --serial here numbers the emulated devices from kFirstSerial, while the one passed to the
  // program below selects its target. Device 0 is there from the start and device 1 appears after
  // 1500 ms, so a wait satisfied by just any device would end too soon.
  const Args two = {"--devices", "2", "--serial", std::to_string(kFirstSerial), "--for", "1", "--appear-after", "1500"};
  const harness::Outcome o = Flash(two, {"--wait=30", "--serial", std::to_string(kFirstSerial + 1), "update", path});
  EXPECT_EQ(o.status, kDone) << o.err;
  ExpectUntouched(0);
  ExpectUpdated(image, 1);
}

}  // namespace
}  // namespace flashtest
