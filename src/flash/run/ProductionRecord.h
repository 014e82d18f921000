// The production record (--log FILE): one JSON line per device and run,
// appended to a file that several stations may share. Each line goes out
// whole in one write and is on the disk (fsync) before Append returns, so
// a power cut loses no finished record and no two writers mix their lines.
#pragma once

#include "output/Output.h"
#include "platform/DurableAppend.h"

#include <mutex>
#include <string>

namespace flash {

class ProductionRecord {
 public:
  ProductionRecord() = default;
  ProductionRecord(const ProductionRecord&) = delete;
  ProductionRecord& operator=(const ProductionRecord&) = delete;

  // Opens `path` for appending, created (mode 0644 less the umask) if it is
  // not there. False, with the reason in Error(), when it cannot be.
  bool Open(const std::string& path);
  bool IsOpen() const { return m_file.IsOpen(); }
  // Appends the record as one line and flushes it to the disk. False, with
  // the reason in Error(), when it did not all get there; a record that
  // could not be opened takes nothing and says true.
  bool Append(const Json& record);
  // Why the last Open or Append failed, with the file's name.
  std::string Error() const;

 private:
  platform::DurableAppend m_file;
  std::string m_path;
  std::string m_error;
  mutable std::mutex m_lock;  // one line at a time, in the order written
};

// The messages for a record that cannot be opened (73, before any device
// is touched) or written (74).
extern const char kTextRecordNotOpened[];
extern const char kTextRecordLost[];
// The path made absolute, as a record names the image.
std::string AbsolutePath(const std::string& path);

// "2026-12-16T23:59:01.123Z": the current time in UTC, to the millisecond.
std::string UtcNow();
// The machine's name, for the records' "host".
std::string HostName();

}  // namespace flash
