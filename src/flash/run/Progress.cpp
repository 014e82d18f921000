/*
 * Samples the counters of running jobs and turns them into JSON events, plain lines or a block
 * redrawn in place, then writes each job's result. Run loops: it samples, then sleeps until the
 * interval is over, a tenth is passed or Finish is called. It returns only after Finish, and after
 * one more full sample. m_lock guards just the two flags that wake it; what was already written is
 * kept in m_seen and m_drawn, which the sampling alone uses.
 */
#include "run/Progress.h"

#include "run/Devices.h"
#include "output/ExitStatus.h"
#include "output/Text.h"

#include "platform/Console.h"

#include <chrono>
#include <cmath>

namespace flash {

namespace {

// About ten progress events a second per device.
constexpr std::chrono::milliseconds kSampleInterval{100};
constexpr int kPercent = 100;
constexpr double kBytesPerKiB = 1024.0;
constexpr long kSecondsPerMinute = 60;
constexpr char kCursorUp[] = "\x1b[%zuA";
constexpr char kClearLine[] = "\r\x1b[K";
constexpr size_t kFallbackWidth = 79;  // columns when the terminal does not say
constexpr double kMillisecondsPerSecond = 1000.0;

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string MinutesAndSeconds(double seconds) {
  // Adding a half rounds to the nearest second before the split, so 59.6 gives 1:00 and not 0:60.
  const long whole = static_cast<long>(seconds + 0.5);
  return Format("%ld:%02ld", whole / kSecondsPerMinute, whole % kSecondsPerMinute);
}

int PercentOf(uint32_t done, uint32_t total) {
  // An empty total counts as complete, which also avoids dividing by zero. The product needs 64
  // bits, as 32 would overflow from about 43 million bytes. The division cuts off, so 999 of 1000
  // is 99 and 100 appears only at the end.
  return total == 0 ? kPercent : static_cast<int>(uint64_t{done} * kPercent / total);
}

}  // namespace

Json ProgressEvent(const DeviceJob& job) {
  Json event = JobEvent(job, "progress");
  event["done"] = 0;  // its place, before "total"
  event["total"] = job.total;
  return event;
}

Json ResultEvent(const DeviceJob& job) {
  Json result = JobEvent(job, "result");
  result["status"] = job.status;
  result["message"] = FirstLine(job.text);
  result["bytes"] = job.done.load(std::memory_order_relaxed);
  // Rounds to whole milliseconds: 1.23456 becomes 1235, then 1.235.
  result["seconds"] = std::round(job.seconds * kMillisecondsPerSecond) / kMillisecondsPerSecond;
  if (job.status != kExitOk) result["detail"] = Detail(job.text, job.context);
  if (job.dryRun) result["dry_run"] = true;
  if (job.serialBefore) result["serial_before"] = *job.serialBefore;
  if (job.wouldGet) result["would_get"] = *job.wouldGet;
  return result;
}

ProgressReporter::ProgressReporter(Output& output, const std::vector<DeviceJob*>& jobs, ReportStyle style)
    : m_output(output), m_jobs(jobs), m_seen(jobs.size()), m_style(style), m_width(kFallbackWidth) {
  const unsigned columns = style.terminal ? platform::ErrorConsoleColumns() : 0;
  // With 0 or 1 columns reported the fallback stays, so the width never becomes 0 or wraps below
  // it.
  if (columns > 1) m_width = columns - 1u;
  // Only the lines off a terminal are written as each tenth passes; JSON
  // events and the redrawn lines keep to the sampling rate.
  if (style.json || style.quiet || style.terminal) return;
  // The callback keeps `this`, so the reporter must outlive the last call a job makes to it.
  for (DeviceJob* job : m_jobs)
    job->onTenth = [this] {
      {
        // Set under the lock, so the change cannot fall between Run's test of the flag and its
        // going to sleep, where the wake would be lost.
        std::lock_guard<std::mutex> hold(m_lock);
        m_poked = true;
      }
      m_wake.notify_all();
    };
}

void ProgressReporter::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  for (;;) {
    // Read before the sample. If Finish comes while sampling, `last` is still false, the wait ends
    // at once and another pass picks up whatever changed meanwhile.
    const bool last = m_finishing;
    // Writing may be slow; without the lock held, onTenth and Finish need not wait for it.
    hold.unlock();
    Sample(last);
    hold.lock();
    if (last) return;
    m_wake.wait_for(hold, kSampleInterval, [this] { return m_finishing || m_poked; });
    // Cleared before the next sample, so a tenth passed during that sample sets it again and cuts
    // the following wait short.
    m_poked = false;
  }
}

void ProgressReporter::Finish() {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_finishing = true;
  }
  m_wake.notify_all();
}

