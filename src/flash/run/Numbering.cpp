/*
 * Gives boards serial numbers from a pool, in steps around each board's update run. Reserve comes
 * before the run and decides whether the board takes a new number, keeps its own or is refused;
 * GiveNumber comes after it with the same job and reservation, and gives the number back, writes
 * and marks it, or settles the one the board came with. m_lock guards the pool and the promised
 * numbers, and it is not held while a board is written. Pool errors during a board's run become
 * that board's Outcome, and those at start end the command through FailForPool.
 */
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

// Goes through the marks in rising order and returns the first that the pool holds as free. Throws
// PoolError when the pool fails, which StartNumbering catches.
std::optional<uint16_t> Numbering::FreeUnassigned() {
  std::lock_guard<std::mutex> hold(m_lock);
  for (const uint16_t serial : m_unassigned)
    if (m_pool->IsFree(serial)) return serial;
  return std::nullopt;
}

// With the mark 65535, a board reading 65535 that the pool does not list gets a number, one
// reading 4711 that the pool lists is `carried`, and one the pool does not know is left alone. A
// job without a known serial gets an empty reservation, so GiveNumber returns its run's outcome as
// it is.
Reservation Numbering::Reserve(DeviceJob& job, bool dryRun) {
  job.serialBefore = job.serial;
  Reservation reservation;
  if (!job.serial) return reservation;
  const bool marked = MarksUnassigned(*job.serial);
  std::optional<uint16_t> number;
  try {
    // Held from the lookup to the reservation, so that no other run's pool step comes between the
    // two.
    std::lock_guard<std::mutex> hold(m_lock);
    try {
      if (const std::optional<PoolNumber> row = m_pool->Lookup(*job.serial)) reservation.carried = row->state;
    } catch (const PoolError&) {
      // A board that keeps its serial runs without the pool, as it always has.
      if (!marked) return reservation;
      // Goes to the outer catch, which refuses the board: without the pool, a marked board cannot
      // get its number.
      throw;
    }
    // A number of the pool on the board is its number, free or not.
    if (!marked || !reservation.carried.empty()) return reservation;
    // A dry run promises a number in memory; a real one reserves it in the pool.
    number = dryRun ? Promise() : m_pool->Reserve(m_host, job.port, UtcNow());
  } catch (const PoolError& error) {
    reservation.refused = Outcome{kExitNoDevice, kTextPoolFailed, Joined(error.what(), "nothing was erased")};
    return reservation;
  }
  if (!number)
    reservation.refused = Outcome{kExitNoDevice, kTextPoolEmpty, "nothing was erased"};
  else if (dryRun)
    job.wouldGet = number;
  else
    reservation.number = number;
  return reservation;
}

// The order of the checks matters. A board with a number of its own is dealt with before
// `reservation.number` is looked at, and a stop request turns a good run into an interrupted one
// before the status decides between giving back and sending.
Outcome Numbering::GiveNumber(DeviceJob& job, const Reservation& reservation, const Outcome& run,
                              const StopSignals& stop) {
  Outcome outcome = run;
  if (job.wouldGet && outcome.status == kExitOk)
    outcome.text += Format(", and give it serial number %u", unsigned{*job.wouldGet});
  if (job.wouldGet && outcome.status != kExitOk) {
    // A real run would have given it back, for the next board.
    std::lock_guard<std::mutex> hold(m_lock);
    m_promised.erase(*job.wouldGet);
  }
  if (!reservation.carried.empty()) return OwnNumber(job, reservation.carried, outcome);
  if (!reservation.number) return outcome;
  const uint16_t number = *reservation.number;
  // Last chance to stop: set-info has not been sent yet, so the number can still go back to the
  // pool.
  if (outcome.status == kExitOk && stop.Requested())
    outcome = {kExitInterrupted, kTextInterrupted, "the device holds the image and was given no serial number"};
  if (outcome.status != kExitOk) {
    outcome.context = Joined(outcome.context, GiveBack(number));
    return outcome;
  }
  return SendAndMark(job, number, outcome);
}

