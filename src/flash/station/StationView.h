// What a station shows while it runs. On a terminal: one line per port,
// redrawn in place (waiting, percent, done, FAILED and why, kept until the
// board leaves), and a counter line below them. Off a terminal: a line per
// attach and per result. With --json: the station's events. The runs and
// the station's loop tell it what happened; its own thread samples the
// runs' counters, so no run prints.
#pragma once

#include "output/Output.h"
#include "run/Progress.h"
#include "run/UpdateRun.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace flash {

class StationView {
 public:
  // `ports`: the ports the station serves (--port), shown from the start;
  // `dryRun`: the boards are checked, none programmed, and the counts say so.
  StationView(Output& output, ReportStyle style, const std::vector<std::string>& ports, bool dryRun);
  ~StationView();
  StationView(const StationView&) = delete;
  StationView& operator=(const StationView&) = delete;

  // The "station" event (the image's fields), then the sampling thread.
  void Start(const Json& image);
  // A board at `job.port` whose run has begun: known by its serial once
  // it opened, or not (the job has then finished already). The job lives
  // until Detached for its port.
  void Attached(const DeviceJob& job);
  // The job's outcome is final: its last progress and its result.
  void Finished(const DeviceJob& job);
  // The board that was at `port` has left.
  void Detached(const std::string& port);
  // Ends the sampling, draws the last state, and writes the summary, which
  // comes last.
  void Summary(unsigned programmed, unsigned failed, double seconds);

 private:
  struct PortLine {
    const DeviceJob* job = nullptr;  // null while waiting for a board
    bool finished = false;
    ProgressSaid said;  // by the board's progress events
  };

  void Sample();
  void Redraw();
  std::string Line(const std::string& port, const PortLine& line) const;
  std::string CounterLine() const;
  std::string Counts(unsigned programmed, unsigned failed, double seconds) const;
  bool Drawing() const { return m_style.terminal && !m_style.json; }

  Output& m_output;
  ReportStyle m_style;
  bool m_dryRun;
  size_t m_width;  // of the terminal, less one column
  std::chrono::steady_clock::time_point m_start;
  std::mutex m_lock;  // everything below
  std::condition_variable m_wake;
  std::map<std::string, PortLine> m_ports;  // sorted by port
  unsigned m_programmed = 0;
  unsigned m_failed = 0;
  size_t m_drawnLines = 0;
  bool m_ending = false;
  std::thread m_sampler;
};

// "1-4.2 (serial 4711)", or the port alone while the serial is unknown.
std::string PortLabel(const DeviceJob& job);
// "14:03", "1:02:03": a time since the start.
std::string ElapsedText(double seconds);

}  // namespace flash
