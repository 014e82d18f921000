// mirel-flash run as a process under mirel-emulator: a folder for the
// test's files, the command lines, and readers for what the program wrote
// and what the emulated devices saw and hold.
#pragma once

#include "device/DeviceReport.h"
#include "process_harness.h"
#include "test_images.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace flashtest {

using nlohmann::json;
using Args = std::vector<std::string>;

// Exit statuses (sysexits).
constexpr int kDone = 0;
constexpr int kUsage = 64;
constexpr int kImageRefused = 65;
constexpr int kNoInput = 66;
constexpr int kNoDevice = 69;
constexpr int kDeviceFailed = 74;
constexpr int kBusy = 75;
constexpr int kDenied = 77;
constexpr int kInterrupted = 130;

// What the emulated device is unless a test says otherwise.
constexpr uint16_t kEmulatorSerial = 0x1234;
constexpr uint32_t kBlock = 256;
// Where the emulator plugs a single device in (device K of N: port N - K).
constexpr char kOnlyPort[] = "1-1";

// Three devices with serials 100, 101 and 102, in list order: device K at
// port 1-(3-K).
constexpr int kDevices = 3;
constexpr uint16_t kFirstSerial = 100;
const Args kThree = {"--devices", std::to_string(kDevices), "--serial", std::to_string(kFirstSerial)};

// `options` followed by `more`.
inline Args With(Args options, const Args& more) {
  options.insert(options.end(), more.begin(), more.end());
  return options;
}

// Frame codes as the log shows them.
constexpr uint64_t kGetInfo = 2;
constexpr uint64_t kErase = 4;
constexpr uint64_t kProgram = 5;

// The fields of every production record line (a dry run's adds dry_run).
const std::set<std::string> kRecordFields = {"time",   "host",   "port",    "serial", "version_before", "image",
                                             "sha256", "status", "message", "bytes",  "seconds"};

// Runs the program as a user without privileges, inside the emulator.
const Args kUnprivileged = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};

class FlashTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::string Path(const std::string& name) const { return m_folder + "/" + name; }
  // Writes bytes into the test's folder (readable by every user); the path.
  std::string File(const std::string& name, const std::vector<uint8_t>& bytes);

  // mirel-emulator --log --dump --trace EMULATOR -- [WRAPPER] mirel-flash ARGS
  Args Command(const Args& emulator, const Args& args, const Args& wrapper = {}) const;
  harness::Outcome Flash(const Args& emulator, const Args& args, const Args& wrapper = {});

  // What the device saw and holds; with several devices, device `k`'s.
  std::vector<mirel::reports::LogLine> Log(int k = -1) const;
  std::vector<mirel::reports::LogLine> Frames(int k = -1) const { return mirel::reports::Frames(Log(k)); }
  mirel::reports::Ranges Dump(int k = -1) const;
  // Device k got the whole image in one run and holds it.
  void ExpectUpdated(const std::vector<uint8_t>& image, int k = -1, uint32_t base = kImageBase) const;
  // Device k got no erase and no block.
  void ExpectUntouched(int k = -1) const;

  // Waits until `ready` holds; false when the child ended first or a
  // minute passed.
  bool WaitUntil(harness::Child& child, const std::function<bool()>& ready) const;
  // The emulator's trace so far: each line "K what", as device K received
  // it, or "K plugged PORT" and "K unplugged PORT".
  std::vector<std::string> TraceLines() const;

  std::string m_folder, m_log, m_dump, m_trace;
};

// The ways mirel-flash watches the bus, as a test's parameter: libusb's
// hotplug events, and the looks at intervals that Windows has (forced here
// through the environment the program inherits).
struct WatchWay {
  const char* name;
  const char* variable;  // MIREL_USB_WATCH's value, or null to leave it unset
};
const WatchWay kWatchWays[] = {{"Hotplug", nullptr}, {"Looks", "look"}};

class FlashWatchTest : public FlashTest, public testing::WithParamInterface<WatchWay> {
 protected:
  void SetUp() override;
  void TearDown() override;
};
std::string WatchWayName(const testing::TestParamInfo<WatchWay>& info);

// This machine's name, as records and pool rows give it.
std::string HostName();

// The JSON objects on stdout. Every line must be one; any other line fails
// the test.
std::vector<json> JsonLines(const std::string& out);
// The names of the events, in order.
std::vector<std::string> EventNames(const std::vector<json>& lines);
// The events of one kind, in order.
std::vector<json> EventsOf(const std::vector<json>& lines, const std::string& name);
// The object's field names are exactly these.
void ExpectFields(const json& object, const std::set<std::string>& names);
// One device's progress events of one run, and its result: each event
// says more than the one before (never the same "done" twice), the last
// says what the result says the device holds, and there are no more than
// the sampling allows over the run's "seconds" (about ten a second, and
// the one at the end).
void ExpectProgressPaced(const std::vector<json>& progress, const json& result);

// A line of stderr reads "mirel-flash: " and holds `text`.
bool Says(const std::string& err, const std::string& text);
// A line of stderr is exactly "mirel-flash: MESSAGE (DETAIL)", or without
// the parentheses when the detail is empty.
bool SaysWithDetail(const std::string& err, const std::string& message, const std::string& detail);
// The text names the number, in decimal or 0x hex (any case and width).
bool Names(const std::string& text, uint64_t value);

// The image's blocks as the device holds them after a run: the last one
// padded with 0xFF to a whole block.
mirel::reports::Ranges Programmed(const std::vector<uint8_t>& image, uint32_t base = kImageBase,
                                  size_t blocks = SIZE_MAX);
// How many frames have this code.
size_t Count(const std::vector<mirel::reports::LogLine>& frames, uint64_t code);
// The frames of a run of `image` stopped after `blocks` answered blocks:
// only GET_INFO before one erase of the image's range, then each block in
// order, its frame padded with 0xFF, and nothing after.
void ExpectRunUpTo(const std::vector<mirel::reports::LogLine>& frames, const std::vector<uint8_t>& image, size_t blocks,
                   uint32_t base = kImageBase);

// The screen that a terminal shows after `text`: carriage return, line
// feed, and the ANSI moves and erases a progress display uses (cursor up
// and down, to column, erase in line and below); other sequences are
// dropped.
std::vector<std::string> Screen(const std::string& text);

// A terminal for the program under test: raw, so that what the program
// writes arrives byte for byte, and drained while it runs, so that a full
// terminal cannot stall it.
class RawTerminal {
 public:
  RawTerminal();  // a test failure when no terminal could be made (Name() empty)
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // The program's side, to start it with.
  const std::string& Name() const { return m_name; }
  // Once the program has it open: the test lets go of its side.
  void Release();
  // What the program wrote, once every user of the terminal has gone.
  std::string Shown();

 private:
  int m_terminal = -1;
  int m_side = -1;
  std::string m_name;
  std::string m_shown;
  std::thread m_reader;
};

}  // namespace flashtest
