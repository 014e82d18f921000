// Numbering boards from a pool of serial numbers (--serials): which boards
// take a number, and the pool's steps around a board's run, in order:
// reserve (committed) before anything is erased; the run; the number given
// back when set-info was never sent; set-info and the read-back; the number
// marked assigned (committed) before the result is 0. Where the number may
// be on the board it is marked failed and never handed out again. A board
// that comes with a number of the pool keeps it; one the pool holds as
// reserved or retired (set-info reached it before a crash) is settled.
#pragma once

#include "output/Output.h"
#include "platform/StopSignals.h"
#include "pool/SerialPool.h"
#include "run/UpdateRun.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace flash {

// What the reservation left for a board's run.
struct Reservation {
  std::optional<Outcome> refused;  // it cannot have a number: its outcome (nothing was erased)
  std::optional<uint16_t> number;  // reserved for it; none for a board that keeps its serial, and in a dry run
  // The board carries a number of the pool: its state there. Such a board
  // is never numbered again.
  std::string carried;
};

class Numbering {
 public:
  // `unassigned`: the serials that mark a board not numbered yet.
  Numbering(std::unique_ptr<SerialPool> pool, std::set<uint16_t> unassigned, std::string host, std::string sha256);

  // The first of `unassigned` that is a free number of the pool, if one:
  // a board with it could not be told from the one that gets it.
  std::optional<uint16_t> FreeUnassigned();

  // Before anything is erased on the board (the job knows its serial): a
  // number reserved for it when it takes one, or in a dry run the number
  // it would get, in the job.
  Reservation Reserve(DeviceJob& job, bool dryRun);
  // After the run that ended with `run`: the reserved number given back
  // when set-info was never sent, else sent with set-info, read back and
  // marked. A board that came with a number the pool holds as reserved or
  // retired (a crash after set-info) settles it: assigned to the board. The
  // board's outcome.
  Outcome GiveNumber(DeviceJob& job, const Reservation& reservation, const Outcome& run, const StopSignals& stop);

 private:
  bool MarksUnassigned(uint16_t serial) const { return m_unassigned.count(serial) > 0; }
  // A dry run's number for the next board: the lowest free one not yet
  // promised to an earlier board, as the reservations of a real run would
  // go. Called under m_lock.
  std::optional<uint16_t> Promise();
  // The board came with a number of the pool, in `state` there: settled
  // once the run is done, else said.
  Outcome OwnNumber(DeviceJob& job, const std::string& state, const Outcome& run);
  // Set-info and the read-back, then the number marked assigned or failed.
  // `run`: the outcome when the number is marked assigned.
  Outcome SendAndMark(DeviceJob& job, uint16_t number, const Outcome& run);
  // The number never reached the board: free again. What to add to the
  // outcome's context when it could not be given back.
  std::string GiveBack(uint16_t number);

  std::unique_ptr<SerialPool> m_pool;
  const std::set<uint16_t> m_unassigned;
  const std::string m_host;
  const std::string m_sha256;
  std::mutex m_lock;              // one pool step at a time: a station's runs share the pool
  std::set<uint16_t> m_promised;  // in a dry run, the numbers the boards so far would hold
};

// The numbering that --serials asks for (none without it), opened before
// any device is touched. A pool that cannot be opened, or that holds a free
// number named by `unassigned` (empty: the default), ends the command: its
// status, the message given.
struct NumberingStart {
  int status = 0;
  std::unique_ptr<Numbering> numbering;
};
NumberingStart StartNumbering(const std::string& pool, const std::vector<uint16_t>& unassigned,
                              const std::string& sha256, Output& output);

// A failed pool step told as every command tells it, its status returned:
// a pool that cannot be used is "Cannot open the serial pool" with why; a
// refusal (a bad argument, a location with a password, something in the
// way of pool create) is its own plain reason.
int FailForPool(Output& output, const PoolError& error);

// The messages of the pool's failures.
extern const char kTextPoolNotOpened[];
extern const char kTextPoolEmpty[];

}  // namespace flash
