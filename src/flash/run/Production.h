// What update and station share: the set-up before any device is touched
// (the image read and checked, the record opened, the numbering started,
// in that order), a board's whole run with its number, each board's record
// line as soon as its outcome is known, and the style of their reports.
#pragma once

#include "run/Request.h"
#include "output/Output.h"
#include "platform/StopSignals.h"
#include "run/ImageLoad.h"
#include "run/Numbering.h"
#include "run/ProductionRecord.h"
#include "run/Progress.h"
#include "run/UpdateRun.h"

#include <atomic>
#include <memory>
#include <optional>

namespace flash {

class Production {
 public:
  Production(const Options& options, Output& output) : m_options(options), m_output(output) {}
  Production(const Production&) = delete;
  Production& operator=(const Production&) = delete;

  // Everything before the first device: kExitOk, or the status the command
  // ends with, its message given. `imageEvent`: the "image" event goes out
  // as soon as the file is read and checked.
  int Start(bool imageEvent);

  const LoadedImage& Image() const { return m_image; }
  const RunInput& Input() const { return *m_input; }

  // A board's whole run on `device`, open: the numbering's steps (with
  // --serials) around the update run. The job is finished after it.
  void RunBoard(DeviceJob& job, kpUsbUpdateDevice& device, const StopSignals& stop);
  // The finished job's line appended to the record (--log); false, said on
  // standard error, when it could not be written.
  bool Record(const DeviceJob& job);
  bool RecordLost() const { return m_recordLost.load(); }

  // How the boards' progress and results are reported.
  ReportStyle Style(bool several) const;

 private:
  const Options& m_options;
  Output& m_output;
  LoadedImage m_image;
  ProductionRecord m_record;
  std::unique_ptr<Numbering> m_numbering;  // null without --serials
  std::optional<RunInput> m_input;
  RecordInput m_recordInput;
  std::atomic<bool> m_recordLost{false};
};

}  // namespace flash
