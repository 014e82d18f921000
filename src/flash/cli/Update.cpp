// update: the file first, then the device (or every device), then one run
// per device in a thread of its own while the reporter prints.
#include "cli/Commands.h"
#include "output/ExitStatus.h"
#include "output/Text.h"
#include "run/Devices.h"
#include "run/Production.h"
#include "run/Progress.h"
#include "run/Selection.h"
#include "run/UpdateRun.h"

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
  target.job->place = where;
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
    target.device = OpenForRun(*target.job, where);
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

int RunTargets(std::vector<Target>& targets, Production& production, ReportStyle style, Output& output,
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
  // Each device's record as soon as its outcome is known.
  const auto run = [&production, &stop](Target& target) {
    production.RunBoard(*target.job, *target.device, stop);
    production.Record(*target.job);
  };
  std::vector<std::thread> runs;
  std::vector<Target*> inMainThread;
  for (Target& target : targets) {
    if (!target.device) {
      production.Record(*target.job);
      continue;
    }
    try {
      runs.emplace_back([&target, &run] { run(target); });
    } catch (const std::system_error&) {
      inMainThread.push_back(&target);
    }
  }
  for (Target* target : inMainThread) run(*target);
  for (std::thread& thread : runs) thread.join();
  reporter.Finish();
  if (reporterThread.joinable())
    reporterThread.join();
  else
    reporter.Run();
  const int status = OverallStatus(targets);
  if (status == kExitOk && production.RecordLost()) return kExitRecordLost;
  return status;
}

}  // namespace

int RunUpdate(const Options& options, Output& output, const StopSignals& stop) {
  Production production(options, output);
  if (const int status = production.Start(true); status != kExitOk) return status;
  const kpImagePlan& plan = production.Image().plan;

  std::vector<Target> targets;
  if (options.all) {
    Gathering gathering{options.waitSeconds, options.count, options.ports, true};
    const Attached attached = AttachedDevices(gathering, stop);
    if (attached.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (attached.status != kExitOk) return output.Fail(attached.status, attached.text, attached.context);
    if (!OpenEvery(attached.devices, plan, stop, &targets))
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
  } else {
    Choice choice = ChooseDevice(WantedBy(options), stop);
    if (choice.status == kExitInterrupted)
      return output.Fail(kExitInterrupted, kTextInterrupted, "no device was touched");
    if (choice.status != kExitOk) return output.Fail(choice.status, choice.text, choice.context, choice.port);
    Target target = NewTarget(choice.record.where, plan);
    target.job->serial = choice.record.serial;
    if (!choice.record.empty) target.job->versionBefore = choice.record.version;
    target.device = std::move(choice.device);
    targets.push_back(std::move(target));
  }

  return RunTargets(targets, production, production.Style(options.all), output, stop);
}

}  // namespace flash
