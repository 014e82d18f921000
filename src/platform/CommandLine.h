// The program's arguments in UTF-8: on Windows read again as UTF-16 from the
// system (the narrow argv there is in the ANSI code page and loses what it
// cannot show), on POSIX argv as it is.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::vector<std::string> Arguments(int argc, char** argv);

}  // namespace platform
