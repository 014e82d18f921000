/*
 * Gets the DNS host name as UTF-8 and the UTC time from the C runtime.
 */
#include "platform/Host.h"

#include "platform/WindowsText.h"

namespace platform {

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &length)) return "";
  // On success length leaves out the ending zero.
  return Utf8(name, length);
}

std::tm UtcCalendar(std::time_t seconds) {
  std::tm utc{};
  gmtime_s(&utc, &seconds);
  return utc;
}

}  // namespace platform
