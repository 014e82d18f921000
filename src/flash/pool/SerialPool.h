// A pool of serial numbers that a production line hands out to its boards,
// one committed transaction a step, so that no number is ever handed out
// twice: not by two boards at once, not by two stations, not after a crash.
// The pool lives in a database; which one is known only to OpenSerialPool
// and CreateSerialPool (SerialPool.cpp) and to the backend's own unit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace flash {

// Why a pool step failed. The message is ours, for standard error and the
// JSON "detail", and never carries a credential.
class PoolError : public std::runtime_error {
 public:
  enum Kind {
    Unreachable,  // cannot be opened or reached (a missing file, a server that does not answer)
    NotAPool,     // opened, but holds no pool (garbage, an empty file, no table)
    Exists,       // pool create: there is a pool there already
    Refused,      // pool free: the number is free or assigned, or not in the pool
    BadLocation,  // the location itself is refused (a URI with a password)
    Failed,       // a step failed on a pool that was open
  };
  PoolError(Kind kind, const std::string& what) : std::runtime_error(what), m_kind(kind) {}
  Kind kind() const { return m_kind; }

 private:
  Kind m_kind;
};

// One number that is out: reserved or failed.
struct PoolNumber {
  uint16_t serial = 0;
  std::string state;  // "reserved" or "failed"
  std::string host;
  std::string port;
  std::string time;  // UTC, as the production record writes it
};

// How a pool stands (pool show).
struct PoolStanding {
  uint32_t free = 0;
  uint32_t reserved = 0;
  uint32_t assigned = 0;
  uint32_t failed = 0;
  std::vector<PoolNumber> out;  // every reserved and failed number, lowest first
};

// Every step is one transaction, committed (durably) before it returns, or
// a PoolError with nothing changed.
class SerialPool {
 public:
  virtual ~SerialPool() = default;

  // Step 1: the lowest free number, now reserved for `host` and `port` at
  // `time`; none when no number is left.
  virtual std::optional<uint16_t> Reserve(const std::string& host, const std::string& port,
                                          const std::string& time) = 0;
  // Step 3: a reserved number that never reached a board is free again.
  virtual void GiveBack(uint16_t serial) = 0;
  // Step 5: the number is on the board that had `serialBefore`.
  virtual void MarkAssigned(uint16_t serial, uint16_t serialBefore, const std::string& sha256,
                            const std::string& time) = 0;
  // The number may be on a board: never handed out again.
  virtual void MarkFailed(uint16_t serial, const std::string& time) = 0;

  // The number Reserve would take now (a dry run); nothing changes.
  virtual std::optional<uint16_t> LowestFree() = 0;
  // The `count` lowest free numbers, lowest first (fewer when fewer are
  // free): what a dry run's boards would get in turn; nothing changes.
  virtual std::vector<uint16_t> FreeNumbers(size_t count) = 0;
  // Whether `serial` is a free number of the pool (--unassigned check).
  virtual bool IsFree(uint16_t serial) = 0;
  virtual PoolStanding Show() = 0;
  // pool free: a reserved or failed number made free after a person checked
  // the board; a free or assigned one, or one outside the pool, is Refused.
  virtual void Free(uint16_t serial) = 0;
};

// True for postgresql:// and postgres:// locations; anything else is a file.
bool IsServerPool(const std::string& where);
// The location as every message, event, record and listing shows it: a
// file's path, a server's URI without any credential.
std::string PoolDisplayName(const std::string& where);

// The existing pool at `where`; only CreateSerialPool makes one.
std::unique_ptr<SerialPool> OpenSerialPool(const std::string& where);
// Makes the pool at `where` with the free numbers first..last (first <= last).
void CreateSerialPool(const std::string& where, uint16_t first, uint16_t last);

}  // namespace flash
