/*
 * Appends JSON records to a file and supplies the absolute path, UTC time and host name as text.
 * Open and Append hand their work to m_file and turn an error code into a message that starts with
 * the path; Error returns a copy of the last one. All three take the same mutex, so a message is
 * never read half written.
 */
#include "run/ProductionRecord.h"

#include "output/Text.h"
#include "platform/Host.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace flash {

namespace {

constexpr int kMillisecondsPerSecond = 1000;

}  // namespace

const char kTextRecordNotOpened[] = "Cannot open the record";
const char kTextRecordLost[] = "The record could not be written";

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  // On failure the path comes back as given. Otherwise dots are folded by text alone, without
  // asking the disk: /a/b/../c becomes /a/c even if b is a symlink.
  return error ? path : absolute.lexically_normal().string();
}

bool ProductionRecord::Open(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_path = path;
  const int error = m_file.Open(path);
  if (error == 0) return true;
  // A record must be a file on a disk: a FIFO or terminal has no fsync.
  m_error = Printable(path) + ": " + (error == EINVAL ? "not a regular file" : std::strerror(error));
  return false;
}

bool ProductionRecord::Append(const Json& record) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (!m_file.IsOpen()) return true;
  // Indent -1 keeps the JSON on one line, and dump escapes newlines inside strings, so the one
  // added here is the only raw one. Invalid UTF-8 is replaced; the default handler would throw.
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  size_t written = 0;
  const int error = m_file.Append(line, &written);
  if (error == 0) return true;
  // The rest of a short write is not sent: the record says what was lost.
  if (error == platform::DurableAppend::kShortWrite)
    m_error = Printable(m_path) + ": only " + std::to_string(written) + " of " + std::to_string(line.size()) +
              " bytes of a record were written";
  else
    m_error = Printable(m_path) + ": " + std::strerror(error);
  return false;
}

std::string ProductionRecord::Error() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_error;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(sinceEpoch / kMillisecondsPerSecond);
  const tm utc = platform::UtcCalendar(seconds);
  // sizeof counts the terminating null, which strftime needs room for: 19 characters and 1.
  char text[sizeof "2026-12-16T23:59:01"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return Format("%s.%03dZ", text, static_cast<int>(sinceEpoch % kMillisecondsPerSecond));
}

std::string HostName() {
  return platform::HostName();
}

}  // namespace flash
