// station: the file read and checked once, then every Mirel device that is
// plugged in is programmed once, in a thread of its own, with the run that
// update uses. A port is done until its board leaves; the next board
// plugged in there is programmed.
#include "cli/Commands.h"

#include "output/ExitStatus.h"
#include "run/ImageLoad.h"
#include "run/Numbering.h"
#include "run/ProductionRecord.h"
#include "station/StationView.h"
#include "output/Text.h"
#include "run/UpdateRun.h"
#include "kpUsbWatch.h"
#include "platform/Console.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace flash {

namespace {

using Clock = std::chrono::steady_clock;

// The longest the loop sleeps without looking at the stop flag: a signal
// is taken within this, and nothing new is started after it.
constexpr std::chrono::milliseconds kStopCheck{100};
// With hotplug events the bus is listed again at this interval as well,
// should an event have been missed.
constexpr std::chrono::seconds kRelistInterval{2};

// A port's key: its path, or the bus address where the platform gives no path.
std::string PortOf(const kpUsbDevice::Location& place) {
  return place.port.empty() ? Format("%u:%u", place.bus, place.address) : place.port;
}

class Station {
 public:
  Station(const Options& options, const LoadedImage& image, ProductionRecord& record, Numbering* numbering,
          Output& output, const StopSignals& stop)
      : m_options(options),
        m_image(image),
        m_input{image.plan, image.bytes.get(), options.dryRun, image.sha256},
        m_recordInput{HostName(), AbsolutePath(options.file), image.sha256},
        m_record(record),
        m_numbering(numbering),
        m_output(output),
        m_stop(stop),
        m_view(output, Style(options, output), options.ports) {}

  int Run();

 private:
  // The run at one port, from its board's arrival until it has left.
  struct PortRun {
    kpUsbDevice::Location place;
    DeviceJob job;
    std::thread thread;
    std::atomic<bool> ended{false};  // result and record are out
  };

  static ReportStyle Style(const Options& options, const Output& output) {
    ReportStyle style;
    style.json = output.Json();
    style.quiet = options.quiet;
    style.terminal = platform::ErrorConsoleRedraws();
    style.several = true;
    return style;
  }

  bool Wanted(const std::string& port) const {
    return m_options.ports.empty() ||
           std::find(m_options.ports.begin(), m_options.ports.end(), port) != m_options.ports.end();
  }
  bool Stopping();
  void Look(kpUsbWatch& watch);
  void Begin(const kpUsbDevice::Location& place, kpUsbWatch& watch);
  void RunAt(PortRun& run, kpUsbWatch& watch);
  void Tally(const DeviceJob& job);
  int Status() const;

  const Options& m_options;
  const LoadedImage& m_image;
  const RunInput m_input;
  const RecordInput m_recordInput;
  ProductionRecord& m_record;
  Numbering* m_numbering;  // null without --serials
  Output& m_output;
  const StopSignals& m_stop;
  StationView m_view;

  std::map<std::string, std::unique_ptr<PortRun>> m_ports;  // boards in place, by port
  unsigned m_begun = 0;

  std::mutex m_lock;  // the tally below, written by the runs
  unsigned m_programmed = 0;
  unsigned m_failed = 0;
  std::optional<int> m_firstFailure;
  bool m_recordLost = false;
};

bool Station::Stopping() {
  if (m_stop.Requested()) return true;
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_recordLost) return true;
  if (m_options.maxFailures && m_failed >= *m_options.maxFailures) return true;
  // --count: no more runs than results wanted; done once they are in.
  return m_options.count && m_programmed + m_failed >= *m_options.count;
}

void Station::Tally(const DeviceJob& job) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (job.status == kExitOk) {
    ++m_programmed;
    return;
  }
  ++m_failed;
  if (!m_firstFailure) m_firstFailure = job.status;
}

