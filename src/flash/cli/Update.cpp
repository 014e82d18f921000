// update: the file first, then the device (or every device), then one run
// per device in a thread of its own while the reporter prints.
#include "cli/Commands.h"

#include "run/Devices.h"
#include "output/ExitStatus.h"
#include "run/ImageLoad.h"
#include "run/Numbering.h"
#include "run/ProductionRecord.h"
#include "run/Progress.h"
#include "run/Selection.h"
#include "output/Text.h"
#include "run/UpdateRun.h"
#include "platform/Console.h"

#include <atomic>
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

// Where each device's record goes (--log), and whether one was lost.
class Recorder {
 public:
  Recorder(ProductionRecord& record, RecordInput input, Output& output)
      : m_record(record), m_input(std::move(input)), m_output(output) {}
  void Write(const DeviceJob& job) {
    if (m_record.Append(RecordLine(job, m_input))) return;
    m_output.Message(WithContext(kTextRecordLost, m_record.Error()));
    m_lost.store(true);
  }
  bool Lost() const { return m_lost.load(); }

 private:
  ProductionRecord& m_record;
  const RecordInput m_input;
  Output& m_output;
  std::atomic<bool> m_lost{false};
};

int RunTargets(std::vector<Target>& targets, const RunInput& input, ReportStyle style, Output& output,
               const StopSignals& stop, Recorder& recorder, Numbering* numbering) {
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
  const auto run = [&input, &stop, &output, &recorder, numbering](Target& target) {
    RunBoard(*target.job, *target.device, input, stop, output, numbering);
    recorder.Write(*target.job);
  };
  std::vector<std::thread> runs;
  std::vector<Target*> inMainThread;
  for (Target& target : targets) {
    if (!target.device) {
      recorder.Write(*target.job);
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
  if (status == kExitOk && recorder.Lost()) return kExitRecordLost;
  return status;
}

}  // namespace

int RunUpdate(const Options& options, Output& output, const StopSignals& stop) {
  const LoadedImage image = LoadImage(options.file, options.checks, output);
  if (image.status != kExitOk) return output.Fail(image.status, image.text, image.context);
  if (output.Json()) output.Event(ImageEvent(options.file, image));
  ProductionRecord record;
  if (!options.logFile.empty() && !record.Open(options.logFile))
    return output.Fail(kExitCantCreate, kTextRecordNotOpened, record.Error());
  const NumberingStart numbering = StartNumbering(options.pool, options.unassigned, image.sha256, output);
  if (numbering.status != kExitOk) return numbering.status;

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
    if (!choice.record.empty) target.job->versionBefore = choice.record.version;
    target.device = std::move(choice.device);
    targets.push_back(std::move(target));
  }

  ReportStyle style;
  style.json = output.Json();
  style.quiet = options.quiet;
  style.terminal = platform::ErrorConsoleRedraws();
  style.several = options.all;
  const RunInput input{image.plan, image.bytes.get(), options.dryRun, image.sha256};
  Recorder recorder(record, RecordInput{HostName(), AbsolutePath(options.file), image.sha256}, output);
  return RunTargets(targets, input, style, output, stop, recorder, numbering.numbering.get());
}

}  // namespace flash
