/*
 * Keeps the command line's rules as data: one table of commands, one of options, and for most
 * options a function that checks the words given and stores the result in Options. A take function
 * answers with an empty string when it accepts and with the refusal's wording when it does not.
 * Takes() asks a row whether a command may have the option; if not, MisplacedText() words the
 * refusal, from the row's own function or from its list of commands. Row() and LongName() rest on
 * how the rows are written, so a new option needs a full row here.
 */
#include "cli/OptionTable.h"

#include "output/Text.h"

#include <algorithm>
#include <cctype>

namespace flash {

namespace {

// Inclusive, as the refusal's "1 to %u" tells the user; the wording takes the number from here.
constexpr uint32_t kLargestCount = 1000000;
constexpr size_t kSha256Digits = 64;
constexpr size_t kMostUnassigned = 16;  // --unassigned given more often is surely a mistake
constexpr unsigned kMostFailures = 1000000;

// Filled during static initialization, so another file's static initializer must not rely on it.
// The single PoolShow row stands for the pool's verbs.
const std::vector<CommandRow> kCommandRows = {
    {Command::List, "list", "", ""},
    {Command::Info, "info", "", ""},
    {Command::Update, "update", " FILE", "FILE"},
    {Command::Inspect, "inspect", " FILE", "FILE"},
    {Command::Station, "station", " FILE", "FILE"},
    {Command::SetSerial, "set-serial", " N", "N"},
    {Command::PoolShow, "pool",
     " create POOL FIRST-LAST | show POOL |\n"
     "       free POOL SERIAL | retire POOL SERIAL",
     "VERB"},
};

// A command's name in a refusal; the pool's verbs are the pool command.
const char* NameOf(Command command) {
  // A pool verb other than PoolShow has no row of its own and falls through to the name after the
  // loop.
  for (const CommandRow& row : kCommandRows)
    if (row.command == command) return row.name;
  return "pool";
}

// Upper and lower case digits both pass. The lambda takes unsigned char because isxdigit is
// undefined for a negative char, which a byte above 127 can be.
bool IsSha256(const std::string& text) {
  return text.size() == kSha256Digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Reads the last word, so values must not be empty: back() on an empty vector is undefined. The
// same holds for the other functions here that use back(). The serial is stored only once it has
// been accepted.
std::string TakeSerialOption(const std::vector<std::string>& values, Options* o) {
  uint16_t serial = 0;
  const std::string bad = TakeSerial("--serial", values.back(), &serial);
  if (bad.empty()) o->serial = serial;
  return bad;
}

// Checks every port before storing, so one bad name among several leaves o->ports as it was.
std::string TakePorts(const std::vector<std::string>& values, Options* o) {
  for (const std::string& port : values)
    if (!IsPortName(port)) return "--port: '" + port + "' is not a USB port (the bus and the hub ports, as in 1-4.2)";
  o->ports = values;
  return "";
}

std::string TakeCount(const std::vector<std::string>& values, Options* o) {
  const auto count = ParseNumber(values.back(), kLargestCount);
  // ParseNumber is given only the upper limit, so 0 is refused here: "--count 0" gets the same
  // answer as a word that is no number.
  if (!count || *count == 0)
    return Format("--count: '%s' is not a number of devices (1 to %u)", values.back().c_str(), kLargestCount);
  o->count = *count;
  return "";
}

std::string TakeSha256(const std::vector<std::string>& values, Options* o) {
  // Stored as typed, upper or lower case; a comparison with a computed digest has to allow for
  // both.
  if (!IsSha256(values.back())) return "--sha256: '" + values.back() + "' is not a SHA-256 (64 hexadecimal digits)";
  o->checks.sha256 = values.back();
  return "";
}

std::string TakeLog(const std::vector<std::string>& values, Options* o) {
  if (values.back().empty()) return "--log: the file name is empty";
  o->logFile = values.back();
  return "";
}

std::string TakeSerials(const std::vector<std::string>& values, Options* o) {
  if (values.back().empty()) return "--serials: the pool's name is empty";
  o->pool = values.back();
  return "";
}

// Appends to o->unassigned instead of replacing it. Words ahead of a refused one are already
// stored by then: with "7 x", 7 stays in the list although the answer is a refusal.
std::string TakeUnassigned(const std::vector<std::string>& values, Options* o) {
  if (values.size() > kMostUnassigned) return Format("--unassigned is given at most %zu times", kMostUnassigned);
  for (const std::string& text : values) {
    uint16_t serial = 0;
    const std::string bad = TakeSerial("--unassigned", text, &serial);
    if (!bad.empty()) return bad;
    o->unassigned.push_back(serial);
  }
  return "";
}

// Works like TakeCount: 0 is refused apart from the upper limit, and o->maxFailures changes only
// on success.
std::string TakeMaxFailures(const std::vector<std::string>& values, Options* o) {
  const auto most = ParseNumber(values.back(), kMostFailures);
  if (!most || *most == 0)
    return Format("--max-failures: '%s' is not a number of failures (1 to %u)", values.back().c_str(), kMostFailures);
  o->maxFailures = *most;
  return "";
}

// A count for other commands than update --all is no count of devices.
std::string CountMisplaced(Command) {
  return "--count applies to update --all and station only";
}

// There are two reasons for a refusal: a station waits anyway, while the other commands missing
// from the --wait row open no device.
std::string WaitMisplaced(Command command) {
  if (command == Command::Station) return "--wait: a station waits for devices until stopped";
  return "--wait needs a device; this command uses none";
}

// Where --serials is missing, as where the command numbers no board.
std::string UnassignedMisplaced(Command) {
  return "--unassigned applies with --serials only";
}

using C = Command;

}  // namespace

const std::vector<CommandRow>& CommandRows() {
  return kCommandRows;
}

// Gives nullptr for a name without a row, which includes "help". The pointer leads into the
// constant table and stays valid while the program runs.
const CommandRow* CommandNamed(const std::string& name) {
  for (const CommandRow& row : kCommandRows)
    if (name == row.name) return &row;
  return nullptr;
}

// Leaves *serial alone when it refuses. The limit 0xFFFF is what lets the cast to uint16_t keep
// the whole value: 65535 fits, and 65536 is meant to be refused before it could wrap to 0.
std::string TakeSerial(const std::string& what, const std::string& text, uint16_t* serial) {
  const auto value = ParseNumber(text, kLargestSerial);
  if (!value)
    return Format("%s: '%s' is not a serial number (0 to %u, or 0x0 to %s)", what.c_str(), text.c_str(), kLargestSerial,
                  Hex(kLargestSerial, kHex16).c_str());
  *serial = static_cast<uint16_t>(*value);
  return "";
}

// In the order help shows them.
const std::vector<OptionRow>& OptionRows() {
  using V = OptionValue;
  // Built on the first call and shared after that. The order of a row's commands is also the order
  // in which its refusal names them, and its names must hold a long name starting with "--", which
  // LongName() looks for.
  static const std::vector<OptionRow> rows = {
      {OptionId::Serial,
       "-s,--serial",
       "-s, --serial N",
       V::One,
       {C::Info, C::Update, C::SetSerial},
       TakeSerialOption,
       nullptr},
      {OptionId::Port,
       "-p,--port",
       "-p, --port PORT",
       V::Repeated,
       {C::Info, C::Update, C::Station, C::SetSerial},
       TakePorts,
       nullptr},
      {OptionId::All,
       "-a,--all",
       "-a, --all",
       V::None,
       {C::Update},
       [](const std::vector<std::string>&, Options* o) {
         o->all = true;
         return std::string();
       },
       nullptr},
      {OptionId::Count, "-c,--count", "-c, --count N", V::One, {C::Update, C::Station}, TakeCount, CountMisplaced},
      {OptionId::Wait,
       "-w,--wait",
       "-w, --wait[=SECONDS]",
       V::Attached,
       {C::List, C::Info, C::Update, C::SetSerial},
       nullptr,
       WaitMisplaced},
      {OptionId::DryRun,
       "-n,--dry-run",
       "-n, --dry-run",
       V::None,
       {C::Update, C::Station, C::SetSerial},
       [](const std::vector<std::string>&, Options* o) {
         o->dryRun = true;
         return std::string();
       },
       nullptr},
      {OptionId::Sha256,
       "--sha256",
       "    --sha256 HEX",
       V::One,
       {C::Update, C::Inspect, C::Station},
       TakeSha256,
       nullptr},
      {OptionId::TrustedKey,
       "--trusted-key",
       "    --trusted-key FILE",
       V::Repeated,
       {C::Update, C::Inspect, C::Station},
       [](const std::vector<std::string>& values, Options* o) {
         // Keeps the file names as given; no key file is opened at this point.
         o->checks.trustedKeys = values;
         return std::string();
       },
       nullptr},
      {OptionId::RequireSignature,
       "--require-signature",
       "    --require-signature",
       V::None,
       {C::Update, C::Inspect, C::Station},
       [](const std::vector<std::string>&, Options* o) {
         o->checks.requireSignature = true;
         return std::string();
       },
       nullptr},
      {OptionId::Log, "--log", "    --log FILE", V::One, {C::Update, C::Station, C::SetSerial}, TakeLog, nullptr},
      {OptionId::Serials, "--serials", "    --serials POOL", V::One, {C::Update, C::Station}, TakeSerials, nullptr},
      {OptionId::Unassigned,
       "--unassigned",
       "    --unassigned N",
       V::Repeated,
       {C::Update, C::Station},
       TakeUnassigned,
       UnassignedMisplaced},
      {OptionId::MaxFailures, "--max-failures", "    --max-failures N", V::One, {C::Station}, TakeMaxFailures, nullptr},
      {OptionId::Json,
       "--json",
       "    --json",
       V::None,
       {},
       [](const std::vector<std::string>&, Options* o) {
         o->json = true;
         return std::string();
       },
       nullptr},
      // Only the commands that draw progress have any to leave out.
      {OptionId::Quiet,
       "-q,--quiet",
       "-q, --quiet",
       V::None,
       {C::Update, C::Station},
       [](const std::vector<std::string>&, Options* o) {
         o->quiet = true;
         return std::string();
       },
       nullptr},
      // Only the commands that open a device have a link to tell about.
      {OptionId::Verbose,
       "-v,--verbose",
       "-v, --verbose",
       V::None,
       {C::List, C::Info, C::Update, C::Station, C::SetSerial},
       [](const std::vector<std::string>&, Options* o) {
         o->verbose = true;
         return std::string();
       },
       nullptr},
      {OptionId::Help, "-h,--help", "-h, --help", V::None, {}, nullptr, nullptr},
      {OptionId::Version, "-V,--version", "-V, --version", V::None, {}, nullptr, nullptr},
  };
  return rows;
}

// The result of the search is dereferenced unchecked, so every OptionId must have a row; an
// enumerator added without one would read past the end of the table.
const OptionRow& Row(OptionId id) {
  const std::vector<OptionRow>& rows = OptionRows();
  return *std::find_if(rows.begin(), rows.end(), [id](const OptionRow& row) { return row.id == id; });
}

// Cuts from the first "--" on: "-s,--serial" gives "--serial" from position 3, and "--log" is kept
// whole from position 0.
std::string LongName(const OptionRow& row) {
  const std::string names = row.names;
  return names.substr(names.find("--"));
}

bool Takes(Command command, OptionId id) {
  const OptionRow& row = Row(id);
  return row.commands.empty() || std::find(row.commands.begin(), row.commands.end(), command) != row.commands.end();
}

// The order is fixed by the list in the loop, not by the table. Update gives all three names, info
// --serial and --port, station --port alone, and list an empty vector.
std::vector<std::string> DevicePickers(Command command) {
  std::vector<std::string> pickers;
  for (OptionId id : {OptionId::Serial, OptionId::Port, OptionId::All})
    if (Takes(command, id)) pickers.push_back(LongName(Row(id)));
  return pickers;
}

// Meant for an option that Takes() denies. A row with an empty command list applies everywhere,
// and here it would produce a sentence naming no command.
std::string MisplacedText(const OptionRow& row, Command command) {
  if (row.misplaced != nullptr) return row.misplaced(command);
  std::string names;
  for (size_t i = 0; i < row.commands.size(); ++i) {
    // The last name is joined with "and", the ones between with a comma: three commands read
    // "update, inspect and station", two read "update and station", and one stands alone.
    if (i > 0) names += i + 1 == row.commands.size() ? " and " : ", ";
    names += NameOf(row.commands[i]);
  }
  return LongName(row) + " applies to " + names + " only";
}

}  // namespace flash
