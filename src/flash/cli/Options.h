// The command line of mirel-flash: what it asks for, and reading it from
// the table of options (cli/OptionTable.h); the help wording is
// cli/HelpTexts.
#pragma once

#include "run/Request.h"

#include <string>

namespace flash {

struct ParsedCommandLine {
  enum class Kind {
    Run,    // carry out `options`
    Show,   // print `text` (help or version) on standard output, exit 0
    Error,  // a usage error described by `text`, which ends with the hint to --help
  };
  Kind kind = Kind::Error;
  Options options;
  std::string text;
  bool json = false;  // --json was given, for reporting an error
};

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace flash
