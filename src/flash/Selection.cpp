/*
 * Turns a request for one device, or for all of them, into an open device or a list of places,
 * with a status and texts when there is none. ChooseDevice works in rounds: each takes a fresh USB
 * list and makes one attempt, by serial or for the only device, and the result decides between
 * returning, looking again at once and sleeping first. Failures travel as Choice values built by
 * the small helpers. AttachedDevices loops in the same way but opens nothing. Both test for a stop
 * before each look and again through the result of the sleep.
 */
#include "Selection.h"

#include "AccessHint.h"
#include "ExitStatus.h"
#include "Text.h"

#include <chrono>

namespace flash {

// A const at namespace scope would be local to this file; the extern declaration in Selection.h,
// included above, is what lets the commands link to it.
const char kTextInterrupted[] = "interrupted";

namespace {

using Clock = std::chrono::steady_clock;

// A device that appears is noticed within half a second.
constexpr std::chrono::milliseconds kPollInterval{250};
// Looks again at once when the list changed between listing and opening.
constexpr int kListChangesTolerated = 3;

constexpr char kTextSeveral[] = "More than one device is attached; choose one with --serial, or use --all";

std::vector<kpUsbDevice::Location> ListNow() {
  return kpUsbDevice::List(kMirelVendorId, kMirelProductId);
}

Choice Failed(int status, const std::string& text, const std::string& context) {
  Choice choice;
  choice.status = status;
  choice.text = text;
  choice.context = context;
  return choice;
}

Choice Absent(const std::string& context) {
  Choice choice = Failed(kExitNoDevice, kpTextNoDevice, context);
  choice.absent = true;
  return choice;
}

// Call it right after a failed Open, as it reads the device's last failure. Other failures than
// these two leave the context empty, which TryBySerial tests for.
Choice OpenFailure(const kpUsbDevice& device) {
  const kpUsbDevice::Failure failure = device.LastFailure();
  std::string context;
  if (failure == kpUsbDevice::Failure::NoReply) context = "the device did not answer";
  if (failure == kpUsbDevice::Failure::NoConfiguration) context = "the device could not be configured";
  return Failed(StatusFor(failure), OpenFailureText(failure), context);
}

Choice Chosen(std::unique_ptr<kpUsbUpdateDevice> device) {
  Choice choice;
  choice.status = kExitOk;
  // The record has to be taken before the move, which leaves `device` null.
  choice.record = RecordOf(device->Where(), *device);
  choice.device = std::move(device);
  return choice;
}

// The devices, one line each, for a message that asks to pick one.
std::string Lines(const std::vector<DeviceRecord>& records) {
  std::string lines;
  // The newline comes first in each entry, so the result can be appended straight to a sentence.
  for (const DeviceRecord& record : records) lines += "\n  " + ListLine(record);
  return lines;
}

std::string SerialText(uint16_t serial) {
  return std::to_string(serial);
}

// One look by serial. Every device is asked, so that a serial that two
// devices share is refused instead of taking whichever comes first.
Choice TryBySerial(uint16_t serial, const StopSignals& stop) {
  std::unique_ptr<kpUsbUpdateDevice> match;
  std::vector<DeviceRecord> matches;
  Choice firstFailure;
  bool anyFailed = false;
  for (const kpUsbDevice::Location& where : ListNow()) {
    if (stop.Requested()) return Failed(kExitInterrupted, kTextInterrupted, "");
    auto device = std::make_unique<kpUsbUpdateDevice>();
    Watch(*device);
    if (!device->Open(kMirelVendorId, kMirelProductId, kpUsbDevice::DeviceAt(where.index))) {
      if (!anyFailed) firstFailure = OpenFailure(*device);
      anyFailed = true;
      continue;
    }
    if (device->GetSerial() != serial) continue;
    matches.push_back(RecordOf(device->Where(), *device));
    // Only the first match is kept open. For a second one the record is enough, as it leads to a
    // refusal.
    if (!match) match = std::move(device);
  }
  if (matches.size() > 1)
    return Failed(kExitUsage, "More than one device has serial " + SerialText(serial) + "; use --all" + Lines(matches),
                  "");
  if (match) return Chosen(std::move(match));
  // The device wanted may be one that would not open.
  if (anyFailed) {
    const std::string notAmong = "serial " + SerialText(serial) + " is not among the devices that opened";
    // With serial 7 and a first device that gave NoReply, this reads "the device did not answer;
    // serial 7 is not among the devices that opened". The status stays that of the first failure,
    // so a denied or busy device is still waited for.
    firstFailure.context = firstFailure.context.empty() ? notAmong : firstFailure.context + "; " + notAmong;
    return firstFailure;
  }
  return Absent("no device with serial " + SerialText(serial));
}

// The index alone proves nothing: a device replugged between listing and opening can have the same
// index and another address.
bool SamePlace(const kpUsbDevice::Location& a, const kpUsbDevice::Location& b) {
  return a.index == b.index && a.bus == b.bus && a.address == b.address;
}

// One look for the only device. `*changed` is set when the device opened
// at its index was not the one listed there.
Choice TryOnly(bool* changed) {
  const std::vector<kpUsbDevice::Location> listed = ListNow();
  if (listed.empty()) return Absent("");
  if (listed.size() > 1) {
    std::vector<DeviceRecord> records;
    for (const kpUsbDevice::Location& where : listed) records.push_back(Probe(where));
    return Failed(kExitUsage, kTextSeveral + Lines(records), "");
  }
  auto device = std::make_unique<kpUsbUpdateDevice>();
  Watch(*device);
  if (!device->Open(kMirelVendorId, kMirelProductId, kpUsbDevice::DeviceAt(listed.front().index)))
    return OpenFailure(*device);
  if (!SamePlace(device->Where(), listed.front())) {
    *changed = true;
    // This status makes ChooseDevice look again. `absent` stays false, as a device was there, so
    // this context survives when the wait runs out.
    return Failed(kExitNoDevice, kpTextNoDevice, "the list of devices changed while it was read");
  }
  return Chosen(std::move(device));
}

// What may come right with time: no device yet, or one not yet usable
// (a udev rule may still be applying its permissions).
bool WorthWaiting(int status) {
  return status == kExitNoDevice || status == kExitDenied || status == kExitBusy;
}

Clock::time_point DeadlineAfter(std::optional<uint32_t> waitSeconds) {
  return Clock::now() + std::chrono::seconds(waitSeconds.value_or(0));
}

std::string WaitedText(uint32_t seconds) {
  return "within " + std::to_string(seconds) + " s";
}

}  // namespace

Choice ChooseDevice(const Wanted& wanted, const StopSignals& stop) {
  const Clock::time_point deadline = DeadlineAfter(wanted.waitSeconds);
  int changes = 0;
  for (;;) {
    if (stop.Requested()) return Failed(kExitInterrupted, kTextInterrupted, "");
    bool changed = false;
    Choice choice = wanted.serial ? TryBySerial(*wanted.serial, stop) : TryOnly(&changed);
    if (choice.status == kExitOk || !WorthWaiting(choice.status)) return choice;
    // Changes 1 to 3 look again without a sleep, even when no wait was asked for; the fourth goes
    // on to the deadline test. TryBySerial never sets `changed`.
    if (changed && ++changes <= kListChangesTolerated) continue;
    // Tested after the look, so a wait of 0 s still looks once.
    if (!wanted.waitSeconds || Clock::now() >= deadline) {
      if (wanted.waitSeconds && choice.absent) {
        const std::string which = wanted.serial ? "no device with serial " + SerialText(*wanted.serial) : "no device";
        choice.context = which + " appeared " + WaitedText(*wanted.waitSeconds);
      }
      return choice;
    }
    if (stop.SleepFor(kPollInterval)) return Failed(kExitInterrupted, kTextInterrupted, "");
  }
}

Attached AttachedDevices(std::optional<uint32_t> waitSeconds, const StopSignals& stop) {
  const Clock::time_point deadline = DeadlineAfter(waitSeconds);
  Attached attached;
  for (;;) {
    if (stop.Requested()) {
      attached.status = kExitInterrupted;
      return attached;
    }
    attached.devices = ListNow();
    if (!attached.devices.empty()) {
      attached.status = kExitOk;
      return attached;
    }
    // Without a wait the first empty list ends it, and the context stays empty.
    if (!waitSeconds || Clock::now() >= deadline) {
      attached.status = kExitNoDevice;
      if (waitSeconds) attached.context = "no device appeared " + WaitedText(*waitSeconds);
      return attached;
    }
    if (stop.SleepFor(kPollInterval)) {
      attached.status = kExitInterrupted;
      return attached;
    }
  }
}

}  // namespace flash
