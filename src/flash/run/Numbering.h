// Numbering boards from a pool of serial numbers (--serials): which boards
// take a number, and the pool's steps around a board's run, in order:
// reserve (committed) before anything is erased; the run; the number given
// back when set-info was never sent; set-info and the read-back; the number
// marked assigned (committed) before the result is 0. Where the number may
// be on the board it is marked failed and never handed out again.
#pragma once

#include "output/Output.h"
#include "pool/SerialPool.h"
#include "platform/StopSignals.h"
#include "run/UpdateRun.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace flash {

class Numbering {
 public:
  // `unassigned`: the serials that mark a board not numbered yet.
  Numbering(std::unique_ptr<SerialPool> pool, std::set<uint16_t> unassigned, std::string host, std::string sha256);

  // The first of `unassigned` that is a free number of the pool, if one:
  // a board with it could not be told from the one that gets it.
  std::optional<uint16_t> FreeUnassigned();

  // Before the run of the board open as `device` (its job knows its
  // serial): a number reserved for it when it takes one, or in a dry run
  // the number it would get. False when it cannot have one: the job is
  // finished and the device closed.
  bool Before(DeviceJob& job, kpUsbUpdateDevice& device, bool dryRun);
  // After the run: the number given back, or given to the board and
  // marked; the job's outcome then published.
  void After(DeviceJob& job, const StopSignals& stop);

 private:
  bool Takes(uint16_t serial) const { return m_unassigned.count(serial) > 0; }
  // Set-info and the read-back, then the number marked.
  void Store(DeviceJob& job, uint16_t number);
  // The number never reached the board: free again.
  void GiveBack(DeviceJob& job, uint16_t number);

  std::unique_ptr<SerialPool> m_pool;
  const std::set<uint16_t> m_unassigned;
  const std::string m_host;
  const std::string m_sha256;
  std::mutex m_lock;  // one pool step at a time: a station's runs share the pool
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

// A board's whole run: the numbering's steps (when there is one) around
// the update run of RunDevice.
void RunBoard(DeviceJob& job, kpUsbUpdateDevice& device, const RunInput& input, const StopSignals& stop, Output& output,
              Numbering* numbering);

// A failed pool step told as every command tells it, its status returned:
// a pool that cannot be used is "Cannot open the serial pool" with why; a
// refusal (a bad argument, a location with a password, something in the
// way of pool create) is its own plain reason.
int FailForPool(Output& output, const PoolError& error);

// The messages of the pool's failures.
extern const char kTextPoolNotOpened[];
extern const char kTextPoolEmpty[];

}  // namespace flash
