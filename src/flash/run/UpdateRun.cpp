/*
 * Takes one board from opening to a published outcome. OpenForRun fills the job from the opened
 * device or finishes it with the reason; RunDevice then checks the platform, erases and programs
 * block by block, and closes the device before each Finish. Other threads read the job meanwhile,
 * so plain fields are written first and `phase` is stored last with release; a reader that
 * acquires the phase also sees the fields. With publishLater set, Finish keeps the phase back and
 * Publish must follow.
 */
#include "run/UpdateRun.h"

#include "run/AccessHint.h"
#include "run/Devices.h"
#include "output/ExitStatus.h"
#include "run/ProductionRecord.h"
#include "run/ImageLoad.h"
#include "run/Selection.h"
#include "output/Text.h"

#include <algorithm>
#include <cmath>

namespace flash {

namespace {

// Seconds in a record, to the hundredth.
constexpr double kRecordSecondsScale = 100.0;

std::string WouldText(const kpImagePlan& plan) {
  return Format("Dry run: would erase %u bytes from %s to %s and program %u blocks", plan.length,
                Hex(plan.baseAddress, kHex32).c_str(), Hex(LastImageByte(plan), kHex32).c_str(), plan.Blocks());
}

}  // namespace

// A block that crosses more than one tenth fills an entry for each. With total 1000, a first call
// with held 250 gives 250 * 10 / 1000 = 2, so passedAt[1] and passedAt[2] both become 250. The
// product is taken in 64 bits because held * 10 can exceed 32. A total of 0 counts as all ten
// tenths.
void DeviceJob::Held(uint32_t held) {
  done.store(held, std::memory_order_relaxed);
  const int tenths = total == 0 ? kTenths : static_cast<int>(uint64_t{held} * kTenths / total);
  const int before = tenthsPassed.load(std::memory_order_relaxed);
  if (tenths <= before) return;
  for (int k = before + 1; k <= tenths; ++k) passedAt[k].store(held, std::memory_order_relaxed);
  tenthsPassed.store(tenths, std::memory_order_release);
  if (onTenth) onTenth();
}

void DeviceJob::Finish(int outcomeStatus, const std::string& outcomeText, const std::string& outcomeContext) {
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  status = outcomeStatus;
  text = outcomeText;
  context = outcomeContext;
  if (!publishLater) phase.store(Finished, std::memory_order_release);
}

void DeviceJob::Publish() {
  // Taken again so that the seconds include the step that ran after Finish.
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  publishLater = false;
  phase.store(Finished, std::memory_order_release);
}

std::optional<uint16_t> SerialNow(const DeviceJob& job) {
  // `given` is a plain field that the run may still be writing, so the phase is tested first.
  if (job.phase.load(std::memory_order_acquire) == DeviceJob::Finished && job.given) return job.given;
  return job.serial;
}

Json JobEvent(const DeviceJob& job, const char* event) {
  Json head{{"event", event}};
  const std::optional<uint16_t> serial = SerialNow(job);
  if (job.indexInEvents || !serial) head["index"] = job.index;
  if (serial) head["serial"] = *serial;
  head["port"] = job.port;
  return head;
}

std::string HoldsText(uint32_t done, uint32_t total) {
  return "the device holds " + std::to_string(done) + " of " + std::to_string(total) + " bytes";
}

std::unique_ptr<kpUsbUpdateDevice> OpenForRun(DeviceJob& job, const kpUsbDevice::Location& place) {
  job.index = place.index;
  job.port = place.port;
  job.place = place;
  auto device = std::make_unique<kpUsbUpdateDevice>();
  Watch(*device);
  if (!device->Open(kMirelVendorId, kMirelProductId, place)) {
    const kpUsbDevice::Failure failure = device->LastFailure();
    const bool told = failure == kpUsbDevice::Failure::AccessDenied || failure == kpUsbDevice::Failure::Busy ||
                      failure == kpUsbDevice::Failure::NoDriver;
    job.Finish(StatusFor(failure), OpenFailureText(failure), told ? "" : ReasonText(failure));
    return nullptr;
  }
  const DeviceRecord record = RecordOf(place, *device);
  job.serial = record.serial;
  if (!record.empty) job.versionBefore = record.version;
  return device;
}

Json RecordLine(const DeviceJob& job, const RecordInput& input) {
  Json line{{"time", UtcNow()}, {"host", input.host}, {"port", job.port}};
  // Reads `given` without testing the phase, so the job must be finished before its record is
  // made.
  const std::optional<uint16_t> serial = job.given ? job.given : job.serial;
  line["serial"] = serial ? Json(*serial) : Json(nullptr);
  if (job.serialBefore) line["serial_before"] = *job.serialBefore;
  if (job.wouldGet) line["would_get"] = *job.wouldGet;
  line["version_before"] = job.versionBefore ? Json(*job.versionBefore) : Json(nullptr);
  line["image"] = input.image;
  line["sha256"] = input.sha256;
  line["status"] = job.status;
  line["message"] = FirstLine(job.text);
  line["bytes"] = job.done.load(std::memory_order_relaxed);
  // 12.3456 s becomes round(1234.56) / 100 = 12.35.
  line["seconds"] = std::round(job.seconds * kRecordSecondsScale) / kRecordSecondsScale;
  if (job.dryRun) line["dry_run"] = true;
  return line;
}

void RunDevice(DeviceJob& job, kpUsbUpdateDevice& device, const RunInput& input, const StopSignals& stop,
               Output& output) {
  const kpImagePlan& plan = input.plan;
  const uint16_t platform = device.GetPlatform();
  // Comes before the dry-run branch, so a dry run also refuses an image for another platform.
  if (kpCheckPlatform(plan, platform) != kpVerdict::Ok) {
    device.Close();
    job.Finish(kExitImageRefused, kpVerdictText(kpVerdict::OtherPlatform),
               "image " + Hex(plan.platform, kHex16) + ", device " + Hex(platform, kHex16));
    return;
  }
  if (input.dryRun) {
    device.Close();
    job.dryRun = true;
    job.Finish(kExitOk, WouldText(plan));
    return;
  }
  // The last point at which a stop leaves the board as it was; later stops report the bytes held
  // instead.
  if (stop.Requested()) {
    device.Close();
    job.Finish(kExitInterrupted, kTextInterrupted, "the device is unchanged");
    return;
  }
  if (output.Json()) {
    Json erase = JobEvent(job, "erase");
    erase["address"] = plan.baseAddress;
    erase["length"] = plan.length;
    output.Event(erase);
  }
  if (kpEraseFor(device, plan) < 0) {
    device.Close();
    job.Finish(kExitDeviceFailed, kpTextEraseFailed,
               std::to_string(plan.length) + " bytes from " + Hex(plan.baseAddress, kHex32));
    return;
  }
  // Plain fields, so they are set before the release store of the phase.
  job.started = std::chrono::steady_clock::now();
  job.programming = true;
  job.phase.store(DeviceJob::Programming, std::memory_order_release);
  for (uint32_t offset = 0; offset < plan.length; offset = kpNextBlock(offset)) {
    if (stop.Requested()) {
      device.Close();
      job.Finish(kExitInterrupted, kTextInterrupted, HoldsText(offset, plan.length));
      return;
    }
    // On failure only the blocks before `offset` count as held. The address is summed in 64 bits
    // so that it cannot wrap in the message.
    if (kpProgramBlockAt(device, plan, input.image, offset) < 0) {
      device.Close();
      job.Finish(
          kExitDeviceFailed, kpTextProgramError,
          "block at " + Hex(plan.baseAddress + uint64_t{offset}, kHex32) + "; " + HoldsText(offset, plan.length));
      return;
    }
    // A short last block would carry the count past the image, so it is capped at plan.length.
    job.Held(std::min(kpNextBlock(offset), plan.length));
  }
  device.Close();
  job.Finish(
      kExitOk, kpTextDone,
      std::to_string(plan.length) + " bytes from " + Hex(plan.baseAddress, kHex32) + ", SHA-256 " + input.sha256);
}

}  // namespace flash
