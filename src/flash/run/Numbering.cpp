#include "run/Numbering.h"

#include "output/ExitStatus.h"
#include "run/ProductionRecord.h"
#include "run/Selection.h"
#include "run/SerialWrite.h"
#include "output/Text.h"

namespace flash {

const char kTextPoolNotOpened[] = "Cannot open the serial pool";
const char kTextPoolEmpty[] = "No serial number left in the pool";

namespace {

constexpr char kTextPoolFailed[] = "The serial pool failed";
constexpr uint16_t kBlankSerial = 0xFFFF;  // a board that left its maker without a number

std::string Capitalised(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string Joined(const std::string& first, const std::string& then) {
  if (first.empty()) return then;
  return then.empty() ? first : first + "; " + then;
}

}  // namespace

Numbering::Numbering(std::unique_ptr<SerialPool> pool, std::set<uint16_t> unassigned, std::string host,
                     std::string sha256)
    : m_pool(std::move(pool)),
      m_unassigned(std::move(unassigned)),
      m_host(std::move(host)),
      m_sha256(std::move(sha256)) {}

std::optional<uint16_t> Numbering::FreeUnassigned() {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const uint16_t serial : m_unassigned)
    if (m_pool->IsFree(serial)) return serial;
  return std::nullopt;
}

bool Numbering::Before(DeviceJob& job, kpUsbUpdateDevice& device, bool dryRun) {
  job.serialBefore = job.serial;
  if (!job.serial || !Takes(*job.serial)) return true;
  std::optional<uint16_t> number;
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    number = dryRun ? m_pool->LowestFree() : m_pool->Reserve(m_host, job.port, UtcNow());
  } catch (const PoolError& error) {
    device.Close();
    job.Finish(kExitNoDevice, kTextPoolFailed, Joined(error.what(), "nothing was erased"));
    return false;
  }
  if (!number) {
    device.Close();
    job.Finish(kExitNoDevice, kTextPoolEmpty, "nothing was erased");
    return false;
  }
  if (dryRun)
    job.wouldGet = number;
  else
    job.reserved = number;
  job.publishLater = true;
  return true;
}

void Numbering::After(DeviceJob& job, const StopSignals& stop) {
  if (job.wouldGet && job.status == kExitOk)
    job.text += Format(", and give it serial number %u", unsigned{*job.wouldGet});
  if (job.reserved) {
    const uint16_t number = *job.reserved;
    if (job.status == kExitOk && stop.Requested())
      job.Finish(kExitInterrupted, kTextInterrupted, "the device holds the image and was given no serial number");
    if (job.status == kExitOk)
      Store(job, number);
    else
      GiveBack(job, number);
  }
  if (job.publishLater) job.Publish();
}

void Numbering::GiveBack(DeviceJob& job, uint16_t number) {
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pool->GiveBack(number);
  } catch (const PoolError& error) {
    job.context = Joined(job.context, Format("serial number %u stays reserved: %s", unsigned{number}, error.what()));
  }
}

void Numbering::Store(DeviceJob& job, uint16_t number) {
  const SerialWrite write = WriteSerial(job.place, number);
  if (!write.sent) {
    job.Finish(kExitDeviceFailed, kTextSerialNotStored, write.context);
    GiveBack(job, number);
    return;
  }
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!write.stored) {
      job.Finish(kExitDeviceFailed, kTextSerialNotStored,
                 Format("serial number %u marked failed: ", unsigned{number}) + write.context);
      m_pool->MarkFailed(number, UtcNow());
      return;
    }
    job.given = number;
    m_pool->MarkAssigned(number, write.before.serial, m_sha256, UtcNow());
  } catch (const PoolError& error) {
    // It may be on the board: it stays reserved, never handed out again.
    job.Finish(kExitDeviceFailed, write.stored ? kTextPoolFailed : kTextSerialNotStored,
               Joined(write.stored ? "" : write.context,
                      Format("serial number %u stays reserved: %s", unsigned{number}, error.what())));
  }
}

int FailForPool(Output& output, const PoolError& error) {
  const int status = StatusFor(error);
  if (status == kExitNoDevice) return output.Fail(status, kTextPoolNotOpened, error.what());
  return output.Fail(status, Capitalised(error.what()), "");
}

NumberingStart StartNumbering(const std::string& pool, const std::vector<uint16_t>& unassigned,
                              const std::string& sha256, Output& output) {
  NumberingStart start;
  if (pool.empty()) return start;
  std::set<uint16_t> marks(unassigned.begin(), unassigned.end());
  if (marks.empty()) marks.insert(kBlankSerial);
  try {
    start.numbering = std::make_unique<Numbering>(OpenSerialPool(pool), marks, HostName(), sha256);
    if (const auto free = start.numbering->FreeUnassigned()) {
      // Say where the mark came from: with no --unassigned it is the blank serial.
      const std::string mark = unassigned.empty()
                                   ? std::string("65535 (the blank serial, which --unassigned takes when not given)")
                                   : Format("--unassigned %u", unsigned{*free});
      start.status = output.Fail(
          kExitUsage, Format("%s is a free number of the serial pool %s", mark.c_str(), PoolDisplayName(pool).c_str()),
          "a board with it could not be told from the one given it; no device was touched");
      start.numbering.reset();
    }
  } catch (const PoolError& error) {
    start.status = FailForPool(output, error);
    start.numbering.reset();
  }
  return start;
}

void RunBoard(DeviceJob& job, kpUsbUpdateDevice& device, const RunInput& input, const StopSignals& stop, Output& output,
              Numbering* numbering) {
  if (numbering != nullptr && !numbering->Before(job, device, input.dryRun)) return;
  RunDevice(job, device, input, stop, output);
  if (numbering != nullptr) numbering->After(job, stop);
}

}  // namespace flash
