/*
 * Shows a station's runs as a redrawn screen, as plain lines or as JSON events. Three kinds of
 * caller meet here: the runs report through Attached and Finished, the station's loop calls Start,
 * Detached and Summary, and the sampler thread polls the jobs' counters. m_lock serialises them,
 * for the port lines and for the order of output alike. A line holds a bare pointer to its job, so
 * Detached must come before the job is destroyed. Summary stops the sampler first, so no progress
 * event can follow the summary.
 */
#include "station/StationView.h"

#include "output/ExitStatus.h"
#include "output/Text.h"

#include "platform/Console.h"

#include <cmath>
#include <system_error>

namespace flash {

namespace {

constexpr std::chrono::milliseconds kSampleInterval{100};  // about ten progress events a second
constexpr long kSecondsPerMinute = 60;
constexpr long kSecondsPerHour = 60 * 60;
constexpr int kPercent = 100;
constexpr char kCursorUp[] = "\x1b[%zuA";
constexpr char kClearLine[] = "\r\x1b[K";
constexpr size_t kFallbackWidth = 79;
constexpr double kSecondsScale = 100.0;  // the summary's seconds, to the hundredth

// Rounds down, so 100 appears only when the whole image is held or the image is empty. The product
// needs 64 bits: 32 would overflow above 42,949,672 bytes.
int PercentOf(uint32_t done, uint32_t total) {
  return total == 0 ? kPercent : static_cast<int>(uint64_t{done} * kPercent / total);
}

}  // namespace

std::string PortLabel(const DeviceJob& job) {
  const std::optional<std::string> serial = SerialText(job);
  return serial ? job.port + " (serial " + *serial + ")" : job.port;
}

std::string ElapsedText(double seconds) {
  // Drops the fraction and takes a negative time as 0; 3723.9 becomes 3723, shown as 1:02:03.
  const long whole = seconds > 0 ? static_cast<long>(seconds) : 0;
  if (whole >= kSecondsPerHour)
    return Format("%ld:%02ld:%02ld", whole / kSecondsPerHour, whole % kSecondsPerHour / kSecondsPerMinute,
                  whole % kSecondsPerMinute);
  return Format("%ld:%02ld", whole / kSecondsPerMinute, whole % kSecondsPerMinute);
}

StationView::StationView(Output& output, ReportStyle style, const std::vector<std::string>& ports, bool dryRun)
    : m_output(output),
      m_style(style),
      m_dryRun(dryRun),
      m_width(kFallbackWidth),
      m_start(std::chrono::steady_clock::now()) {
  const unsigned columns = style.terminal ? platform::ErrorConsoleColumns() : 0;
  // One column stays free: 80 columns give a width of 79. With 0 or 1 column reported the fallback
  // stays.
  if (columns > 1) m_width = columns - 1u;
  for (const std::string& port : ports) m_ports[port];
}

StationView::~StationView() {
  {
    // The lock is given up before the join, because the sampler needs it to see m_ending and
    // leave.
    std::lock_guard<std::mutex> hold(m_lock);
    m_ending = true;
  }
  m_wake.notify_all();
  if (m_sampler.joinable()) m_sampler.join();
}

void StationView::Start(const Json& image) {
  if (m_style.json) {
    Json station = image;
    station["event"] = "station";
    m_output.Event(station);
  }
  try {
    m_sampler = std::thread([this] { Sample(); });
  } catch (const std::system_error&) {
    // No thread for it: no progress in between, the rest as it happens.
  }
}

void StationView::Sample() {
  // Held while lines are read and events written, and released only inside wait_for, so a job
  // cannot be detached in mid-use.
  std::unique_lock<std::mutex> hold(m_lock);
  while (!m_ending) {
    if (m_style.json && !m_style.quiet) {
      for (auto& [port, line] : m_ports) {
        // A finished job is skipped, so no progress event follows its result.
        if (line.job == nullptr || line.finished) continue;
        const uint32_t done = line.job->done.load(std::memory_order_relaxed);
        if (!line.said.Due(done, false)) continue;
        Json event = ProgressEvent(*line.job);
        // The value that passed Due is the one sent and remembered; the run may have moved the
        // counter since.
        event["done"] = done;
        m_output.Event(event);
        line.said.Said(done);
      }
    }
    if (Drawing()) Redraw();
    m_wake.wait_for(hold, kSampleInterval, [this] { return m_ending; });
  }
}

void StationView::Attached(const DeviceJob& job) {
  std::lock_guard<std::mutex> hold(m_lock);
  PortLine& line = m_ports[job.port];
  // Starts afresh, so what was said about the last board at this port is not carried over to this
  // one.
  line = PortLine{};
  line.job = &job;
  if (m_style.json) {
    Json attach{{"event", "attach"}, {"port", job.port}};
    if (job.serial) attach["serial"] = *job.serial;
    m_output.Event(attach);
  }
  if (!m_style.terminal) m_output.Message(PortLabel(job) + ": attached");
  if (Drawing()) Redraw();
}

void StationView::Finished(const DeviceJob& job) {
  std::lock_guard<std::mutex> hold(m_lock);
  PortLine& line = m_ports[job.port];
  line.job = &job;
  line.finished = true;
  if (job.status == kExitOk)
    ++m_programmed;
  else
    ++m_failed;
  if (m_style.json) {
    const uint32_t done = job.done.load(std::memory_order_relaxed);
    if (!m_style.quiet && line.said.Due(done, job.programming)) {
      Json event = ProgressEvent(job);
      event["done"] = done;
      m_output.Event(event);
    }
    m_output.Event(ResultEvent(job));
  }
  if (!m_style.terminal) m_output.Message(PortLabel(job) + ": " + WithContext(job.text, job.context));
  if (Drawing()) Redraw();
}

void StationView::Detached(const std::string& port) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Drops the pointer but keeps the entry: the port goes back to waiting and keeps its row.
  m_ports[port] = PortLine{};
  if (m_style.json) m_output.Event(Json{{"event", "detach"}, {"port", port}});
  if (Drawing()) Redraw();
}

