// What the record says about where and when: the machine's name and the
// time of day in UTC.
#pragma once

#include <ctime>
#include <string>

namespace platform {

// This machine's name, in UTF-8; empty when it cannot be had.
std::string HostName();
// `seconds` since the epoch as a UTC calendar time.
std::tm UtcCalendar(std::time_t seconds);

}  // namespace platform
