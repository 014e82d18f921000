// update: the file first, then the device (or every device), then one run
// per device in a thread of its own while the reporter prints.
#include "Commands.h"

#include "Devices.h"
#include "AccessHint.h"
#include "ExitStatus.h"
#include "ImageLoad.h"
#include "Progress.h"
#include "Selection.h"
#include "UpdateRun.h"

#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace flash {

namespace {

struct Target {
  std::unique_ptr<DeviceJob> job;
  std::unique_ptr<kpUsbUpdateDevice> device;  // null once the job has finished early
};

Target NewTarget(int index, const kpImagePlan& plan) {
  Target target;
  target.job = std::make_unique<DeviceJob>();
  target.job->index = index;
  target.job->total = plan.length;
  return target;
}

// Every listed device, each opened at its own index. One that will not open
// finishes at once with its own status; the others are unaffected.
std::vector<Target> OpenEvery(const std::vector<kpUsbDevice::Location>& listed, const kpImagePlan& plan) {
  std::vector<Target> targets;
  for (const kpUsbDevice::Location& where : listed) {
    Target target = NewTarget(where.index, plan);
    auto device = std::make_unique<kpUsbUpdateDevice>();
    Watch(*device);
    const bool opened = device->Open(kMirelVendorId, kMirelProductId, kpUsbDevice::DeviceAt(where.index));
    const kpUsbDevice::Location at = device->Where();
    if (!opened) {
      const kpUsbDevice::Failure failure = device->LastFailure();
      const bool told = failure == kpUsbDevice::Failure::AccessDenied || failure == kpUsbDevice::Failure::Busy;
      target.job->Finish(StatusFor(failure), OpenFailureText(failure), told ? "" : ReasonText(failure));
    } else if (at.bus != where.bus || at.address != where.address) {
      device->Close();
      target.job->Finish(kExitNoDevice, kpTextNoDevice, "another device is at its place in the list now");
    } else {
      target.job->serial = device->GetSerial();
      target.device = std::move(device);
    }
    targets.push_back(std::move(target));
  }
  // Events name a device by its serial; where two share one, by index too.
  for (Target& target : targets)
    for (const Target& other : targets)
      if (&other != &target && target.job->serial && other.job->serial == target.job->serial)
        target.job->indexInEvents = true;
  return targets;
}

// Interrupted wins; else the first device in list order that failed.
int OverallStatus(const std::vector<Target>& targets) {
  int first = kExitOk;
  for (const Target& target : targets) {
    if (target.job->status == kExitInterrupted) return kExitInterrupted;
    if (first == kExitOk) first = target.job->status;
  }
  return first;
}

int RunTargets(std::vector<Target>& targets, const RunInput& input, ReportStyle style, Output& output,
               const StopSignals& stop) {
  std::vector<DeviceJob*> jobs;
  for (Target& target : targets) jobs.push_back(target.job.get());
  ProgressReporter reporter(output, jobs, style);
  std::thread reporterThread;
  try {
    reporterThread = std::thread([&reporter] { reporter.Run(); });
  } catch (const std::system_error&) {
    // No thread for it: it reports everything once the runs are over.
  }
  std::vector<std::thread> runs;
  std::vector<Target*> inMainThread;
  for (Target& target : targets) {
    if (!target.device) continue;
    try {
      runs.emplace_back(
          [&target, &input, &stop, &output] { RunDevice(*target.job, *target.device, input, stop, output); });
    } catch (const std::system_error&) {
      inMainThread.push_back(&target);
    }
  }
  for (Target* target : inMainThread) RunDevice(*target->job, *target->device, input, stop, output);
  for (std::thread& run : runs) run.join();
  reporter.Finish();
  if (reporterThread.joinable())
    reporterThread.join();
  else
    reporter.Run();
  return OverallStatus(targets);
}

}  // namespace

int RunUpdate(const Options& options, Output& output, const StopSignals& stop) {
  const LoadedImage image = LoadImage(options.file);
  if (image.status != kExitOk) return output.Fail(image.status, image.text, image.context);
  if (output.Json()) output.Event(ImageEvent(options.file, image.plan));

  std::vector<Target> targets;
  if (options.all) {
    const Attached attached = AttachedDevices(options.waitSeconds, stop);
    if (attached.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (attached.status != kExitOk) return output.Fail(attached.status, kpTextNoDevice, attached.context);
    targets = OpenEvery(attached.devices, image.plan);
  } else {
    Choice choice = ChooseDevice(Wanted{options.serial, options.waitSeconds}, stop);
    if (choice.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (choice.status != kExitOk) return output.Fail(choice.status, choice.text, choice.context);
    Target target = NewTarget(choice.record.where.index, image.plan);
    target.job->serial = choice.record.serial;
    target.device = std::move(choice.device);
    targets.push_back(std::move(target));
  }

  ReportStyle style;
  style.json = output.Json();
  style.quiet = options.quiet;
  style.terminal = isatty(STDERR_FILENO) == 1;
  style.several = options.all;
  const RunInput input{image.plan, image.bytes.get(), options.dryRun};
  return RunTargets(targets, input, style, output, stop);
}

}  // namespace flash
