/*
 * Prepares a production run and takes single boards through it. Start must return kExitOk before
 * RunBoard, Input or Record is used, since it fills the image, the record, the numbering and the
 * run input they share. For each board, RunBoard finishes the job and Record then writes its line.
 */
#include "run/Production.h"

#include "output/ExitStatus.h"
#include "output/Text.h"

#include "platform/Console.h"

namespace flash {

int Production::Start(bool imageEvent) {
  m_image = LoadImage(m_options.file, m_options.checks, m_output);
  if (m_image.status != kExitOk) return m_output.Fail(m_image.status, m_image.text, m_image.context);
  if (imageEvent && m_output.Json()) m_output.Event(ImageEvent(m_options.file, m_image));
  if (!m_options.logFile.empty() && !m_record.Open(m_options.logFile))
    return m_output.Fail(kExitCantCreate, kTextRecordNotOpened, m_record.Error());
  NumberingStart numbering = StartNumbering(m_options.pool, m_options.unassigned, m_image.sha256, m_output);
  if (numbering.status != kExitOk) return numbering.status;
  m_numbering = std::move(numbering.numbering);
  // Gets a raw pointer into m_image's buffer, so m_image must stay unchanged while boards run.
  m_input.emplace(RunInput{m_image.plan, m_image.bytes.get(), m_options.dryRun, m_image.sha256});
  m_recordInput = RecordInput{HostName(), AbsolutePath(m_options.file), m_image.sha256};
  return kExitOk;
}

void Production::RunBoard(DeviceJob& job, kpUsbUpdateDevice& device, const StopSignals& stop) {
  const RunInput& input = Input();
  if (m_numbering == nullptr) {
    job.Finish(RunDevice(job, device, input, stop, m_output));
    return;
  }
  const Reservation reservation = m_numbering->Reserve(job, input.dryRun);
  if (reservation.refused) {
    // RunDevice is not reached on this path, so the device is closed here.
    device.Close();
    job.Finish(*reservation.refused);
    return;
  }
  const Outcome run = RunDevice(job, device, input, stop, m_output);
  job.Finish(m_numbering->GiveNumber(job, reservation, run, stop));
}

bool Production::Record(const DeviceJob& job) {
  if (m_record.Append(RecordLine(job, m_recordInput))) return true;
  m_output.Message(WithContext(kTextRecordLost, m_record.Error()));
  // Stays set once a line is lost, even if later ones are written; atomic, so threads can set and
  // read it without a lock.
  m_recordLost.store(true);
  return false;
}

ReportStyle Production::Style(bool several) const {
  ReportStyle style;
  style.json = m_output.Json();
  style.quiet = m_options.quiet;
  style.terminal = platform::ErrorConsoleRedraws();
  style.several = several;
  return style;
}

}  // namespace flash
