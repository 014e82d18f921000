// update: the file first, then the device (or every device), then one run
// per device in a thread of its own while the reporter prints.
#include "Commands.h"

#include "Devices.h"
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

Target NewTarget(const kpUsbDevice::Location& where, const kpImagePlan& plan) {
  Target target;
  target.job = std::make_unique<DeviceJob>();
  target.job->index = where.index;
  target.job->port = where.port;
  target.job->total = plan.length;
  return target;
}

// Every listed device, each opened at its own place. One that will not open
// (or has gone) finishes at once with its own status; the others are
// unaffected. A stop request ends the opening at once: false, and the
// devices opened so far are closed, having been sent nothing more.
bool OpenEvery(const std::vector<kpUsbDevice::Location>& listed, const kpImagePlan& plan, const StopSignals& stop,
               std::vector<Target>* opened) {
  std::vector<Target>& targets = *opened;
  for (const kpUsbDevice::Location& where : listed) {
    if (stop.Requested()) break;
    Target target = NewTarget(where, plan);
    auto device = std::make_unique<kpUsbUpdateDevice>();
    if (!device->Open(kMirelVendorId, kMirelProductId, where)) {
      const kpUsbDevice::Failure failure = device->LastFailure();
      const bool told = failure == kpUsbDevice::Failure::AccessDenied || failure == kpUsbDevice::Failure::Busy;
      target.job->Finish(StatusFor(failure), kpOpenFailureText(failure), told ? "" : ReasonText(failure));
    } else {
      target.job->serial = device->GetSerial();
      target.device = std::move(device);
    }
    targets.push_back(std::move(target));
  }
  if (stop.Requested()) {
    targets.clear();  // closes them
    return false;
  }
  // Events name a device by its serial; where two share one, by index too.
  for (Target& target : targets)
    for (const Target& other : targets)
      if (&other != &target && target.job->serial && other.job->serial == target.job->serial)
        target.job->indexInEvents = true;
  return true;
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
    Gathering gathering{options.waitSeconds, options.count, options.ports, true};
    const Attached attached = AttachedDevices(gathering, stop);
    if (attached.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (attached.status != kExitOk) return output.Fail(attached.status, attached.text, attached.context);
    if (!OpenEvery(attached.devices, image.plan, stop, &targets))
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
  } else {
    Choice choice = ChooseDevice(WantedBy(options), stop);
    if (choice.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (choice.status != kExitOk) return output.Fail(choice.status, choice.text, choice.context, choice.port);
    Target target = NewTarget(choice.record.where, image.plan);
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
