// The table of mirel-flash's command line: its commands, and its options
// with the value each takes, how that value is checked and which commands
// take it. The parser, the help pages and the refusal of an option given
// to a command that does not take it are all made from these rows.
#pragma once

#include "cli/Options.h"

#include <cstdint>
#include <string>
#include <vector>

namespace flash {

constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr uint32_t kDefaultWaitSeconds = 30;  // --wait without a value

// The commands as the command line names them. The pool's verbs share one
// row: "pool", whose help is that of all of them.
struct CommandRow {
  Command command;
  const char* name;
  const char* arguments;  // after the name in the usage line
  const char* argument;   // what it takes, for the parse errors ("FILE"); empty: nothing
};
const std::vector<CommandRow>& CommandRows();
const CommandRow* CommandNamed(const std::string& name);

enum class OptionId {
  Serial,
  Port,
  All,
  Count,
  Wait,
  DryRun,
  Sha256,
  TrustedKey,
  RequireSignature,
  Log,
  Serials,
  Unassigned,
  MaxFailures,
  Json,
  Quiet,
  Verbose,
  Help,
  Version,
};

enum class OptionValue {
  None,      // a flag
  One,       // one value, the next word or after '='
  Repeated,  // one value each time it is given
  Attached,  // optional, and only ever attached to it (-w10, --wait=10)
};

struct OptionRow {
  OptionId id;
  const char* names;  // for the parser: "-s,--serial"
  const char* shown;  // as help shows them: "-s, --serial N"
  OptionValue value;
  std::vector<Command> commands;  // the commands that take it; empty: every command
  // Checks what was given (one word per time it was given; none for a
  // flag) and stores it in `options`; why it is refused, else empty.
  // Empty for the ones the parser handles itself (wait, help, version).
  std::string (*take)(const std::vector<std::string>& values, Options* options);
  // The refusal for a command that does not take it; empty: the commands
  // that do are named.
  std::string (*misplaced)(Command command);
};
const std::vector<OptionRow>& OptionRows();
const OptionRow& Row(OptionId id);

// Its long name: "--serial".
std::string LongName(const OptionRow& row);
bool Takes(Command command, OptionId id);
// The options `command` takes that pick among several devices ("--serial",
// "--port", "--all"), for the hints that name them.
std::vector<std::string> DevicePickers(Command command);
// Why `command` refuses the option.
std::string MisplacedText(const OptionRow& row, Command command);

// A serial number as the command line gives it, for `what` ("--serial");
// why it is refused, else empty.
std::string TakeSerial(const std::string& what, const std::string& text, uint16_t* serial);

}  // namespace flash