void StationView::Summary(unsigned programmed, unsigned failed, double seconds) {
  {
    std::lock_guard<std::mutex> hold(m_lock);
    m_ending = true;
  }
  m_wake.notify_all();
  if (m_sampler.joinable()) m_sampler.join();
  std::lock_guard<std::mutex> hold(m_lock);
  m_programmed = programmed;
  m_failed = failed;
  if (Drawing()) Redraw();
  if (m_style.json) {
    // As a dry run's results do, the summary counts the boards that would
    // have been programmed and says that none was.
    Json summary{{"event", "summary"},
                 {"programmed", programmed},
                 {"failed", failed},
                 {"seconds", std::round(seconds * kSecondsScale) / kSecondsScale}};
    if (m_dryRun) summary["dry_run"] = true;
    m_output.Event(summary);
  }
  // The counter line, kept on a terminal, is the summary there.
  if (!Drawing()) m_output.Message(Counts(programmed, failed, seconds));
}

std::string StationView::Line(const std::string& port, const PortLine& line) const {
  if (line.job == nullptr) return port + "  waiting";
  const DeviceJob& job = *line.job;
  const std::string label = PortLabel(job);
  if (line.finished) {
    if (job.status == kExitOk) return label + "  done";
    // The hint on a second line (the udev rule) stays in view too.
    std::string why = WithContext(job.text, job.context);
    // A line break inside the text would add a row that Redraw does not count.
    for (char& c : why)
      if (c == '\n') c = ' ';
    return label + "  FAILED: " + why;
  }
  if (job.phase.load(std::memory_order_acquire) != DeviceJob::Programming) return label + "  erasing";
  if (m_style.quiet) return label + "  programming";
  const uint32_t done = job.done.load(std::memory_order_relaxed);
  return Format("%s  %3d%%  %u/%u bytes", label.c_str(), PercentOf(done, job.total), done, job.total);
}

std::string StationView::CounterLine() const {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
  return Counts(m_programmed, m_failed, seconds);
}

std::string StationView::Counts(unsigned programmed, unsigned failed, double seconds) const {
  const std::string elapsed = ElapsedText(seconds);
  if (m_dryRun)
    return Format("%u checked, none programmed (dry run), %u failed, %s", programmed, failed, elapsed.c_str());
  return Format("%u programmed, %u failed, %s", programmed, failed, elapsed.c_str());
}

// Call with m_lock held. Two ports and the counter make three rows, so the next call moves up
// three and overwrites them. Entries are never removed from m_ports, so the row count never
// shrinks and no old row is left below. The first draw skips the move, since terminals take a
// count of 0 as 1.
void StationView::Redraw() {
  std::string screen;
  if (m_drawnLines > 0) screen += Format(kCursorUp, m_drawnLines);
  // A line longer than the terminal would wrap and spoil the cursor moves.
  for (const auto& [port, line] : m_ports) screen += kClearLine + Line(port, line).substr(0, m_width) + "\n";
  screen += kClearLine + CounterLine().substr(0, m_width) + "\n";
  m_drawnLines = m_ports.size() + 1;
  m_output.Draw(screen);
}

}  // namespace flash
