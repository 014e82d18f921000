// The progress reporter: a thread of its own that samples the devices'
// counters and writes progress and each device's result, so that no
// printing happens inside a run.
#pragma once

#include "output/Output.h"
#include "run/UpdateRun.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace flash {

struct ReportStyle {
  bool json = false;      // progress as JSON events on standard output
  bool quiet = false;     // no progress at all
  bool terminal = false;  // standard error is a terminal: lines redrawn in place
  bool several = false;   // more than one device: messages say which
};

// The start of a "progress" event (without "done"), and the "result"
// event of a finished job: what update and station both report.
Json ProgressEvent(const DeviceJob& job);
Json ResultEvent(const DeviceJob& job);

// What a device's progress events have said. An event is news or not
// written: never the same `done` twice, the one at the end included.
struct ProgressSaid {
  bool any = false;  // an event was written
  uint32_t done = 0;
  // An event with `now` is due: it says more than the last did, or it is
  // the end (`end`) of a run that programmed and none was written yet.
  bool Due(uint32_t now, bool end) const { return now != done || (end && !any); }
  void Said(uint32_t now) {
    any = true;
    done = now;
  }
};

class ProgressReporter {
 public:
  ProgressReporter(Output& output, const std::vector<DeviceJob*>& jobs, ReportStyle style);

  // The thread's body: samples until Finish, then writes what is left.
  void Run();
  // Called once every run has ended.
  void Finish();

 private:
  struct Seen {
    ProgressSaid said;  // by the progress events
    int decile = 0;     // the last tenth written as a line
    bool resultWritten = false;
  };

  void Sample(bool last);
  void ReportProgress(const DeviceJob& job, Seen& seen, bool last);
  void ReportResult(const DeviceJob& job);
  void Redraw();
  // `full`: "device 0 at 1-1 (serial 4660)" even for one device.
  std::string Label(const DeviceJob& job, bool full = false) const;
  std::string StatusLine(const DeviceJob& job) const;

  Output& m_output;
  std::vector<DeviceJob*> m_jobs;
  std::vector<Seen> m_seen;
  ReportStyle m_style;
  size_t m_width;  // of the terminal, less one column
  bool m_drawn = false;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_finishing = false;
  bool m_poked = false;  // a device passed another tenth (lines off a terminal only)
};

}  // namespace flash