// Relies on Reserve, which sets `carried` only when the job has a serial. A run that failed
// changes nothing in the pool, so the number keeps its state there.
Outcome Numbering::OwnNumber(DeviceJob& job, const std::string& state, const Outcome& run) {
  if (run.status != kExitOk) return run;
  const uint16_t number = *job.serial;
  Outcome outcome = run;
  // The board itself shows the number, so these two states are out of date; in another state the
  // pool is left as it is.
  const bool unsettled = state == kStateReserved || state == kStateRetired;
  if (!unsettled) {
    outcome.context = Joined(
        outcome.context, Format("it already has serial number %u, %s in the pool", unsigned{number}, state.c_str()));
    return outcome;
  }
  if (job.dryRun) {
    outcome.text +=
        Format(", and mark its serial number %u (%s in the pool) assigned to it", unsigned{number}, state.c_str());
    return outcome;
  }
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pool->Settle(number, BoardMarks{number, m_sha256, m_host, job.port, UtcNow()});
  } catch (const PoolError& error) {
    return {kExitDeviceFailed, kTextPoolFailed,
            Format("serial number %u stays %s: %s", unsigned{number}, state.c_str(), error.what())};
  }
  // Set after Settle has returned, so the job does not claim a change that the pool refused.
  job.settled = state;
  outcome.context = Joined(outcome.context, Format("its serial number %u, %s in the pool, is now assigned to it",
                                                   unsigned{number}, state.c_str()));
  return outcome;
}

// With 5 and 6 promised it asks for the three lowest free numbers, gets 5, 6 and 7, and takes 7.
// If 5 is erased after a failed run, the next call asks for two and gets 5 again. Nothing comes
// back once all free numbers are promised.
std::optional<uint16_t> Numbering::Promise() {
  // Among the lowest free numbers, one more than were promised, is one that
  // was not.
  for (const uint16_t free : m_pool->FreeNumbers(m_promised.size() + 1))
    if (m_promised.insert(free).second) return free;
  return std::nullopt;
}

// Takes m_lock itself, and std::mutex is not recursive: callers must not hold it. A pool error
// becomes text for the context, so that it does not hide why the run failed.
std::string Numbering::GiveBack(uint16_t number) {
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    m_pool->GiveBack(number);
    return "";
  } catch (const PoolError& error) {
    return Format("serial number %u stays reserved: %s", unsigned{number}, error.what());
  }
}

// Three ways out: not sent, the number goes back to the pool; sent but not confirmed, it is marked
// failed, since the board may hold it; stored, it is marked assigned and the run's outcome stands.
Outcome Numbering::SendAndMark(DeviceJob& job, uint16_t number, const Outcome& run) {
  // Done without m_lock, so a slow board does not hold up the pool steps of others.
  const SerialWrite write = WriteSerial(job.place, number);
  if (!write.sent) return {kExitDeviceFailed, kTextSerialNotStored, Joined(write.context, GiveBack(number))};
  try {
    std::lock_guard<std::mutex> hold(m_lock);
    if (!write.stored) {
      m_pool->MarkFailed(number, UtcNow());
      return {kExitDeviceFailed, kTextSerialNotStored,
              Format("serial number %u marked failed: ", unsigned{number}) + write.context};
    }
    // Set before MarkAssigned, which may throw; the job then still tells which number the board
    // holds.
    job.given = number;  // read back from the board, whatever the pool says next
    m_pool->MarkAssigned(number, write.before.serial, m_sha256, UtcNow());
    return run;
  } catch (const PoolError& error) {
    // It may be on the board: it stays reserved, never handed out again.
    return {kExitDeviceFailed, write.stored ? kTextPoolFailed : kTextSerialNotStored,
            Joined(write.stored ? "" : write.context,
                   Format("serial number %u stays reserved: %s", unsigned{number}, error.what()))};
  }
}

// A pool that cannot be used gets the fixed headline with the reason as context. For other
// statuses the reason is itself the headline, hence the capital letter.
int FailForPool(Output& output, const PoolError& error) {
  const int status = StatusFor(error);
  if (status == kExitNoDevice) return output.Fail(status, kTextPoolNotOpened, error.what());
  return output.Fail(status, Capitalised(error.what()), "");
}

// Without a pool the result is status 0 and no numbering, which callers take as "run without
// numbers". On a failure the message is already given and `numbering` is null.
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
    // The error may come from FreeUnassigned, after the numbering was made.
    start.numbering.reset();
  }
  return start;
}

}  // namespace flash
