// The launcher's text reports of a MirelDevice, and reading them back for
// tests that run a program under the launcher; the formats are described
// in mirel-emulator --help.
#pragma once

#include "device/MirelDevice.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirel {

// One line per log entry.
void WriteLog(std::ostream& out, const std::vector<LogEntry>& log);
// The line of one entry, without its line end.
std::string LogLineText(const LogEntry& entry);
// Written memory as "AAAAAAAA: HEX" lines of at most kDumpLineBytes bytes.
constexpr size_t kDumpLineBytes = 32;
void WriteDump(std::ostream& out, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& ranges);

// Writes the log and the dump of a device to their files (an empty name:
// none); returns the files that could not be written.
std::vector<std::string> WriteReports(const MirelDevice& device, const std::string& logFile,
                                      const std::string& dumpFile);

// Reading the reports back.
namespace reports {

// One line of the log: its first word ("vendor", "frame", ...), its
// key=value pairs and its bare words (such as "malformed").
struct LogLine {
  std::string kind;
  std::map<std::string, std::string> fields;
  std::set<std::string> flags;

  bool IsFrame() const { return kind == "frame"; }
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  // A field as a number (decimal or 0x hex); 0 when it is missing.
  uint64_t Number(const std::string& key) const;
  std::vector<uint8_t> Payload() const;
};

// Every line of the log; none when the file is missing.
std::vector<LogLine> ReadLog(const std::string& path);
// Only the frames, in arrival order.
std::vector<LogLine> Frames(const std::vector<LogLine>& log);

// The dump as stretches of adjacent bytes, ascending: [address, bytes].
using Ranges = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;
Ranges ReadDump(const std::string& path);

}  // namespace reports

}  // namespace mirel
