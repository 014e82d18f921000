// station: the file read and checked once, then every Mirel device that is
// plugged in is programmed once, in a thread of its own, with the run that
// update uses. A port is done until its board leaves; the next board
// plugged in there is programmed.
#include "station/Station.h"
#include "kpUsbWatch.h"
#include "output/ExitStatus.h"
#include "output/Text.h"
#include "run/Production.h"
#include "run/UpdateRun.h"
#include "station/StationView.h"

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
  Station(const Options& options, Production& production, Output& output, const StopSignals& stop)
      : m_options(options),
        m_production(production),
        m_output(output),
        m_stop(stop),
        m_view(output, production.Style(true), options.ports, options.dryRun) {}

  int Run();

 private:
  // The run at one port, from its board's arrival until it has left.
  struct PortRun {
    kpUsbDevice::Location place;
    DeviceJob job;
    std::thread thread;
    std::atomic<bool> ended{false};  // result and record are out
  };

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
  Production& m_production;
  Output& m_output;
  const StopSignals& m_stop;
  StationView m_view;

  std::map<std::string, std::unique_ptr<PortRun>> m_ports;  // boards in place, by port
  unsigned m_begun = 0;

  std::mutex m_lock;  // the tally below, written by the runs
  unsigned m_programmed = 0;
  unsigned m_failed = 0;
  std::optional<int> m_firstFailure;
};

bool Station::Stopping() {
  if (m_stop.Requested()) return true;
  if (m_production.RecordLost()) return true;
  std::lock_guard<std::mutex> hold(m_lock);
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
  job.total = m_production.Input().plan.length;
  std::unique_ptr<kpUsbUpdateDevice> device = OpenForRun(job, run.place);
  m_view.Attached(job);
  if (device) m_production.RunBoard(job, *device, m_stop);
  // On the disk before the result is told, and so before the next board
  // at this port can begin.
  m_production.Record(job);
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
  if (m_production.RecordLost()) return kExitRecordLost;
  return m_firstFailure.value_or(kExitOk);
}

int Station::Run() {
  const Clock::time_point start = Clock::now();
  kpUsbWatch watch(kMirelVendorId, kMirelProductId);
  m_view.Start(ImageEvent(m_options.file, m_production.Image()));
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
    m_output.Message(m_options.dryRun ? "cannot write to standard output; the devices were checked, none programmed"
                                      : "cannot write to standard output; the devices were programmed");
    status = kExitOutputLost;
  }
  return status;
}

}  // namespace

int RunStation(const Options& options, Output& output, const StopSignals& stop) {
  Production production(options, output);
  if (const int status = production.Start(false); status != kExitOk) return status;
  Station station(options, production, output, stop);
  return station.Run();
}

}  // namespace flash
