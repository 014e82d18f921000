// mirel-flash with one emulated device: update, dry runs, failures on the
// way, a device it may not use, and what info and list say.
#include "test_flash_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <ostream>
#include <cstdint>
#include <thread>

#include "encryption.h"

namespace flashtest {
namespace {

using FlashUpdate = FlashTest;
using FlashInfo = FlashTest;
using FlashUnusableLink = FlashTest;

// 4711 is 0x1267. InfoAndListDescribeTheDeviceAndChangeNothing gives its empty device the serial
// in that hexadecimal form and still compares it with this constant, so the two must change
// together.
constexpr uint16_t kSerial = 4711;
const char kVersion[] = "Mirel 1.0.3";
// Device options that fix the serial number and version text, so that tests can compare those
// fields with constants. Tests that need more options append them to a copy.
const Args kKnownDevice = {"--serial", std::to_string(kSerial), "--firmware-version", kVersion};

// Each case writes the image to a file, runs update on it and compares what the device holds with
// the plain image. The sizes sit on the edges of the block arithmetic: 20000 bytes are 78 blocks
// of 256 and one of 32, while 512 bytes leave no partial block.
TEST_F(FlashUpdate, LeavesTheDeviceHoldingTheImageByteForByte) {
  const struct {
    const char* name;
    std::vector<uint8_t> image;  // as the device must get it
    bool scramble;               // how the file stores it
    // Where the device must hold the image; it has to agree with the base given to MakeImage. In
    // the last case 0xFFFFFE00 plus 511 bytes gives an end of 0xFFFFFFFF, one past the last byte.
    // One byte more and the end would no longer fit in 32 bits.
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
    // Only the file is scrambled. c.image stays plain, because ExpectUpdated below compares the
    // device with the unscrambled bytes.
    const std::string path = File("image.dfu", c.scramble ? Scrambled(c.image) : c.image);
    const harness::Outcome o = Flash({}, {"update", path});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
    // The -1 stands for the only device of a run without several; runs with more devices pass an
    // index from 0 instead.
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
  // An ASSERT, because the checks below index names[1] and lines[1] and call front() and back().
  // Four is the least a run can give here: image, erase, one progress and result.
  ASSERT_GE(names.size(), 4u) << o.out;
  EXPECT_EQ(names.front(), "image");
  EXPECT_EQ(names[1], "erase");
  EXPECT_EQ(names.back(), "result");
  // The bound k + 1 < size() leaves out the final result, and being a sum rather than size() - 1
  // it cannot wrap on a short list.
  for (size_t k = 2; k + 1 < names.size(); ++k) EXPECT_EQ(names[k], "progress") << o.out;

  const json& imageEvent = lines.front();
  ExpectFields(imageEvent,
               {"event", "path", "sha256", "scrambled", "platform", "base", "length", "blocks", "trust_folder"});
  // value() returns its second argument when the key is missing. Each default in this test differs
  // from what is expected, so an absent field fails the check instead of passing it.
  EXPECT_EQ(imageEvent.value("path", ""), path);
  EXPECT_EQ(imageEvent.value("scrambled", false), true);
  EXPECT_EQ(imageEvent.value("platform", -1), kDevicePlatform);
  EXPECT_EQ(imageEvent.value("base", -1), int(kImageBase));
  EXPECT_EQ(imageEvent.value("length", -1), 20000);
  // 20000 / 256 is 78.125, so the partial block of 32 bytes makes it 79.
  EXPECT_EQ(imageEvent.value("blocks", -1), 79);

  const json& erase = lines[1];
  ExpectFields(erase, {"event", "serial", "port", "address", "length"});
  EXPECT_EQ(erase.value("serial", -1), kSerial);
  EXPECT_EQ(erase.value("port", ""), kOnlyPort);
  EXPECT_EQ(erase.value("address", -1), int(kImageBase));
  EXPECT_EQ(erase.value("length", -1), 20000);

  // The highest count seen so far. It starts at 0, so a progress event without "done", read as -1,
  // fails the first comparison.
  int64_t done = 0;
  for (const json& progress : EventsOf(lines, "progress")) {
    ExpectFields(progress, {"event", "serial", "port", "done", "total"});
    EXPECT_EQ(progress.value("serial", -1), kSerial);
    EXPECT_EQ(progress.value("port", ""), kOnlyPort);
    EXPECT_EQ(progress.value("total", -1), 20000);
    // Equal counts pass here; only a step backwards fails.
    EXPECT_GE(progress.value("done", int64_t{-1}), done) << "progress went back";
    done = progress.value("done", int64_t{-1});
  }
  // After the loop this is the count in the last progress event, which must be the length of the
  // whole image.
  EXPECT_EQ(done, 20000) << "no progress line at the end";

  const json& result = lines.back();
  ExpectFields(result, {"event", "serial", "port", "status", "message", "bytes", "seconds"});
  EXPECT_EQ(result.value("serial", -1), kSerial);
  EXPECT_EQ(result.value("port", ""), kOnlyPort);
  EXPECT_EQ(result.value("status", -1), kDone);
  EXPECT_EQ(result.value("message", ""), "Programing Done");
  EXPECT_EQ(result.value("bytes", -1), 20000);
  EXPECT_GT(result.value("seconds", -1.0), 0.0) << result.dump();
  EXPECT_LT(result.value("seconds", -1.0), 120.0) << result.dump();

  ExpectUpdated(image);
}

// Under --json each device's progress keeps to about ten events a second
// however fast the device is, each one news, and the last one, once, says
// the whole image: the tenths are the lines off a terminal only.
TEST_F(FlashUpdate, JsonProgressKeepsToItsRateAndEndsOnceWithTheTotal) {
  // The lengths give 8 blocks (2000 / 256 is 7.8, rounded up) and 79 blocks. The options are empty
  // for one device and hold --all for three, which the count of results below relies on.
  const struct {
    const char* name;
    uint32_t length;
    Args device;
    Args options;
  } cases[] = {
      {"fast device, eight blocks", 2000, kKnownDevice, {}},
      {"fast device, 79 blocks", 20000, kKnownDevice, {}},
      {"device taking 10 ms a block", 20000, With(kKnownDevice, {"--latency", "10"}), {}},
      {"three fast devices at once", 20000, kThree, {"--all"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File("image.dfu", MakeImage(c.length));
    // Taken after the image file is written and just before the program starts, so that wall
    // covers the whole process and little else.
    const auto begun = std::chrono::steady_clock::now();
    const harness::Outcome o = Flash(c.device, With(c.options, {"--json", "update", path}));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    EXPECT_EQ(o.status, kDone) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    const std::vector<json> results = EventsOf(lines, "result");
    // One result event per device: kDevices of them with --all, otherwise one.
    EXPECT_EQ(results.size(), c.options.empty() ? 1u : size_t(kDevices)) << o.out;
    for (const json& result : results) {
      SCOPED_TRACE(result.dump());
      EXPECT_EQ(result.value("bytes", -1), int(c.length));
      // The run's own time, which bounds the events, is within the test's.
      EXPECT_LE(result.value("seconds", 1e9), wall);
      // With several devices their progress events may be interleaved in the output, so the events
      // of this result's serial are picked out before their pace is judged.
      std::vector<json> progress;
      // The two defaults differ, -1 and -2, so an event without a serial cannot match a result
      // that lacks one too.
      for (const json& event : EventsOf(lines, "progress"))
        if (event.value("serial", -1) == result.value("serial", -2)) progress.push_back(event);
      ExpectProgressPaced(progress, result);
    }
  }
}

// The words, as a shell line.
std::string Joined(const Args& args) {
  // The words are joined with single spaces and not quoted, which is enough for the trace labels
  // it is used for but not for running them.
  std::string line;
  for (const std::string& arg : args) line += (line.empty() ? "" : " ") + arg;
  return line;
}

// A progress line off a terminal: "...: 25% (256 of 1000 bytes)".
struct Held {
  int percent;
  uint32_t bytes;
  // Needed to compare whole vectors of Held in one EXPECT_EQ, which checks number, order and
  // content of the progress lines together.
  bool operator==(const Held& o) const { return percent == o.percent && bytes == o.bytes; }
};
// Lets GoogleTest print the values when a comparison fails. It must stay in the namespace of Held,
// where argument-dependent lookup finds it.
std::ostream& operator<<(std::ostream& out, const Held& h) {
  return out << h.percent << "% " << h.bytes;
}
// Picks the progress lines out of standard error and parses both numbers. A line such as "...: 25%
// (256 of 1000 bytes)" gives {25, 256}.
std::vector<Held> ProgressLines(const std::string& err) {
  std::vector<Held> lines;
  for (const std::string& line : harness::Lines(err)) {
    // The percent sign with its following space and parenthesis marks a progress line; other
    // messages, such as "Programing Done", are passed over.
    const size_t percent = line.find("% (");
    if (percent == std::string::npos) continue;
    // Walks back from the percent sign over the digits before it, so whatever text precedes the
    // number does not matter. The cast is needed because isdigit is undefined for negative char
    // values.
    size_t start = percent;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(line[start - 1]))) --start;
    // percent + 3 skips the "% (" itself. stoul then stops at the first character that is not a
    // digit, so " of 1000 bytes)" needs no cutting off.
    lines.push_back({std::stoi(line.substr(start, percent - start)), uint32_t(std::stoul(line.substr(percent + 3)))});
  }
  return lines;
}

TEST_F(FlashUpdate, ProgressIsALineEveryTenPercentAndQuietHasNone) {
  // With exactly 100 blocks each block is 1 % of the image, so each tenth falls on a block
  // boundary: 10 blocks, or 2560 bytes, for the first. That is why the expected percentages come
  // out round.
  const std::vector<uint8_t> image = MakeImage(100 * kBlock);
  const std::string path = File("image.dfu", image);
  // The empty string stands for a run without the option; *quiet below is then the terminating
  // zero and tests false.
  for (const char* quiet : {"", "-q", "--quiet"}) {
    SCOPED_TRACE(quiet);
    Args args = {"update", path};
    if (*quiet) args.insert(args.begin(), quiet);
    const harness::Outcome o = Flash({}, args);
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
    size_t progress = 0;
    // Adds a bool per line, so this counts lines with a percent sign and not the signs themselves.
    for (const std::string& line : harness::Lines(o.err)) progress += line.find('%') != std::string::npos;
    if (*quiet) {
      EXPECT_EQ(progress, 0u) << o.err;
    } else {
      // Not on a terminal: 10 %, 20 % ... 100 %, each with the bytes held.
      EXPECT_EQ(ProgressLines(o.err), (std::vector<Held>{{10, 2560},
                                                         {20, 5120},
                                                         {30, 7680},
                                                         {40, 10240},
                                                         {50, 12800},
                                                         {60, 15360},
                                                         {70, 17920},
                                                         {80, 20480},
                                                         {90, 23040},
                                                         {100, 25600}}))
          << o.err;
    }
    // Without --json the messages and the progress go to standard error, so standard output stays
    // empty with and without the quiet option.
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
    // How many lines must be left on the screen, and how many devices are checked for the image at
    // the end.
    int devices;
  } cases[] = {
      // 2 ms a block: programming lasts well past the reporter's first look.
      {"one device", {"--latency", "2"}, {"update", path}, 1},
      {"three devices", {"--devices", "3", "--latency", "2"}, {"--all", "update", path}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawTerminal terminal;
    ASSERT_FALSE(terminal.Name().empty());
    {
      // Standard output goes to a file and standard error to the terminal, so only standard error
      // can make the program choose the redrawn form. The inner scope ends the child before the
      // terminal's text is looked at.
      harness::Child run(Command(c.device, c.args), Path("stdout"), terminal.Name());
      terminal.Release();
      EXPECT_EQ(run.Wait(std::chrono::minutes(2)), kDone);
    }
    const std::string shown = terminal.Shown();

    // progress and finished are counted on the screen as it stands at the end, redrawn over all
    // the text that was sent. A line drawn five times in one place adds one to progress but may
    // add five to redrawn.
    size_t progress = 0, finished = 0, redrawn = 0;
    for (const std::string& line : Screen(shown)) {
      progress += line.find('%') != std::string::npos;
      // These lines are also counted in progress. As both counts must equal the number of devices,
      // no line may be left at a lower percentage.
      finished += line.find("100%") != std::string::npos;
    }
    for (const std::string& line : harness::Lines(shown)) redrawn += line.find('%') != std::string::npos;
    EXPECT_EQ(progress, size_t(c.devices)) << shown;
    EXPECT_EQ(finished, size_t(c.devices)) << shown;
    EXPECT_GT(redrawn, size_t(c.devices)) << "drawn once only: " << shown;
    EXPECT_TRUE(Says(shown, "Programing Done")) << shown;
    // One device is addressed as -1, several by their index.
    for (int k = 0; k < c.devices; ++k) ExpectUpdated(image, c.devices > 1 ? k : -1);
  }
}

// Each case runs twice, as text and with --json, and is checked from both ends: what the program
// reports, and what the emulated device logged and holds. The second part shows that nothing was
// sent after the failure.
TEST_F(FlashUpdate, AFailureStopsTheRunAndNothingMoreReachesTheDevice) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", image);
  // Marks cases where the number of blocks held is left open, which turns off the checks of bytes,
  // detail and memory. SIZE_MAX cannot be mistaken for a real count of blocks.
  constexpr size_t kAny = SIZE_MAX;
  const struct {
    const char* name;
    Args device;
    int status;
    const char* message;
    // A "result" when the run got as far as a device, an "error" when there was none it could use.
    // It also decides which fields are checked below.
    const char* event;        // of the last JSON line
    // A frame counts even when the device refuses it or does not answer, so "erase refused" still
    // has one erase. "Unplugged after block 3" has three program frames, all of them held.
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
      // A copy of the known device with the case's options appended, so the serial in the result
      // event is known even when the run fails.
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
        // An ASSERT, since back() on an empty vector is undefined. It ends the whole test, not
        // just this case.
        ASSERT_FALSE(lines.empty());
        const json& last = lines.back();
        const bool result = std::string(c.event) == "result";
        EXPECT_EQ(last.value("event", ""), c.event) << last.dump();
        EXPECT_EQ(last.value("status", -1), c.status);
        // rfind with position 0 can match only at the start, so this tests for a prefix: the
        // message may go on after the expected words.
        EXPECT_EQ(last.value("message", "").rfind(c.message, 0), 0u) << last.dump();
        if (result) {
          ExpectFields(last, {"event", "serial", "port", "status", "message", "bytes", "seconds", "detail"});
          EXPECT_EQ(last.value("serial", -1), kSerial);
          // What the device holds, and the context that standard error gives.
          if (c.held != kAny) {
            // Whole blocks only: three blocks held are reported as 768 bytes, and a refused erase
            // as 0.
            EXPECT_EQ(last.value("bytes", -1), int(c.held * kBlock)) << last.dump();
          }
          const std::string detail = last.value("detail", "");
          // The detail must appear word for word in standard error, so the JSON reader and the
          // person at the terminal are told the same thing.
          EXPECT_NE(o.err.find(detail), std::string::npos) << detail << "\n" << o.err;
          if (c.status == kImageRefused) {
            EXPECT_TRUE(Names(detail, kDevicePlatform) && Names(detail, 0x0A0B)) << detail;
          }
          // Limited to runs that failed while programming with a known count. For "unplugged after
          // block 3" the detail must name the address kImageBase + 768, where the fourth block
          // would have gone, and 768 as the bytes held.
          if (c.programs > 0 && c.held != kAny) {
            EXPECT_TRUE(Names(detail, kImageBase + c.held * kBlock)) << "the failed block's address: " << detail;
            EXPECT_TRUE(Names(detail, c.held * kBlock)) << "the bytes held: " << detail;
          }
        }
        EXPECT_EQ(EventsOf(lines, "result").size(), result ? 1u : 0u) << o.out;
      }
      const std::vector<mirel::reports::LogLine> frames = Frames();
      EXPECT_EQ(Count(frames, kErase), c.erases);
      EXPECT_EQ(Count(frames, kProgram), c.programs);
      // A code of 0 in the table means that not even GET_INFO reached the device. In the other
      // cases the last logged frame must be the one that failed, which shows that no retry or
      // further block followed it.
      if (c.last == 0) {
        EXPECT_TRUE(frames.empty());
      } else if (!frames.empty()) {
        EXPECT_EQ(frames.back().Number("code"), c.last) << "the device heard more";
      }
      if (c.programs > 0) ExpectRunUpTo(frames, image, c.programs);
      if (c.held != kAny) {
        // Compares the device's memory with the first c.held blocks of the image, so stray bytes
        // beyond them would show as well.
        EXPECT_EQ(Dump(), Programmed(image, kImageBase, c.held));
      }
    }
  }
}

// A device that is there but cannot be used: update and info give its
// reason and status, in text and JSON, and list names it with the reason.
struct Unusable {
  const char* option;
  // Words put in front of the program's command line, such as a shell that prepares the
  // surroundings; empty for a direct run.
  Args wrapper;
  int status;
  const char* message;  // the dialog's text
  std::string hint;     // the line after it, or empty
  // Shorter than the message: list goes on past such a device and gives the reason in its line.
  const char* listed;   // "error" of list's device line
};

class FlashUnusable : public FlashTest {
 protected:
  // Runs update and info, each as text and as JSON, then list in both forms. An ASSERT in here
  // returns only from this helper, so a caller that loops goes on to its next case.
  void Expect(const Unusable& c) {
    const std::string path = File("image.dfu", MakeImage(20000));
    for (const char* command : {"update", "info"}) {
      for (const bool asJson : {false, true}) {
        SCOPED_TRACE(std::string(command) + (asJson ? " --json" : ""));
        Args args = {command};
        // Comparing with a std::string compares the text; two const char pointers would compare
        // addresses.
        if (command == std::string("update")) args.push_back(path);
        if (asJson) args.insert(args.begin(), "--json");
        const harness::Outcome o = Flash({c.option}, args, c.wrapper);
        EXPECT_EQ(o.status, c.status) << o.err;
        const std::vector<std::string> err = harness::Lines(o.err);
        // Looks for the message as a whole line, prefix included and nothing after it, unlike the
        // JSON message below, which only has to begin with it.
        const auto said = std::find(err.begin(), err.end(), std::string("mirel-flash: ") + c.message);
        EXPECT_NE(said, err.end()) << o.err;
        if (!c.hint.empty() && said != err.end()) {
          // The hint must come directly after the message. This makes sure there is such a line
          // before said[1] reads it.
          ASSERT_NE(said + 1, err.end()) << o.err;
          EXPECT_NE(said[1].find(c.hint), std::string::npos) << o.err;
        }
        if (asJson) {
          const std::vector<json> lines = JsonLines(o.out);
          ASSERT_FALSE(lines.empty());
          EXPECT_EQ(lines.back().value("status", -1), c.status) << lines.back().dump();
          EXPECT_EQ(lines.back().value("message", "").rfind(c.message, 0), 0u) << lines.back().dump();
        }
        // An unusable device must not have received a single frame, not even GET_INFO.
        EXPECT_TRUE(Frames().empty());
      }
    }
    const harness::Outcome list = Flash({c.option}, {"--json", "list"}, c.wrapper);
    const std::vector<json> devices = EventsOf(JsonLines(list.out), "device");
    ASSERT_EQ(devices.size(), 1u) << list.out << list.err;
    EXPECT_EQ(devices[0].value("index", -1), 0);
    EXPECT_EQ(devices[0].value("error", ""), c.listed) << devices[0].dump();
    // The serial comes from the device's own answer, which could not be had here; the key has to
    // be absent and not filled with a placeholder.
    EXPECT_FALSE(devices[0].contains("serial")) << devices[0].dump();
    const harness::Outcome text = Flash({c.option}, {"list"}, c.wrapper);
    EXPECT_NE(text.out.find(c.listed), std::string::npos) << text.out << text.err;
    EXPECT_TRUE(Frames().empty());
  }
};

// The folders udev reads rules from; mirel-flash looks in the same ones.
const char* const kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                    "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
// Also spelled out in the hint that AccessDeniedGives77AndTheUdevHint expects, so the two must
// stay the same.
constexpr char kRule[] = "70-mirel-update.rules";

// Runs the program as an unprivileged user in a mount namespace of its own
// where every rules folder is empty, but for the rule file at `rule` when
// given: the machine's own folders are neither read nor touched.
Args WithRulesAt(const std::string& rule) {
  // Builds a shell script that mounts an empty tmpfs over each folder that exists, creates the
  // rule file if one is named, and then becomes the program. The file is made after all the
  // mounts: where two of the paths lead to the same folder, a later mount would hide it.
  std::string script = "for d in";
  for (const char* folder : kRuleFolders) script += std::string(" ") + folder;
  script +=
      "; do if [ -d \"$d\" ]; then mount -t tmpfs -o mode=0755 mirel-rules \"$d\" || exit 99; fi; done; "
      "if [ -n \"$1\" ]; then : > \"$1\" || exit 99; fi; shift; exec \"$@\"";
  // The second "sh" is the script's $0 and the rule's path its $1, which may be empty. The shift
  // drops the path, so "$@" is just the command to run. Status 99 marks a failed preparation.
  Args wrapper = {"unshare", "--mount", "--", "sh", "-c", script, "sh", rule};
  // These words come after the script's own arguments and so belong to the command it executes.
  // The mounts are therefore made with the caller's rights, and only then does the program start
  // as the unprivileged user.
  wrapper.insert(wrapper.end(), kUnprivileged.begin(), kUnprivileged.end());
  return wrapper;
}

TEST_F(FlashUnusable, AccessDeniedGives77AndTheUdevHint) {
  // Root is needed for the mounts in the private namespace as well as for changing the user.
  if (geteuid() != 0) GTEST_SKIP() << "only root can run the program as another user";
  // Without the rule: where it belongs, and the group.
  Expect({"--deny-access", WithRulesAt(""), kDenied, "Access to the device was denied",
          "Install the udev rule 70-mirel-update.rules in /etc/udev/rules.d (or udev's /usr/lib/udev/rules.d), add "
          "the user to the group plugdev, and plug the device in again.",
          "access denied"});
  // With it, in any of udev's folders: what is left to do.
  for (const char* folder : {"/etc/udev/rules.d", "/usr/lib/udev/rules.d"}) {
    SCOPED_TRACE(folder);
    // Both the file that the wrapper creates and the path that the hint has to name, so the
    // program must report the folder where it found the rule.
    const std::string rule = std::string(folder) + "/" + kRule;
    Expect({"--deny-access", WithRulesAt(rule), kDenied, "Access to the device was denied",
            ("The udev rule is installed (" + rule + "): plug the device in again").c_str(), "access denied"});
  }
}

TEST_F(FlashUnusable, ABusyDeviceGives75) {
  // No wrapper and no hint: only the message and the status are checked, and "busy" in the output
  // of list.
  Expect({"--interface-busy", {}, kBusy, "The device is in use by another program", "", "busy"});
}

TEST_F(FlashUpdate, DryRunChecksTheFileAgainstTheDeviceAndChangesNothing) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", Scrambled(image));
  // Bytes the device held before: they must still be there.
  const std::vector<uint8_t> old(600, 0x5A);
  const std::string oldPath = File("old.bin", old);
  // Loads the old bytes at kImageBase, the very place where the update would write, so an erase or
  // a programmed block could not go unnoticed in the dump.
  const Args held = {"--load", std::to_string(kImageBase) + ":" + oldPath};
  const struct {
    const char* name;
    Args device;
    Args options;
    int status;
    // Null for the runs that succeed, where no particular message is looked for.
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
    EXPECT_EQ(result.value("bytes", -1), 0) << result.dump();
    // Only a dry run that passes its checks is held to this exact set of fields, "dry_run" among
    // them; a refused one is checked by status, message and bytes.
    if (c.status == kDone) {
      ExpectFields(result, {"event", "serial", "port", "status", "message", "bytes", "seconds", "dry_run"});
      EXPECT_EQ(result.value("dry_run", false), true) << result.dump();
    }

    const std::vector<mirel::reports::LogLine> frames = Frames();
    // A dry run still has to talk to the device, as it could not otherwise learn the platform that
    // the image is compared with.
    EXPECT_FALSE(frames.empty()) << "the device was not asked";
    EXPECT_EQ(Count(frames, kErase), 0u);
    EXPECT_EQ(Count(frames, kProgram), 0u);
    // The dump must be a single range with the 600 old bytes: nothing erased, nothing added.
    EXPECT_EQ(Dump(), (mirel::reports::Ranges{{kImageBase, old}}));
  }
}