std::string ProgressReporter::Label(const DeviceJob& job) const {
  if (m_style.several) return DeviceLabel(job.index, job.port, job.serial ? &*job.serial : nullptr);
  return job.serial ? "serial " + std::to_string(*job.serial) : "device " + std::to_string(job.index);
}

void ProgressReporter::Sample(bool last) {
  // On a terminal the results wait below the redrawn lines until the end.
  const bool drawing = m_style.terminal && !m_style.quiet && !m_style.json;
  if (drawing) Redraw();
  for (size_t i = 0; i < m_jobs.size(); ++i) {
    const DeviceJob& job = *m_jobs[i];
    if (m_seen[i].resultWritten) continue;
    // Read before the counters and the result fields. A job that ends just after this load is
    // treated as running and gets its result on a later pass.
    const bool finished = job.phase.load(std::memory_order_acquire) == DeviceJob::Finished;
    ReportProgress(job, m_seen[i], finished);
    if (finished && (!drawing || last)) {
      ReportResult(job);
      m_seen[i].resultWritten = true;
    }
  }
}

void ProgressReporter::ReportProgress(const DeviceJob& job, Seen& seen, bool finished) {
  if (m_style.quiet) return;
  if (m_style.json) {
    const uint32_t done = job.done.load(std::memory_order_relaxed);
    // Zero is not news at first, since the last count said starts at 0. A programming run that
    // ends with nothing written still gets one event.
    if (seen.said.Due(done, finished && job.programming)) {
      Json event = ProgressEvent(job);
      event["done"] = done;
      m_output.Event(event);
      seen.said.Said(done);
    }
    return;
  }
  if (m_style.terminal) return;  // drawn by Redraw
  // A line for each block that took the device past another tenth, with
  // what it held then, however many passed since the last look.
  const int passed = job.tenthsPassed.load(std::memory_order_acquire);
  while (seen.decile < passed) {
    // Tenths with the same count share one line: if entries 1 to 3 all hold 350 of 1000 bytes, the
    // inner loop moves decile from 0 to 3 and a single line says 35%.
    const uint32_t held = job.passedAt[seen.decile + 1].load(std::memory_order_relaxed);
    while (seen.decile < passed && job.passedAt[seen.decile + 1].load(std::memory_order_relaxed) == held) ++seen.decile;
    m_output.Message(
        Format("%s: %d%% (%u of %u bytes)", Label(job).c_str(), PercentOf(held, job.total), held, job.total));
  }
}

void ProgressReporter::ReportResult(const DeviceJob& job) {
  const std::string prefix = m_style.several ? Label(job) + ": " : "";
  m_output.Message(prefix + WithContext(job.text, job.context));
  if (m_style.json) m_output.Event(ResultEvent(job));
}

std::string ProgressReporter::StatusLine(const DeviceJob& job) const {
  const int phase = job.phase.load(std::memory_order_acquire);
  if (phase == DeviceJob::Waiting) return Label(job) + "  erasing";
  const uint32_t done = job.done.load(std::memory_order_relaxed);
  std::string line = Format("%s  %3d%%  %u/%u bytes", Label(job).c_str(), PercentOf(done, job.total), done, job.total);
  if (phase == DeviceJob::Finished) {
    // The outcome is the run thread's until it has finished.
    if (job.dryRun) return Label(job) + "  dry run";
    const char* outcome = job.status == kExitOk ? "done" : job.status == kExitInterrupted ? "interrupted" : "failed";
    // A job that did not program shows only its label and outcome, as a percentage would mean
    // nothing.
    return (job.programming ? line : Label(job)) + "  " + outcome;
  }
  const double seconds = SecondsSince(job.started);
  const double rate = seconds > 0 ? done / seconds : 0;
  line += Format("  %.1f KiB/s", rate / kBytesPerKiB);
  // The estimate uses the average rate since the start: 1000 of 3000 bytes in 2 s is 500 a second,
  // so 2000 left gives 0:04. At rate 0 there is no estimate and no division.
  line += "  " + (rate > 0 ? MinutesAndSeconds((job.total - done) / rate) : std::string("-:--")) + " left";
  return line;
}

void ProgressReporter::Redraw() {
  std::string screen;
  // The first drawing has nothing above it to overwrite. Later ones go up one row per job, so each
  // job must take exactly one row and nothing else may be printed between two drawings.
  if (m_drawn) screen += Format(kCursorUp, m_jobs.size());
  // A line longer than the terminal would wrap and spoil the cursor moves.
  for (const DeviceJob* job : m_jobs) screen += kClearLine + StatusLine(*job).substr(0, m_width) + "\n";
  m_drawn = true;
  m_output.Draw(screen);
}

}  // namespace flash
