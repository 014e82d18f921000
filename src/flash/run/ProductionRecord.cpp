#include "run/ProductionRecord.h"

#include "output/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

namespace flash {

namespace {

constexpr mode_t kRecordMode = 0644;
constexpr int kMillisecondsPerSecond = 1000;

}  // namespace

const char kTextRecordNotOpened[] = "Cannot open the record";
const char kTextRecordLost[] = "The record could not be written";

std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

ProductionRecord::~ProductionRecord() {
  if (m_fd >= 0) close(m_fd);
}

bool ProductionRecord::Open(const std::string& path) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_path = path;
  // O_APPEND: every write lands at the end, whoever else appends.
  m_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, kRecordMode);
  if (m_fd < 0) {
    m_error = Printable(path) + ": " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(m_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    // A record must be a file on a disk: a FIFO or terminal has no fsync.
    m_error = Printable(path) + ": not a regular file";
    close(m_fd);
    m_fd = -1;
    return false;
  }
  return true;
}

bool ProductionRecord::Append(const Json& record) {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_fd < 0) return true;
  const std::string line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  ssize_t written;
  do {
    written = write(m_fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);  // nothing was written then
  if (written < 0) {
    m_error = Printable(m_path) + ": " + std::strerror(errno);
    return false;
  }
  // The rest of a short write could land after another writer's line, so
  // it is not retried: the record says what was lost.
  if (static_cast<size_t>(written) != line.size()) {
    m_error = Printable(m_path) + ": only " + std::to_string(written) + " of " + std::to_string(line.size()) +
              " bytes of a record were written";
    return false;
  }
  if (fsync(m_fd) != 0) {
    m_error = Printable(m_path) + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

std::string ProductionRecord::Error() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_error;
}

std::string UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const time_t seconds = static_cast<time_t>(sinceEpoch / kMillisecondsPerSecond);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[sizeof "2026-12-16T23:59:01"];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  return Format("%s.%03dZ", text, static_cast<int>(sinceEpoch % kMillisecondsPerSecond));
}

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace flash