TEST_F(FlashInfo, InfoAndListDescribeTheDeviceAndChangeNothing) {
  const struct {
    const char* name;
    Args device;
    // Whether the device has no firmware. Text output must then say "empty" instead of a version,
    // and the JSON field of that name must be true.
    bool empty;
  } cases[] = {
      {"with firmware", kKnownDevice, false},
      // The emulator's old spelling of the device's version text, for a release.
      {"with firmware, --version TEXT", {"--serial", std::to_string(kSerial), "--version", kVersion}, false},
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
        // list keeps to one line per device; info is free to use more.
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
      // The default is the opposite of the expected value, so a missing field fails for either
      // kind of device.
      EXPECT_EQ(device.value("empty", !c.empty), c.empty);
      if (!c.empty) {
        EXPECT_EQ(device.value("version", ""), kVersion);
      }

      const std::vector<mirel::reports::LogLine> frames = Frames();
      // The count of GET_INFO frames can equal the total only if there was no other kind of frame.
      EXPECT_EQ(frames.size(), Count(frames, kGetInfo)) << "more than GET_INFO reached the device";
      EXPECT_TRUE(Dump().empty());
    }
  }
}

// With nothing attached, or only a device that does not answer as the
// bootloader does, the dialog's "Unable to find device" says which, on
// standard error and in the JSON event's detail alike.
TEST_F(FlashInfo, WithNoDeviceOrOneThatDoesNotAnswerListInfoAndUpdateSayWhich) {
  const std::string path = File("image.dfu", MakeImage(2000));
  const std::string none = "no USB device 1781:0b40 is attached";
  const std::string silent = std::string("a USB device 1781:0b40 is attached at port ") + kOnlyPort +
                             ", but it does not answer as a Mirel bootloader";
  const struct {
    const char* option;
    Args command;
    // A reference on purpose: a check below compares its address with that of silent to tell the
    // two situations apart, which a copied string would break.
    const std::string& detail;
  } cases[] = {
      {"--no-device", {"list"}, none},
      {"--no-device", {"info"}, none},
      {"--no-device", {"update", path}, none},
      {"--refuse-open", {"info"}, silent},
      {"--refuse-open", {"update", path}, silent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.command[0]);
    // The complete line, which is then searched for by equality, so extra or missing words fail.
    const std::string said = "mirel-flash: Unable to find device (" + c.detail + ")";
    const harness::Outcome text = Flash({c.option}, c.command);
    EXPECT_EQ(text.status, kNoDevice) << text.err;
    const std::vector<std::string> err = harness::Lines(text.err);
    EXPECT_NE(std::find(err.begin(), err.end(), said), err.end()) << text.err;
    EXPECT_EQ(text.out, "");

    const harness::Outcome o = Flash({c.option}, With({"--json"}, c.command));
    EXPECT_EQ(o.status, kNoDevice) << o.err;
    const std::vector<std::string> jsonErr = harness::Lines(o.err);
    EXPECT_NE(std::find(jsonErr.begin(), jsonErr.end(), said), jsonErr.end()) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    ASSERT_FALSE(lines.empty()) << o.out;
    // update reads the image before it looks for a device, so its image event comes out even when
    // there is none. info and list write the error alone.
    EXPECT_EQ(lines.size(), c.command[0] == "update" ? 2u : 1u) << "the image event, then the error: " << o.out;
    std::set<std::string> fields = {"event", "status", "message", "detail"};
    if (&c.detail == &silent) fields.insert("port");  // the device it is about
    ExpectFields(lines.back(), fields);
    EXPECT_EQ(lines.back().value("event", ""), "error");
    EXPECT_EQ(lines.back().value("status", -1), kNoDevice);
    EXPECT_EQ(lines.back().value("message", ""), "Unable to find device");
    EXPECT_EQ(lines.back().value("detail", ""), c.detail);
    EXPECT_EQ(Count(Frames(), kErase) + Count(Frames(), kProgram), 0u);
  }
  // list names the device that does not answer, and carries on.
  const harness::Outcome list = Flash({"--refuse-open"}, {"list"});
  EXPECT_EQ(list.status, kDone) << list.err;
  EXPECT_NE(list.out.find("no reply"), std::string::npos) << list.out;
}

