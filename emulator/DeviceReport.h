// The launcher's text reports of a MirelDevice; the formats are described
// in mirel-emulator --help.
#pragma once

#include "MirelDevice.h"

#include <ostream>

namespace mirel {

// One line per log entry.
void WriteLog(std::ostream& out, const std::vector<LogEntry>& log);
// Written memory as "AAAAAAAA: HEX" lines of at most kDumpLineBytes bytes.
constexpr size_t kDumpLineBytes = 32;
void WriteDump(std::ostream& out,
               const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& ranges);

}  // namespace mirel
