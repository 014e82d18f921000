// What a command of mirel-flash is asked to do, as the command line gave
// it: what every room below the command line reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace flash {

// What a firmware file is checked against besides the run rules.
struct FileChecks {
  std::string sha256;                    // --sha256: its digest must be this (64 hex digits); empty: any
  std::vector<std::string> trustedKeys;  // --trusted-key, besides the trust folder's keys
  bool requireSignature = false;         // --require-signature
};

enum class Command { List, Info, Update, Inspect, Station, SetSerial, PoolCreate, PoolShow, PoolFree, PoolRetire };

struct Options {
  Command command = Command::List;
  std::string file;                     // update, inspect and station
  std::optional<uint16_t> serial;       // --serial
  std::optional<uint32_t> waitSeconds;  // --wait
  std::string logFile;                  // --log: empty for none
  std::optional<unsigned> maxFailures;  // --max-failures
  std::vector<std::string> ports;       // --port, each well formed ("1-4.2")
  std::optional<unsigned> count;        // --count: devices expected, or results
  bool all = false;
  bool dryRun = false;
  bool json = false;
  bool quiet = false;
  bool verbose = false;                      // the device link's own diagnostics too
  FileChecks checks;                         // update, inspect and station
  std::string pool;                          // --serials for update and station; the POOL of the pool commands
  std::vector<uint16_t> unassigned;          // --unassigned: the serials of boards not numbered yet
  uint16_t newSerial = 0;                    // set-serial N; pool free/retire SERIAL
  uint16_t firstSerial = 0, lastSerial = 0;  // pool create FIRST-LAST
};

}  // namespace flash