// Off a terminal each line is what the device holds when a block takes it
// past another tenth, written when that happens: one line for a block that
// passes two tenths, and not all of them at the end of a small image.
TEST_F(FlashUpdate, TenPercentLinesCountTheBytesTheDeviceHoldsAsItHoldsThem) {
  // The percentages are rounded down: 256 of 1000 is 25.6 and shows as 25, 512 shows as 51 and 768
  // as 76. The first block passes both 10 % and 20 % but may give only one line.
  const std::vector<uint8_t> image = MakeImage(1000);  // 256, 512, 768 and 1000 bytes held
  const std::string path = File("image.dfu", image);
  // Standard error goes to a file, so that it can be read while the program is still running.
  const std::string err = Path("stderr");
  // Each block's reply takes this long: the lines must come apart in time.
  harness::Child run(Command({"--latency", "400"}, {"update", path}), Path("stdout"), err);
  ASSERT_TRUE(run.Started());
  // Bounds the polling below, so a program that prints no progress fails the test instead of
  // hanging it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::vector<Held> first;
  // A negative result from Wait means that the program is still running, so each call serves as a
  // pause of up to 10 ms too. The loop ends with the first progress line, the end of the program
  // or the deadline.
  while (first.empty() && std::chrono::steady_clock::now() < end && run.Wait(std::chrono::milliseconds(10)) < 0)
    first = ProgressLines(harness::Slurp(err));
  // The first line is out while the device still takes the other blocks.
  ASSERT_FALSE(first.empty()) << harness::Slurp(err);
  // Blocks are 400 ms apart and the file is read about every 10 ms, so a second line at this point
  // would mean that lines had been held back and written together.
  EXPECT_EQ(first.size(), 1u) << harness::Slurp(err);
  EXPECT_FALSE(Says(harness::Slurp(err), "Programing Done")) << harness::Slurp(err);
  EXPECT_EQ(run.Wait(std::chrono::minutes(1)), kDone);
  // Read again after the program has ended, so the later lines are included.
  const std::string said = harness::Slurp(err);
  EXPECT_EQ(ProgressLines(said), (std::vector<Held>{{25, 256}, {51, 512}, {76, 768}, {100, 1000}})) << said;
  ExpectUpdated(image);
}