void Station::RunAt(PortRun& run, kpUsbWatch& watch) {
  DeviceJob& job = run.job;
  job.total = m_input.plan.length;
  std::unique_ptr<kpUsbUpdateDevice> device = OpenForRun(job, run.place);
  m_view.Attached(job);
  if (device) RunBoard(job, *device, m_input, m_stop, m_output, m_numbering);
  // On the disk before the result is told, and so before the next board
  // at this port can begin.
  if (!m_record.Append(RecordLine(job, m_recordInput))) {
    m_output.Message(WithContext(kTextRecordLost, m_record.Error()));
    std::lock_guard<std::mutex> hold(m_lock);
    m_recordLost = true;
  }
  Tally(job);
  m_view.Finished(job);
  run.ended.store(true, std::memory_order_release);
  watch.Wake();
}

void Station::Begin(const kpUsbDevice::Location& place, kpUsbWatch& watch) {
  auto run = std::make_unique<PortRun>();
  run->place = place;
  run->job.port = PortOf(place);
  PortRun& started = *run;
  m_ports[run->job.port] = std::move(run);
  ++m_begun;
  try {
    started.thread = std::thread([this, &started, &watch] { RunAt(started, watch); });
  } catch (const std::system_error&) {
    RunAt(started, watch);  // no thread for it: the station waits for this one
  }
}

void Station::Look(kpUsbWatch& watch) {
  const std::vector<kpUsbDevice::Location> listed = kpUsbDevice::List(kMirelVendorId, kMirelProductId);
  auto stillThere = [&listed](const kpUsbDevice::Location& place) {
    for (const kpUsbDevice::Location& at : listed)
      if (at.port == place.port && at.bus == place.bus && at.address == place.address) return true;
    return false;
  };
  // A port is free again once its run has ended and its board has left.
  for (auto it = m_ports.begin(); it != m_ports.end();) {
    PortRun& run = *it->second;
    if (!run.ended.load(std::memory_order_acquire) || stillThere(run.place)) {
      ++it;
      continue;
    }
    if (run.thread.joinable()) run.thread.join();
    m_view.Detached(it->first);
    it = m_ports.erase(it);
  }
  for (const kpUsbDevice::Location& place : listed) {
    const std::string port = PortOf(place);
    if (!Wanted(port) || m_ports.count(port) > 0) continue;
    // Checked for each board: one that arrives while stopping is not touched.
    if (Stopping() || (m_options.count && m_begun >= *m_options.count)) return;
    Begin(place, watch);
  }
}

int Station::Status() const {
  if (m_stop.Requested()) return kExitInterrupted;
  if (m_recordLost) return kExitRecordLost;
  return m_firstFailure.value_or(kExitOk);
}

int Station::Run() {
  const Clock::time_point start = Clock::now();
  kpUsbWatch watch(kMirelVendorId, kMirelProductId);
  m_view.Start(ImageEvent(m_options.file, m_image));
  Clock::time_point nextList = Clock::now();
  bool changed = true;
  for (;;) {
    const bool stopping = Stopping();
    bool running = false;
    for (const auto& [port, run] : m_ports) running |= !run->ended.load(std::memory_order_acquire);
    if (stopping && !running) break;
    if (!stopping && (changed || Clock::now() >= nextList)) {
      Look(watch);
      nextList = Clock::now() + kRelistInterval;
    }
    // Woken by a board coming or going, by a run that ended, or to look at
    // the stop flag.
    changed = watch.WaitForChange(kStopCheck);
  }
  for (auto& [port, run] : m_ports)
    if (run->thread.joinable()) run->thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m_view.Summary(m_programmed, m_failed, seconds);
  int status = Status();
  if (status == kExitOk && m_output.OutputLost()) {
    m_output.Message("cannot write to standard output; the devices were programmed");
    status = kExitOutputLost;
  }
  return status;
}

}  // namespace

int RunStation(const Options& options, Output& output, const StopSignals& stop) {
  const LoadedImage image = LoadImage(options.file, options.checks, output);
  if (image.status != kExitOk) return output.Fail(image.status, image.text, image.context);
  ProductionRecord record;
  if (!options.logFile.empty() && !record.Open(options.logFile))
    return output.Fail(kExitCantCreate, kTextRecordNotOpened, record.Error());
  const NumberingStart numbering = StartNumbering(options.pool, options.unassigned, image.sha256, output);
  if (numbering.status != kExitOk) return numbering.status;
  Station station(options, image, record, numbering.numbering.get(), output, stop);
  return station.Run();
}

}  // namespace flash
