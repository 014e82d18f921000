// One device's update run, in its own thread: platform check, erase, the
// blocks in order. The run only counts; the progress reporter reads the
// counters and prints.
#pragma once

#include "output/Output.h"
#include "platform/StopSignals.h"
#include "kpUpdateRules.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace flash {

using platform::StopSignals;

// A device's run as the reporter sees it. The run thread writes the plain
// fields before it moves `phase` on (release); the reporter reads them
// after it has seen the phase (acquire).
struct DeviceJob {
  enum Phase { Waiting, Programming, Finished };
  static constexpr int kTenths = 10;  // the steps of the progress lines off a terminal

  int index = 0;                             // in list order
  std::string port;                          // where the device is plugged in ("1-4.2")
  kpUsbDevice::Location place{};             // where it was found, to connect again
  bool indexInEvents = false;                // another device has the same serial: events give the index too
  std::optional<uint16_t> serial;            // known once the device is open
  std::optional<std::string> versionBefore;  // the version text it had; none when empty or not open
  uint32_t total = 0;                        // bytes of the image
  std::atomic<uint32_t> done{0};             // bytes the device holds
  std::atomic<int> phase{Waiting};
  const std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point started;  // of the first block

  // The tenths of the image the device has come to hold: passedAt[k] is what
  // it held when it first held k tenths, written before `tenthsPassed` moves
  // on (release). `onTenth` (set before the run starts) is called then, so
  // the reporter writes the line when it happens, not at its next look.
  std::atomic<int> tenthsPassed{0};
  std::atomic<uint32_t> passedAt[kTenths + 1] = {};
  std::function<void()> onTenth;
  // The device now holds `held` bytes of the image.
  void Held(uint32_t held);

  // The outcome, once Finished.
  int status = 0;
  std::string text;     // the dialog's text (the JSON message)
  std::string context;  // what the message on standard error adds
  bool dryRun = false;
  bool programming = false;  // the erase succeeded and blocks went out
  double seconds = 0;        // from the job's start to its outcome

  // With a pool of serial numbers: the serial the board had when opened,
  // and, in a dry run, the number it would get (`serial` is the one it holds).
  std::optional<uint16_t> serialBefore;
  std::optional<uint16_t> wouldGet;
  std::optional<uint16_t> reserved;  // the number reserved for it, until marked
  std::optional<uint16_t> given;     // the number it now holds: read only once Finished
  // A step follows the run (the board's number): Finish keeps the outcome
  // back from the reporter until Publish.
  bool publishLater = false;

  void Finish(int outcomeStatus, const std::string& outcomeText, const std::string& outcomeContext = "");
  void Publish();
};

// The serial the board holds: the number it was given once its outcome is
// out, else the one it was opened with.
std::optional<uint16_t> SerialNow(const DeviceJob& job);

// The start of a JSON event about the job's device: its index when asked
// for or when the serial is not known, its serial, and its port.
Json JobEvent(const DeviceJob& job, const char* event);

// What every device of one update gets.
struct RunInput {
  const kpImagePlan& plan;
  const unsigned char* image;
  bool dryRun;
  const std::string& sha256;  // of the file, for the result's context: which file went on the device
};

// Opens the device found at `place` for the job's run, exactly that one.
// Open: the job knows the device's serial and version, and the device is
// handed back. Not open (refused, busy, gone): the job is finished with
// why, and null is handed back.
std::unique_ptr<kpUsbUpdateDevice> OpenForRun(DeviceJob& job, const kpUsbDevice::Location& place);

// Runs the update on `device`, open, and closes it; nothing more is sent
// after a failure. Stops between two blocks when a stop is requested.
void RunDevice(DeviceJob& job, kpUsbUpdateDevice& device, const RunInput& input, const StopSignals& stop,
               Output& output);

// The production record's line for a finished job (--log).
struct RecordInput {
  std::string host;
  std::string image;  // the file's path, absolute
  std::string sha256;
};
Json RecordLine(const DeviceJob& job, const RecordInput& input);

// The context of an interrupted run.
std::string HoldsText(uint32_t done, uint32_t total);

}  // namespace flash