// A version text that would reorder or hide the rest of a line is shown
// with its format characters made visible, as control characters are.
TEST_F(FlashInfo, FormatCharactersInAVersionTextArePrintedAsQuestionMarks) {
  const std::string version = "Mirel \u202E3.0.1\u2066 \u200Bbeta";
  for (const char* command : {"list", "info"}) {
    SCOPED_TRACE(command);
    const harness::Outcome o = Flash({"--firmware-version", version}, {command});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_NE(o.out.find("Mirel ?3.0.1? ?beta"), std::string::npos) << o.out;
    for (const char* hidden : {"\u202E", "\u2066", "\u200B"}) EXPECT_EQ(o.out.find(hidden), std::string::npos);
  }
}

// Every line on standard error carries the prefix; the device link's own
// diagnostics come only with --verbose.
TEST_F(FlashUnusableLink, TheDeviceLinksDiagnosticsComeWithVerboseOnlyAndPrefixed) {
  const std::string path = File("image.dfu", MakeImage(2000));
  // With the interface busy, list still succeeds because it only names the device, while info and
  // update need it and fail with kBusy.
  const struct {
    Args args;
    int status;
  } cases[] = {
      {{"list"}, kDone},
      {{"info"}, kBusy},
      {{"update", path}, kBusy},
      {{"--json", "update", path}, kBusy},
  };
  for (const auto& c : cases) {
    for (const char* verbose : {"", "-v", "--verbose"}) {
      SCOPED_TRACE(Joined(c.args) + " " + verbose);
      Args args = c.args;
      if (*verbose) args.insert(args.begin(), verbose);
      const harness::Outcome o = Flash({"--interface-busy"}, args);
      EXPECT_EQ(o.status, c.status) << o.err;
      // Tests the start of the line only, and applies to the verbose runs as well, so the link's
      // diagnostics must carry the prefix like the program's own messages.
      for (const std::string& line : harness::Lines(o.err)) EXPECT_EQ(line.rfind("mirel-flash: ", 0), 0u) << line;
      const bool diagnosed = Says(o.err, "unable to open interface (fffffffa)");
      // Compares two booleans, so it fails both when the diagnostic is missing with the option and
      // when it appears without it.
      EXPECT_EQ(diagnosed, *verbose != '\0') << o.err;
      // Looks at c.args and not args, where the verbose option may have been inserted in front.
      if (c.args[0] == "--json") {
        JsonLines(o.out);  // nothing but JSON on standard output
      }
      EXPECT_TRUE(Frames().empty());
    }
  }
}

