#include "run/Selection.h"

#include "run/AccessHint.h"
#include "output/ExitStatus.h"
#include "output/Text.h"
#include "kpUsbWatch.h"

#include <algorithm>
#include <chrono>

namespace flash {

const char kTextInterrupted[] = "interrupted";

namespace {

using Clock = std::chrono::steady_clock;

// update --all with a wait: boards on one hub enumerate one after another,
// so the run starts only once none has come for this long.
constexpr std::chrono::milliseconds kSettleTime{1000};

constexpr char kTextSeveral[] = "More than one device is attached; choose one with --serial or --port, or use --all";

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

// Why there is no device at all: nothing with our USB id is attached (or
// appeared).
std::string NoUsbDeviceText() {
  return "no USB device " + UsbIdText();
}
std::string NothingAttachedText() {
  return NoUsbDeviceText() + " is attached";
}

Choice Absent(const std::string& context) {
  Choice choice = Failed(kExitNoDevice, kpTextNoDevice, context);
  choice.absent = true;
  return choice;
}

Choice Interrupted() {
  return Failed(kExitInterrupted, kTextInterrupted, "");
}

// The device at `where` would not open.
Choice OpenFailure(const kpUsbDevice& device, const kpUsbDevice::Location& where) {
  const kpUsbDevice::Failure failure = device.LastFailure();
  std::string context;
  // A device with our USB id that does not take the bootloader's requests.
  if (failure == kpUsbDevice::Failure::NoReply)
    context = "a USB device " + UsbIdText() + " is attached at port " + where.port +
              ", but it does not answer as a Mirel bootloader";
  if (failure == kpUsbDevice::Failure::NoConfiguration) context = "the device could not be configured";
  if (failure == kpUsbDevice::Failure::NoDevice) context = "the device at port " + where.port + " has gone";
  Choice choice = Failed(StatusFor(failure), OpenFailureText(failure), context);
  choice.port = where.port;
  return choice;
}

Choice Chosen(std::unique_ptr<kpUsbUpdateDevice> device) {
  Choice choice;
  choice.status = kExitOk;
  choice.record = RecordOf(device->Where(), *device);
  choice.device = std::move(device);
  return choice;
}

// The devices, one line each, for a message that asks to pick one.
std::string Lines(const std::vector<DeviceRecord>& records) {
  std::string lines;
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
  const std::vector<kpUsbDevice::Location> listed = ListNow();
  if (listed.empty()) return Absent(NothingAttachedText());
  for (const kpUsbDevice::Location& where : listed) {
    if (stop.Requested()) return Interrupted();
    auto device = std::make_unique<kpUsbUpdateDevice>();
    Watch(*device);
    if (!device->Open(kMirelVendorId, kMirelProductId, where)) {
      if (!anyFailed) firstFailure = OpenFailure(*device, where);
      anyFailed = true;
      continue;
    }
    if (device->GetSerial() != serial) continue;
    matches.push_back(RecordOf(device->Where(), *device));
    if (!match) match = std::move(device);
  }
  if (matches.size() > 1)
    return Failed(kExitUsage, "More than one device has serial " + SerialText(serial) + "; use --all" + Lines(matches),
                  "");
  if (match) return Chosen(std::move(match));
  // The device wanted may be one that would not open.
  if (anyFailed) {
    const std::string notAmong = "serial " + SerialText(serial) + " is not among the devices that opened";
    firstFailure.context = firstFailure.context.empty() ? notAmong : firstFailure.context + "; " + notAmong;
    return firstFailure;
  }
  return Absent("no device with serial " + SerialText(serial));
}

// Opens the device at `where`, and only that one.
Choice OpenAt(const kpUsbDevice::Location& where) {
  auto device = std::make_unique<kpUsbUpdateDevice>();
  Watch(*device);
  if (!device->Open(kMirelVendorId, kMirelProductId, where)) return OpenFailure(*device, where);
  return Chosen(std::move(device));
}

// One look by port.
Choice TryByPort(const std::string& port) {
  const std::vector<kpUsbDevice::Location> listed = ListNow();
  for (const kpUsbDevice::Location& where : listed)
    if (where.port == port) return OpenAt(where);
  Choice choice = Absent(listed.empty() ? NothingAttachedText() : "no device at port " + port);
  choice.port = port;
  return choice;
}

// One look for the only device.
Choice TryOnly(const StopSignals& stop) {
  const std::vector<kpUsbDevice::Location> listed = ListNow();
  if (listed.empty()) return Absent(NothingAttachedText());
  if (listed.size() > 1) {
    std::vector<DeviceRecord> records;
    for (const kpUsbDevice::Location& where : listed) {
      if (stop.Requested()) return Interrupted();
      records.push_back(Probe(where));
    }
    return Failed(kExitUsage, kTextSeveral + Lines(records), "");
  }
  return OpenAt(listed.front());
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

Wanted WantedBy(const Options& options) {
  Wanted wanted{options.serial, std::nullopt, options.waitSeconds};
  if (!options.ports.empty()) wanted.port = options.ports.front();
  return wanted;
}

Choice ChooseDevice(const Wanted& wanted, const StopSignals& stop) {
  const Clock::time_point deadline = DeadlineAfter(wanted.waitSeconds);
  for (;;) {
    if (stop.Requested()) return Interrupted();
    Choice choice = wanted.serial ? TryBySerial(*wanted.serial, stop)
                    : wanted.port ? TryByPort(*wanted.port)
                                  : TryOnly(stop);
    // A stop during the look wins over what it found: nothing more is sent.
    if (stop.Requested()) return Interrupted();
    if (choice.status == kExitOk || !WorthWaiting(choice.status)) return choice;
    if (!wanted.waitSeconds || Clock::now() >= deadline) {
      if (wanted.waitSeconds && choice.absent) {
        const std::string which = wanted.serial ? "no device with serial " + SerialText(*wanted.serial)
                                  : wanted.port ? "no device at port " + *wanted.port
                                                : NoUsbDeviceText();
        choice.context = which + " appeared " + WaitedText(*wanted.waitSeconds);
      }
      return choice;
    }
    if (stop.SleepFor(kpUsbWatch::kLookInterval)) return Interrupted();
  }
}

namespace {

bool SamePlace(const kpUsbDevice::Location& a, const kpUsbDevice::Location& b) {
  return a.bus == b.bus && a.address == b.address && a.port == b.port;
}

// The listed devices at the ports wanted (all of them without ports).
std::vector<kpUsbDevice::Location> AtPorts(const std::vector<kpUsbDevice::Location>& listed,
                                           const std::vector<std::string>& ports) {
  if (ports.empty()) return listed;
  std::vector<kpUsbDevice::Location> wanted;
  for (const kpUsbDevice::Location& where : listed)
    if (std::find(ports.begin(), ports.end(), where.port) != ports.end()) wanted.push_back(where);
  return wanted;
}

// What is still missing for a run to start, or "" when nothing is.
std::string Missing(const std::vector<kpUsbDevice::Location>& devices, const Gathering& gathering) {
  for (const std::string& port : gathering.ports)
    if (std::none_of(devices.begin(), devices.end(), [&](const auto& where) { return where.port == port; }))
      return "no device at port " + port;
  if (gathering.count && devices.size() < *gathering.count)
    return std::to_string(devices.size()) + " of the " + std::to_string(*gathering.count) +
           " devices that --count asks for " + (devices.size() == 1 ? "is" : "are") + " attached";
  if (devices.empty()) return "no device";
  return "";
}

Attached Outcome(int status, const std::string& text, const std::string& context) {
  Attached attached;
  attached.status = status;
  attached.text = text;
  attached.context = context;
  return attached;
}

}  // namespace

Attached AttachedDevices(const Gathering& gathering, const StopSignals& stop) {
  const Clock::time_point deadline = DeadlineAfter(gathering.waitSeconds);
  // Settling: the places seen so far, and when the last new one came.
  const bool settle = gathering.settle && gathering.waitSeconds && !gathering.count && gathering.ports.empty();
  std::vector<kpUsbDevice::Location> seen;
  Clock::time_point lastNew = Clock::now();
  for (;;) {
    if (stop.Requested()) return Outcome(kExitInterrupted, kTextInterrupted, "");
    Attached attached;
    attached.devices = AtPorts(ListNow(), gathering.ports);
    if (gathering.count && attached.devices.size() > *gathering.count)
      return Outcome(kExitUsage,
                     std::to_string(attached.devices.size()) + " devices are attached, --count asks for " +
                         std::to_string(*gathering.count) + "; no device was touched",
                     "");
    const std::string missing = Missing(attached.devices, gathering);
    if (missing.empty() && !settle) return attached;
    if (missing.empty()) {
      for (const kpUsbDevice::Location& where : attached.devices)
        if (std::none_of(seen.begin(), seen.end(), [&](const auto& old) { return SamePlace(old, where); })) {
          seen.push_back(where);
          lastNew = Clock::now();
        }
      if (Clock::now() - lastNew >= kSettleTime) return attached;
    } else if (!gathering.waitSeconds || Clock::now() >= deadline) {
      const bool none = attached.devices.empty() && gathering.ports.empty() && !gathering.count;
      std::string context = none ? NothingAttachedText() : missing;
      if (gathering.waitSeconds) context = missing + " " + WaitedText(*gathering.waitSeconds);
      if (none && gathering.waitSeconds)
        context = NoUsbDeviceText() + " appeared " + WaitedText(*gathering.waitSeconds);
      return Outcome(kExitNoDevice, kpTextNoDevice, context);
    }
    if (stop.SleepFor(kpUsbWatch::kLookInterval)) return Outcome(kExitInterrupted, kTextInterrupted, "");
  }
}

}  // namespace flash
