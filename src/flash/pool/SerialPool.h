// A pool of serial numbers that a production line hands out to its boards,
// one committed transaction a step, so that no number is ever handed out
// twice: not by two boards at once, not by two stations, not after a crash.
// The pool lives in a database; which one is known only to the table of
// backends (SerialPool.cpp) and to the backend's own unit. The rules of the
// steps (which state each one takes a number from, what it records) and the
// texts of their refusals are here, above the backends, once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace flash {

// Why a pool step failed. The message is ours, for standard error and the
// JSON "detail", and never carries a credential. Its exit status is
// StatusFor(PoolError) (output/ExitStatus.h).
class PoolError : public std::runtime_error {
 public:
  enum Kind {
    Unreachable,  // cannot be opened or reached (a missing file, a server that does not answer)
    NotAPool,     // opened, but holds no pool (garbage, an empty file, no table)
    Exists,       // pool create: something is there already (a pool, or anything else)
    Refused,      // a person's step or a range refused (a free number freed, a range past 65534)
    BadLocation,  // the location itself is refused (a URI with a password)
    Failed,       // a step failed on a pool that was open
  };
  PoolError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

// The states of a number, as the pool's tables spell them.
//   free      never handed out (or given back, or freed by a person)
//   reserved  handed out to a board whose run is not settled: it may be on it
//   retired   a reserved number a person took out for good: it may be on a board
//   assigned  on the board that had serial_before, read back
//   failed    set-info was sent but the read-back showed another number
extern const char kStateFree[];
extern const char kStateReserved[];
extern const char kStateRetired[];
extern const char kStateAssigned[];
extern const char kStateFailed[];
// Every state, in the order pool show counts them.
extern const char* const kPoolStates[5];

// The serial the board leaves its maker with: never a number of a pool.
constexpr uint16_t kErasedSerial = 0xFFFF;

// One number of the pool and what its row records: the host, place (port)
// and time of its reservation, and once assigned the board's serial before
// and the image's SHA-256.
struct PoolNumber {
  uint16_t serial = 0;
  std::string state;
  std::string host;
  std::string port;
  std::string time;  // UTC, as the production record writes it
  std::optional<uint16_t> serialBefore;
  std::string sha256;
};

// How a pool stands (pool show).
struct PoolStanding {
  uint32_t free = 0;
  uint32_t reserved = 0;
  uint32_t retired = 0;
  uint32_t assigned = 0;
  uint32_t failed = 0;
  std::vector<PoolNumber> out;  // every reserved, retired and failed number, lowest first
  // Adds `count` numbers in `state` to its count.
  void Count(const std::string& state, uint32_t count);
};

// What a board's run records with a step.
struct BoardMarks {
  uint16_t serialBefore = 0;
  std::string sha256;
  std::string host;
  std::string port;
  std::string time;
};

// The steps that move one number from some states to another; each has one
// rule (SerialPool.cpp) that every backend applies in one transaction.
enum class PoolStep { GiveBack, Assign, Fail, Retire, Free, Settle };

// Every step is one transaction, committed (durably) before it returns, or
// a PoolError with nothing changed. A step whose outcome is unknown (the
// connection lost while it ran) is a PoolError too, and may have been
// committed: the caller treats the number as possibly handed out.
class SerialPool {
 public:
  virtual ~SerialPool() = default;

  // Step 1: the lowest free number, now reserved for `host` and `port` at
  // `time`; none when no number is left.
  virtual std::optional<uint16_t> Reserve(const std::string& host, const std::string& port,
                                          const std::string& time) = 0;
  // Step 3: a reserved number that never reached a board is free again.
  void GiveBack(uint16_t serial);
  // Step 5: the reserved number is on the board that had `serialBefore`.
  void MarkAssigned(uint16_t serial, uint16_t serialBefore, const std::string& sha256, const std::string& time);
  // The reserved number may be on a board: never handed out again.
  void MarkFailed(uint16_t serial, const std::string& time);
  // A board arrived carrying `serial`, which the pool holds as reserved or
  // retired: it is assigned to that board now, with what `marks` records
  // (its serial before, the image, the host, place and time of this run).
  void Settle(uint16_t serial, const BoardMarks& marks);

  // The number Reserve would take now (a dry run); nothing changes.
  virtual std::optional<uint16_t> LowestFree() = 0;
  // The `count` lowest free numbers, lowest first (fewer when fewer are
  // free): what a dry run's boards would get in turn; nothing changes.
  virtual std::vector<uint16_t> FreeNumbers(size_t count) = 0;
  // The number's row; none when it is not a number of the pool.
  virtual std::optional<PoolNumber> Lookup(uint16_t serial) = 0;
  // Whether `serial` is a free number of the pool (--unassigned check).
  bool IsFree(uint16_t serial);
  // Every count and every number that is out, as one snapshot.
  virtual PoolStanding Show() = 0;

  // pool free: a reserved, retired or failed number made free after a
  // person checked that it is on no board; Refused otherwise, saying why.
  void Free(uint16_t serial);
  // pool retire: a reserved number that may be on a board, never handed
  // out again; Refused unless it is reserved.
  void Retire(uint16_t serial);

  // "the serial pool LOCATION", the location without any credential.
  virtual std::string Name() const = 0;

 protected:
  // Applies the rule of `step` to the row of `serial` in one transaction:
  // true when the row was in one of the step's states and has changed.
  virtual bool Apply(PoolStep step, uint16_t serial, const BoardMarks& marks) = 0;

 private:
  void Expect(PoolStep step, uint16_t serial, const BoardMarks& marks);
};

// What a step does to a row, for the backends that write its SQL: the
// states it takes a number from, the state it leaves, and what happens to
// each other column.
enum class ColumnChange { Keep, Clear, Set };
struct StepRule {
  PoolStep step;
  const char* verb;               // "give back", as refusals say it
  std::vector<const char*> from;  // the states the step takes a number from
  const char* to;
  ColumnChange host, port, time, serialBefore, sha256;
};
const StepRule& RuleOf(PoolStep step);
// The UPDATE of one step: `Parameter(n)` spells the n-th parameter in the
// backend's SQL (1: serial, 2: serial_before, 3: image_sha256, 4: host,
// 5: port, 6: time), each one a text the SQL casts where it needs a number.
std::string StepSql(PoolStep step, std::string (*Parameter)(int));
// The values of those parameters, in that order.
std::vector<std::string> StepValues(uint16_t serial, const BoardMarks& marks);

// True for postgresql:// and postgres:// locations; anything else is a file.
bool IsServerPool(const std::string& where);
// The location as every message, event, record and listing shows it: a
// file's path, a server's URI without any credential.
std::string PoolDisplayName(const std::string& where);

// The existing pool at `where`; only CreateSerialPool makes one.
std::unique_ptr<SerialPool> OpenSerialPool(const std::string& where);
// Makes the pool at `where` with the free numbers first..last. Refused
// (and nothing made) when first > last or the range holds kErasedSerial;
// Exists when anything is at `where` already, which is left as it was.
void CreateSerialPool(const std::string& where, uint16_t first, uint16_t last);

}  // namespace flash
