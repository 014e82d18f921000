// mirel-flash with one emulated device: update, dry runs, failures on the
// way, a device it may not use, and what info and list say.
#include "test_flash_fixture.h"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <thread>

#include "encryption.h"

namespace flashtest {
namespace {

using FlashUpdate = FlashTest;
using FlashInfo = FlashTest;

constexpr uint16_t kSerial = 4711;
const char kVersion[] = "Mirel 1.0.3";
const Args kKnownDevice = {"--serial", std::to_string(kSerial), "--version", kVersion};

TEST_F(FlashUpdate, LeavesTheDeviceHoldingTheImageByteForByte) {
  const struct {
    const char* name;
    std::vector<uint8_t> image;  // as the device must get it
    bool scramble;               // how the file stores it
    uint32_t base;
  } cases[] = {
      {"partial last block", MakeImage(20000), false, kImageBase},
      {"scrambled, partial last block", MakeImage(20000), true, kImageBase},
      {"whole blocks", MakeImage(2 * kBlock), false, kImageBase},
      {"header only", MakeImage(kImageHeaderSize), true, kImageBase},
      {"largest", MakeImage(kImageMaxSize), true, kImageBase},
      {"up to the last address", MakeImage(2 * kBlock - 1, kDevicePlatform, 0xFFFFFE00), false, 0xFFFFFE00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File("image.dfu", c.scramble ? Scrambled(c.image) : c.image);
    const harness::Outcome o = Flash({}, {"update", path});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
    ExpectUpdated(c.image, -1, c.base);
  }
}

TEST_F(FlashUpdate, JsonLinesFollowTheRunFieldByField) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", Scrambled(image));
  const harness::Outcome o = Flash(kKnownDevice, {"--json", "update", path});
  EXPECT_EQ(o.status, kDone) << o.err;
  EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
  EXPECT_EQ(o.err.find('%'), std::string::npos) << "progress belongs on stdout:\n" << o.err;

  const std::vector<json> lines = JsonLines(o.out);
  const std::vector<std::string> names = EventNames(lines);
  ASSERT_GE(names.size(), 4u) << o.out;
  EXPECT_EQ(names.front(), "image");
  EXPECT_EQ(names[1], "erase");
  EXPECT_EQ(names.back(), "result");
  for (size_t k = 2; k + 1 < names.size(); ++k) EXPECT_EQ(names[k], "progress") << o.out;

  const json& imageEvent = lines.front();
  ExpectFields(imageEvent, {"event", "path", "sha256", "scrambled", "platform", "base", "length", "blocks"});
  EXPECT_EQ(imageEvent.value("path", ""), path);
  EXPECT_EQ(imageEvent.value("scrambled", false), true);
  EXPECT_EQ(imageEvent.value("platform", -1), kDevicePlatform);
  EXPECT_EQ(imageEvent.value("base", -1), int(kImageBase));
  EXPECT_EQ(imageEvent.value("length", -1), 20000);
  EXPECT_EQ(imageEvent.value("blocks", -1), 79);

  const json& erase = lines[1];
  ExpectFields(erase, {"event", "serial", "port", "address", "length"});
  EXPECT_EQ(erase.value("serial", -1), kSerial);
  EXPECT_EQ(erase.value("port", ""), kOnlyPort);
  EXPECT_EQ(erase.value("address", -1), int(kImageBase));
  EXPECT_EQ(erase.value("length", -1), 20000);

  int64_t done = 0;
  for (const json& progress : EventsOf(lines, "progress")) {
    ExpectFields(progress, {"event", "serial", "port", "done", "total"});
    EXPECT_EQ(progress.value("serial", -1), kSerial);
    EXPECT_EQ(progress.value("port", ""), kOnlyPort);
    EXPECT_EQ(progress.value("total", -1), 20000);
    EXPECT_GE(progress.value("done", int64_t{-1}), done) << "progress went back";
    done = progress.value("done", int64_t{-1});
  }
  EXPECT_EQ(done, 20000) << "no progress line at the end";

  const json& result = lines.back();
  ExpectFields(result, {"event", "serial", "port", "status", "message"});
  EXPECT_EQ(result.value("serial", -1), kSerial);
  EXPECT_EQ(result.value("port", ""), kOnlyPort);
  EXPECT_EQ(result.value("status", -1), kDone);
  EXPECT_EQ(result.value("message", ""), "Programing Done");

  ExpectUpdated(image);
}

TEST_F(FlashUpdate, ProgressIsALineEveryTenPercentAndQuietHasNone) {
  const std::vector<uint8_t> image = MakeImage(100 * kBlock);
  const std::string path = File("image.dfu", image);
  for (const char* quiet : {"", "-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    Args args = {"update", path};
    if (*quiet) args.insert(args.begin(), quiet);
    const harness::Outcome o = Flash({}, args);
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
    size_t progress = 0;
    for (const std::string& line : harness::Lines(o.err)) progress += line.find('%') != std::string::npos;
    if (*quiet) {
      EXPECT_EQ(progress, 0u) << o.err;
    } else {
      // Not on a terminal: 10 %, 20 % ... 100 %, perhaps 0 % first.
      EXPECT_GE(progress, 9u) << o.err;
      EXPECT_LE(progress, 11u) << o.err;
      EXPECT_NE(o.err.find("100"), std::string::npos) << o.err;
    }
    EXPECT_EQ(o.out, "");
    ExpectUpdated(image);
  }
}

// Standard error on a terminal: one progress line per device, redrawn in
// place; what is left on the screen is each device at 100 %.
TEST_F(FlashUpdate, OnATerminalProgressIsOneLinePerDeviceRedrawnInPlace) {
  const std::vector<uint8_t> image = MakeImage(100 * kBlock);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    Args device;
    Args args;
    int devices;
  } cases[] = {
      {"one device", {}, {"update", path}, 1},
      {"three devices", {"--devices", "3"}, {"--all", "update", path}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int terminal = -1, side = -1;
    ASSERT_EQ(openpty(&terminal, &side, nullptr, nullptr, nullptr), 0);
    termios raw;
    ASSERT_EQ(tcgetattr(side, &raw), 0);
    cfmakeraw(&raw);  // what the program writes, byte for byte
    ASSERT_EQ(tcsetattr(side, TCSANOW, &raw), 0);
    const std::string name = ttyname(side);
    std::string shown;
    // Drained while the program runs, so that a full terminal cannot stall it.
    std::thread reader([&] {
      char buffer[4096];
      for (ssize_t n; (n = read(terminal, buffer, sizeof buffer)) > 0;) shown.append(buffer, size_t(n));
    });
    {
      harness::Child run(Command(c.device, c.args), Path("stdout"), name);
      close(side);
      EXPECT_EQ(run.Wait(std::chrono::minutes(2)), kDone);
    }
    reader.join();  // the terminal's last user is gone: the read fails
    close(terminal);

    size_t progress = 0, finished = 0, redrawn = 0;
    for (const std::string& line : Screen(shown)) {
      progress += line.find('%') != std::string::npos;
      finished += line.find("100%") != std::string::npos;
    }
    for (const std::string& line : harness::Lines(shown)) redrawn += line.find('%') != std::string::npos;
    EXPECT_EQ(progress, size_t(c.devices)) << shown;
    EXPECT_EQ(finished, size_t(c.devices)) << shown;
    EXPECT_GT(redrawn, size_t(c.devices)) << "drawn once only: " << shown;
    EXPECT_TRUE(Says(shown, "Programing Done")) << shown;
    for (int k = 0; k < c.devices; ++k) ExpectUpdated(image, c.devices > 1 ? k : -1);
  }
}

TEST_F(FlashUpdate, AFailureStopsTheRunAndNothingMoreReachesTheDevice) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", image);
  constexpr size_t kAny = SIZE_MAX;
  const struct {
    const char* name;
    Args device;
    int status;
    const char* message;
    const char* event;        // of the last JSON line
    size_t erases, programs;  // frames the device got
    uint64_t last;            // the code of the last frame; 0 for no frame at all
    size_t held;              // blocks the device holds; kAny where a refused one may count
  } cases[] = {
      {"erase refused", {"--fail", "4:no-flag"}, kDeviceFailed, "Device Erase Failed", "result", 1, 0, kErase, 0},
      {"erase unanswered", {"--fail", "4:no-reply"}, kDeviceFailed, "Device Erase Failed", "result", 1, 0, kErase, 0},
      {"program refused", {"--fail", "5:no-flag"}, kDeviceFailed, "Programming Error", "result", 1, 1, kProgram, kAny},
      {"program reply short",
       {"--fail", "5:short"},
       kDeviceFailed,
       "Programming Error",
       "result",
       1,
       1,
       kProgram,
       kAny},
      {"unplugged after block 3",
       {"--unplug-after-block", "3"},
       kDeviceFailed,
       "Programming Error",
       "result",
       1,
       3,
       kProgram,
       3},
      {"other platform",
       {"--platform", "0x0A0B"},
       kImageRefused,
       "Firmware is for a different Device",
       "result",
       0,
       0,
       kGetInfo,
       0},
      {"no device", {"--no-device"}, kNoDevice, "Unable to find device", "error", 0, 0, 0, 0},
      {"device does not answer", {"--refuse-open"}, kNoDevice, "Unable to find device", "error", 0, 0, 0, 0},
      {"no configuration", {"--no-config"}, kNoDevice, "Unable to find device", "error", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    for (const bool asJson : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (asJson ? ", --json" : ""));
      Args device = kKnownDevice;
      device.insert(device.end(), c.device.begin(), c.device.end());
      Args args = {"update", path};
      if (asJson) args.insert(args.begin(), "--json");
      const harness::Outcome o = Flash(device, args);
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_TRUE(Says(o.err, c.message)) << o.err;
      if (c.status == kImageRefused) {
        EXPECT_TRUE(Names(o.err, kDevicePlatform)) << "the image's platform:\n" << o.err;
        EXPECT_TRUE(Names(o.err, 0x0A0B)) << "the device's platform:\n" << o.err;
      }
      if (asJson) {
        const std::vector<json> lines = JsonLines(o.out);
        ASSERT_FALSE(lines.empty());
        const json& last = lines.back();
        const bool result = std::string(c.event) == "result";
        EXPECT_EQ(last.value("event", ""), c.event) << last.dump();
        EXPECT_EQ(last.value("status", -1), c.status);
        EXPECT_EQ(last.value("message", "").rfind(c.message, 0), 0u) << last.dump();
        if (result) ExpectFields(last, {"event", "serial", "port", "status", "message"});
        if (result) {
          EXPECT_EQ(last.value("serial", -1), kSerial);
        }
        EXPECT_EQ(EventsOf(lines, "result").size(), result ? 1u : 0u) << o.out;
      }
      const std::vector<mirel::reports::LogLine> frames = Frames();
      EXPECT_EQ(Count(frames, kErase), c.erases);
      EXPECT_EQ(Count(frames, kProgram), c.programs);
      if (c.last == 0) {
        EXPECT_TRUE(frames.empty());
      } else if (!frames.empty()) {
        EXPECT_EQ(frames.back().Number("code"), c.last) << "the device heard more";
      }
      if (c.programs > 0) ExpectRunUpTo(frames, image, c.programs);
      if (c.held != kAny) {
        EXPECT_EQ(Dump(), Programmed(image, kImageBase, c.held));
      }
    }
  }
}

// A device that is there but cannot be used: update and info give its
// reason and status, in text and JSON, and list names it with the reason.
struct Unusable {
  const char* option;
  Args wrapper;
  int status;
  const char* message;  // the dialog's text
  const char* hint;     // the line after it, or null
  const char* listed;   // "error" of list's device line
};

class FlashUnusable : public FlashTest {
 protected:
  void Expect(const Unusable& c) {
    const std::string path = File("image.dfu", MakeImage(20000));
    for (const char* command : {"update", "info"}) {
      for (const bool asJson : {false, true}) {
        SCOPED_TRACE(std::string(command) + (asJson ? " --json" : ""));
        Args args = {command};
        if (command == std::string("update")) args.push_back(path);
        if (asJson) args.insert(args.begin(), "--json");
        const harness::Outcome o = Flash({c.option}, args, c.wrapper);
        EXPECT_EQ(o.status, c.status) << o.err;
        const std::vector<std::string> err = harness::Lines(o.err);
        const auto said = std::find(err.begin(), err.end(), std::string("mirel-flash: ") + c.message);
        EXPECT_NE(said, err.end()) << o.err;
        if (c.hint && said != err.end()) {
          ASSERT_NE(said + 1, err.end()) << o.err;
          EXPECT_NE(said[1].find(c.hint), std::string::npos) << o.err;
        }
        if (asJson) {
          const std::vector<json> lines = JsonLines(o.out);
          ASSERT_FALSE(lines.empty());
          EXPECT_EQ(lines.back().value("status", -1), c.status) << lines.back().dump();
          EXPECT_EQ(lines.back().value("message", "").rfind(c.message, 0), 0u) << lines.back().dump();
        }
        EXPECT_TRUE(Frames().empty());
      }
    }
    const harness::Outcome list = Flash({c.option}, {"--json", "list"}, c.wrapper);
    const std::vector<json> devices = EventsOf(JsonLines(list.out), "device");
    ASSERT_EQ(devices.size(), 1u) << list.out << list.err;
    EXPECT_EQ(devices[0].value("index", -1), 0);
    EXPECT_EQ(devices[0].value("error", ""), c.listed) << devices[0].dump();
    EXPECT_FALSE(devices[0].contains("serial")) << devices[0].dump();
    const harness::Outcome text = Flash({c.option}, {"list"}, c.wrapper);
    EXPECT_NE(text.out.find(c.listed), std::string::npos) << text.out << text.err;
    EXPECT_TRUE(Frames().empty());
  }
};

TEST_F(FlashUnusable, AccessDeniedGives77AndTheUdevHint) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  Expect({"--deny-access", kUnprivileged, kDenied, "Access to the device was denied",
          "Install the udev rule for 1781:0b40 and plug the device in again.", "access denied"});
}

TEST_F(FlashUnusable, ABusyDeviceGives75) {
  Expect({"--interface-busy", {}, kBusy, "The device is in use by another program", nullptr, "busy"});
}

TEST_F(FlashUpdate, DryRunChecksTheFileAgainstTheDeviceAndChangesNothing) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", Scrambled(image));
  // Bytes the device held before: they must still be there.
  const std::vector<uint8_t> old(600, 0x5A);
  const std::string oldPath = File("old.bin", old);
  const Args held = {"--load", std::to_string(kImageBase) + ":" + oldPath};
  const struct {
    const char* name;
    Args device;
    Args options;
    int status;
    const char* message;  // the result's, on stderr too
  } cases[] = {
      {"-n", {}, {"-n"}, kDone, nullptr},
      {"--dry-run", {}, {"--dry-run"}, kDone, nullptr},
      {"other platform", {"--platform", "0x0A0B"}, {"--dry-run"}, kImageRefused, "Firmware is for a different Device"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Args device = kKnownDevice;
    device.insert(device.end(), held.begin(), held.end());
    device.insert(device.end(), c.device.begin(), c.device.end());
    Args args = c.options;
    args.insert(args.end(), {"--json", "update", path});
    const harness::Outcome o = Flash(device, args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.message) {
      EXPECT_TRUE(Says(o.err, c.message)) << o.err;
    }
    const std::vector<json> lines = JsonLines(o.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(EventsOf(lines, "erase").empty()) << o.out;
    EXPECT_TRUE(EventsOf(lines, "progress").empty()) << o.out;
    const json& result = lines.back();
    EXPECT_EQ(result.value("event", ""), "result") << result.dump();
    EXPECT_EQ(result.value("serial", -1), kSerial);
    EXPECT_EQ(result.value("status", -1), c.status);
    if (c.status == kDone) {
      ExpectFields(result, {"event", "serial", "port", "status", "message", "dry_run"});
      EXPECT_EQ(result.value("dry_run", false), true) << result.dump();
    }

    const std::vector<mirel::reports::LogLine> frames = Frames();
    EXPECT_FALSE(frames.empty()) << "the device was not asked";
    EXPECT_EQ(Count(frames, kErase), 0u);
    EXPECT_EQ(Count(frames, kProgram), 0u);
    EXPECT_EQ(Dump(), (mirel::reports::Ranges{{kImageBase, old}}));
  }
}

TEST_F(FlashInfo, InfoAndListDescribeTheDeviceAndChangeNothing) {
  const struct {
    const char* name;
    Args device;
    bool empty;
  } cases[] = {
      {"with firmware", kKnownDevice, false},
      {"empty", {"--serial", "0x1267", "--empty"}, true},
  };
  for (const auto& c : cases) {
    for (const char* command : {"info", "list"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      const harness::Outcome text = Flash(c.device, {command});
      EXPECT_EQ(text.status, kDone) << text.err;
      EXPECT_TRUE(Names(text.out, kSerial)) << text.out;
      EXPECT_TRUE(Names(text.out, kDevicePlatform)) << text.out;
      EXPECT_NE(text.out.find(c.empty ? "empty" : kVersion), std::string::npos) << text.out;
      if (command == std::string("list")) {
        EXPECT_EQ(harness::Lines(text.out).size(), 1u) << text.out;
      }

      const harness::Outcome o = Flash(c.device, {"--json", command});
      EXPECT_EQ(o.status, kDone) << o.err;
      const std::vector<json> lines = JsonLines(o.out);
      ASSERT_EQ(lines.size(), 1u) << o.out;
      const json& device = lines[0];
      ExpectFields(device, {"event", "index", "port", "bus", "address", "serial", "platform", "version", "empty"});
      EXPECT_EQ(device.value("port", ""), kOnlyPort);
      EXPECT_EQ(device.value("event", ""), "device");
      EXPECT_EQ(device.value("index", -1), 0);
      EXPECT_GT(device.value("bus", -1), 0);
      EXPECT_GT(device.value("address", -1), 0);
      EXPECT_EQ(device.value("serial", -1), kSerial);
      EXPECT_EQ(device.value("platform", -1), kDevicePlatform);
      EXPECT_EQ(device.value("empty", !c.empty), c.empty);
      if (!c.empty) {
        EXPECT_EQ(device.value("version", ""), kVersion);
      }

      const std::vector<mirel::reports::LogLine> frames = Frames();
      EXPECT_EQ(frames.size(), Count(frames, kGetInfo)) << "more than GET_INFO reached the device";
      EXPECT_TRUE(Dump().empty());
    }
  }
}

TEST_F(FlashInfo, WithNoDeviceListAndInfoFindNone) {
  for (const char* command : {"list", "info"}) {
    SCOPED_TRACE(command);
    const harness::Outcome text = Flash({"--no-device"}, {command});
    EXPECT_EQ(text.status, kNoDevice) << text.err;
    EXPECT_TRUE(Says(text.err, "Unable to find device")) << text.err;

    const harness::Outcome o = Flash({"--no-device"}, {"--json", command});
    EXPECT_EQ(o.status, kNoDevice) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    ASSERT_EQ(lines.size(), 1u) << o.out;
    ExpectFields(lines[0], {"event", "status", "message"});
    EXPECT_EQ(lines[0].value("event", ""), "error");
    EXPECT_EQ(lines[0].value("status", -1), kNoDevice);
    EXPECT_EQ(lines[0].value("message", ""), "Unable to find device");
  }
}

}  // namespace
}  // namespace flashtest
