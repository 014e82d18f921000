/*
 * Gets the host name and UTC time from POSIX calls.
 */
#include "platform/Host.h"

#include <climits>
#include <unistd.h>

namespace platform {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The last byte stays zero, so the name is always ended.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

std::tm UtcCalendar(std::time_t seconds) {
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return utc;
}

}  // namespace platform