// Standard output that cannot be written stops no run: the device gets the
// whole image, a message says what was lost, and success becomes 74. The
// commands that only tell fail with 74 too.
TEST_F(FlashUpdate, OutputThatCannotBeWrittenIsSaidAndFailsTheRunButStopsNoDevice) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", image);
  // Each write to /dev/full fails with "no space left on device". The last "sh" becomes $0, the
  // program's words follow as "$@", and exec makes the program's status the one the test receives.
  const Args toFull = {"sh", "-c", "exec \"$@\" >/dev/full", "sh"};
  const struct {
    Args args;
    // Whether the command changes the device. If so the image must arrive whole; otherwise the
    // device must be left alone.
    bool updates;
  } cases[] = {
      {{"--json", "update", path}, true}, {{"--json", "list"}, false}, {{"info"}, false},
      {{"inspect", path}, false},         {{"help"}, false},           {{"--version"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    const harness::Outcome o = Flash({}, c.args, toFull);
    EXPECT_EQ(o.status, kDeviceFailed) << o.err;
    EXPECT_TRUE(Says(o.err, "cannot write to standard output")) << o.err;
    if (c.updates) {
      // Both messages are required: the update itself worked, and yet its report was lost, which
      // is what turns the status into a failure.
      EXPECT_TRUE(Says(o.err, "Programing Done")) << o.err;
      EXPECT_TRUE(Says(o.err, "JSON lines lost")) << o.err;
      ExpectUpdated(image);
    } else {
      ExpectUntouched();
    }
  }
}

// A reader that has gone away ends the commands that only tell as other
// programs end then: by SIGPIPE, without a word. update goes on and says so.
TEST_F(FlashUpdate, AReaderThatHasGoneEndsListInfoInspectAndHelpQuietly) {
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("image.dfu", image);
  const struct {
    Args args;
    // kSignalBase plus the signal's number is how the harness reports a program ended by a signal,
    // as opposed to one that exited by itself.
    int status;
  } cases[] = {
      {{"list"}, harness::kSignalBase + SIGPIPE}, {{"--json", "list"}, harness::kSignalBase + SIGPIPE},
      {{"info"}, harness::kSignalBase + SIGPIPE}, {{"inspect", path}, harness::kSignalBase + SIGPIPE},
      {{"help"}, harness::kSignalBase + SIGPIPE}, {{"--json", "update", path}, kDeviceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Joined(c.args));
    int ends[2];
    // Close-on-exec keeps the pipe's ends out of programs that are not meant to have them. It
    // matters for the reading end: while any process holds it open, writing raises no SIGPIPE.
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);  // gone before the program writes
    harness::Start how;
    // Names the writing end as the descriptor that the started program keeps, since the shell's
    // redirection below refers to it by number.
    how.keepFd = ends[1];
    // Makes the pipe the program's standard output. This is done in the shell, which then replaces
    // itself with the program.
    const Args toPipe = {"sh", "-c", "exec \"$@\" >&" + std::to_string(ends[1]), "sh"};
    const harness::Outcome o = harness::RunProgram(Command({}, c.args, toPipe), std::chrono::minutes(2), how);
    close(ends[1]);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == kDeviceFailed) {
      EXPECT_TRUE(Says(o.err, "cannot write to standard output")) << o.err;
      ExpectUpdated(image);
    } else {
      // Nothing about the reader; inspect names the trust folder it read
      // before it writes a line.
      std::string said = o.err;
      // Applies to inspect alone, and only if its output begins with that line; exactly one line
      // is removed. Without a newline, find gives npos, npos + 1 wraps to 0 and nothing is erased,
      // so the check below still sees the text.
      if (c.args[0] == "inspect" && said.rfind("mirel-flash: trust folder ", 0) == 0)
        said.erase(0, said.find('\n') + 1);
      EXPECT_EQ(said, "") << o.err;
      ExpectUntouched();
    }
  }
}

}  // namespace
}  // namespace flashtest
