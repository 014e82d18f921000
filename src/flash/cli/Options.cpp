/*
 * Turns argv into a ParsedCommandLine: options to run with, a text to show, or an error. The words
 * first pass TakeWait(), which takes out the wait, then BadOptionValue(), then CLI11; what CLI11
 * throws is reworded by ParseErrorText() or becomes a help or version text. After that
 * ParseCommandLine() checks the values kept as text, and last of all MisplacedOption() and
 * MisplacedSerialsOption() check whether the options fit the command and each other. The help
 * pages are laid out from two tables, kCommands and OptionTexts(), which are separate from the
 * checks, so a changed rule has to be changed in both places.
 */
#include "cli/Options.h"

#include "output/ExitStatus.h"
#include "output/Text.h"
#include "kpUpdateRules.h"
#include "platform/Folders.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace flash {

namespace {

constexpr uint32_t kDefaultWaitSeconds = 30;
// One day, 86400 seconds, the largest value a wait accepts.
constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;
constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr uint32_t kLargestCount = 1000000;
constexpr size_t kSha256Digits = 64;
// Shared by the early scan of argv and the CLI11 flag, so that both look for the same spelling.
constexpr char kJsonFlag[] = "--json";
constexpr char kEndOfOptions[] = "--";
// The wait is matched by hand in TakeWait() and never registered with CLI11, so looking it up in
// the app finds nothing.
constexpr char kWaitLong[] = "--wait";
constexpr char kWaitShort = 'w';
constexpr char kHelpCommand[] = "help";
constexpr char kTextNoCommand[] =
    "a command is required: list, info, update FILE, inspect FILE, station FILE, set-serial N, pool or help";
constexpr char kSetSerialCommand[] = "set-serial";
constexpr char kPoolCommand[] = "pool";
constexpr size_t kMostUnassigned = 16;  // --unassigned given more often is surely a mistake
constexpr unsigned kMostFailures = 1000000;
constexpr char kTextTryHelp[] = "try 'mirel-flash --help'";

// The commands, as help shows them.
struct CommandText {
  // The command whose options the help page lists; for the pool's row PoolShow stands for all the
  // verbs.
  Command command;
  const char* name;
  const char* arguments;  // after the name in the usage line
  const char* summary;    // the lines after the name in the list of commands
  const char* argument;   // what it takes, for the parse errors ("FILE"); empty: nothing
};
// Help lists the commands in this order. CommandNamed() searches the same table, so a command
// without an entry here is unknown to "help COMMAND" and to the error texts.
const CommandText kCommands[] = {
    {Command::List, "list", "",
     "every attached Mirel device, one line each: index, port,\n"
     "bus:address, serial, platform, and version text or\n"
     "\"empty\"; a device that cannot be opened shows why\n"
     "(access denied, busy, no reply, gone)",
     ""},
    {Command::Info, "info", "", "one device's version text, serial, platform and port", ""},
    {Command::Update, "update", " FILE",
     "program the firmware image FILE into one device (or every\n"
     "device, with --all): read, check, erase, program",
     "FILE"},
    {Command::Inspect, "inspect", " FILE",
     "what FILE holds: plain or scrambled, platform, base address,\n"
     "length, address range and block count, its SHA-256 and\n"
     "signature; no device needed",
     "FILE"},
    {Command::Station, "station", " FILE",
     "a production station: program every device plugged in,\n"
     "once, until stopped; the next device at a port is\n"
     "programmed once the one before has been taken out",
     "FILE"},
    {Command::SetSerial, kSetSerialCommand, " N",
     "give one device the serial number N (0 to 65535, decimal\n"
     "or 0x hex) with the bootloader's set-info command, keeping\n"
     "the 16 bytes it holds ahead of it, and read it back",
     "N"},
    {Command::PoolShow, kPoolCommand, " create POOL FIRST-LAST | show POOL | free POOL SERIAL",
     "a pool of serial numbers for --serials, in an SQLite file\n"
     "or a PostgreSQL database (postgresql://HOST/DATABASE, the\n"
     "password from ~/.pgpass or PGPASSFILE, never in the URI):\n"
     "create makes a new pool of the free numbers FIRST to LAST;\n"
     "show gives the counts by state and every reserved and\n"
     "failed number with host, port and time; free gives back a\n"
     "reserved or failed number once a person has checked its\n"
     "board (never an assigned one)",
     "VERB"},
};

// A file or folder of this build's trust folder, which the help names: a
// build from source reads its own sysconfdir, not the package's /etc.
std::string TrustFolderPath(const char* name) {
  return platform::JoinPath(kpTrustFolder(), name);
}

// The options, as help shows them, and the commands each applies to (none
// listed: every command).
struct OptionText {
  // Also the key by which OptionLines() recognizes two entries as the same option, so entries for
  // one option must spell it identically.
  const char* names;  // as help shows them
  std::string text;
  std::vector<Command> commands;
};
// The order matters twice: help prints the entries in it, and of two entries with the same names
// the general page keeps the first. The fuller text therefore has to stand ahead of the shorter
// one, as with --port, --wait and --dry-run.
const std::vector<OptionText>& OptionTexts() {
  // Built on first use, since several texts need Format() or the trust folder's path at run time.
  static const std::vector<OptionText> texts = {
      {"-s, --serial N",
       "the device with serial number N (decimal or 0x hex);\n"
       "without it (and --port), the only attached device",
       {Command::Info, Command::Update, Command::SetSerial}},
      {"-p, --port PORT",
       "the device plugged into USB port PORT, as Linux\n"
       "writes it: 1-4.2 is port 2 of the hub at port 4\n"
       "of bus 1; with --all, may be repeated: only those\n"
       "ports, each with a device; with station, only\n"
       "those ports",
       {Command::Update, Command::Station}},
      {"-p, --port PORT",
       "the device plugged into USB port PORT, as Linux\n"
       "writes it: 1-4.2 is port 2 of the hub at port 4\n"
       "of bus 1",
       {Command::Info, Command::SetSerial}},
      {"-a, --all", "update every attached device at once", {Command::Update}},
      {"-c, --count N",
       Format("with --all: exactly N devices (fewer: %d, more: %d,\n"
              "and nothing is touched); with station: stop after\n"
              "N results",
              kExitNoDevice, kExitUsage),
       {Command::Update, Command::Station}},
      {"-w, --wait[=SECONDS]",
       Format("wait up to SECONDS for the device to appear; the\n"
              "value attached (-w10, --wait=10), %u s without one;\n"
              "with --all, go on until 1 s passes without a new\n"
              "one, or until --count devices (or one at each of\n"
              "the ports) are there",
              kDefaultWaitSeconds)
           .c_str(),
       {Command::Update}},
      // The same option for the commands that take one device: no gathering.
      {"-w, --wait[=SECONDS]",
       Format("wait up to SECONDS for the device to appear; the\n"
              "value attached (-w10, --wait=10), %u s without one",
              kDefaultWaitSeconds)
           .c_str(),
       {Command::List, Command::Info, Command::SetSerial}},
      {"-n, --dry-run",
       "check the file against the device, say what would be\n"
       "done, and erase and program nothing; with --serials,\n"
       "reserve nothing and say which number each board\n"
       "would get",
       {Command::Update}},
      {"-n, --dry-run", "say what set-info would send, and send nothing", {Command::SetSerial}},
      {"    --sha256 HEX",
       "refuse the file unless its SHA-256 is HEX",
       {Command::Update, Command::Inspect, Command::Station}},
      {"    --trusted-key FILE",
       "also trust this minisign public key (repeatable),\n"
       "beside the *.pub files in\n" +
           TrustFolderPath(kpTrustedKeysFolder) + "/",
       {Command::Update, Command::Inspect, Command::Station}},
      {"    --require-signature",
       "refuse a file without a signature (FILE.minisig),\n"
       "as the line require-signature=true in\n" +
           TrustFolderPath(kpPolicyFile) + " does",
       {Command::Update, Command::Inspect, Command::Station}},
      {"    --log FILE",
       "append one JSON line per device and run to FILE,\n"
       "each on the disk before the next device at its port",
       {Command::Update, Command::Station, Command::SetSerial}},
      {"    --serials POOL",
       Format("number every board whose serial is unassigned\n"
              "from the pool POOL (an SQLite file or a\n"
              "postgresql:// URI, made by pool create): a number is reserved before anything is\n"
              "erased, given to the board with set-info after the\n"
              "image, read back and marked assigned; no number\n"
              "left: %d for that board, nothing erased",
              kExitNoDevice),
       {Command::Update, Command::Station}},
      {"    --unassigned N",
       "with --serials: a serial that marks a board not\n"
       "numbered yet (repeatable; default 0xffff)",
       {Command::Update, Command::Station}},
      {"    --max-failures N", "stop after N failed results", {Command::Station}},
      {"    --json", "one JSON object per line on standard output", {}},
      {"-q, --quiet", "no progress", {Command::Update, Command::Station}},
      {"-v, --verbose",
       "also the device link's own diagnostics (interface\n"
       "steps, libusb codes)",
       {Command::List, Command::Info, Command::Update, Command::Station, Command::SetSerial}},
      {"-h, --help", "show this text and exit", {}},
      {"-V, --version", "show the version and exit", {}},
  };
  return texts;
}

constexpr size_t kTextColumn = 24;  // where an option's text starts

// Lines after the first start at `column`.
std::string Indented(const std::string& text, size_t column) {
  // Only a newline adds spaces, so the caller places the first line itself, and column 0 gives the
  // text back unchanged. A text ending in a newline would get a trailing run of spaces, which is
  // why the tables' texts end without one.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out;
}

// A null command means the general page, where every entry applies.
bool AppliesTo(const OptionText& option, const Command* command) {
  if (command == nullptr || option.commands.empty()) return true;
  for (Command c : option.commands)
    if (c == *command) return true;
  return false;
}

// An option told differently for some commands is shown once in the
// general help, by its first (fullest) text.
std::string OptionLines(const Command* command) {
  std::string lines;
  std::vector<std::string> shown;
  for (const OptionText& option : OptionTexts()) {
    if (!AppliesTo(option, command)) continue;
    // For one command the entries sharing a name list different commands, so this check matters on
    // the general page: there the second "-p, --port PORT" is dropped.
    if (std::find(shown.begin(), shown.end(), option.names) != shown.end()) continue;
    shown.push_back(option.names);
    std::string head = std::string("  ") + option.names;
    // At least two spaces must separate name and text. "-w, --wait[=SECONDS]" makes a head of 22
    // characters, and 22 + 2 just fits 24; "    --require-signature" makes one of 25, so its text
    // starts on the next line, at the same column.
    head += head.size() + 2 <= kTextColumn ? std::string(kTextColumn - head.size(), ' ')
                                           : "\n" + std::string(kTextColumn, ' ');
    lines += head + Indented(option.text, kTextColumn) + "\n";
  }
  return lines;
}

std::string ExitStatusText() {
  // The arguments must follow the order of the rows. Two spaces, a number padded to four and one
  // more space put each text at column 7, where the continuation lines start as well.
  // kExitInterrupted is passed three times: for its own row, for the sentence on --all and for the
  // one on stations.
  return Format(
      "Exit status:\n"
      "  %-4d done\n"
      "  %-4d bad command line, more than one device without --serial, --port\n"
      "       or --all, or more devices than --count; a serial pool with a free\n"
      "       number that --unassigned names; a pool URI with a password; pool\n"
      "       free of a number that is free, assigned or not in the pool\n"
      "  %-4d image refused (not an image, too big, out of range, other platform,\n"
      "       digest or signature)\n"
      "  %-4d firmware file missing or unreadable\n"
      "  %-4d no device (none attached, none with that serial or at that port, gone\n"
      "       before its run began, fewer than --count, or the wait ran out);\n"
      "       then list prints nothing on standard output; the serial pool\n"
      "       cannot be opened, or has no number left for a board\n"
      "  %-4d not enough memory for the image\n"
      "  %-4d the --log file cannot be opened (no device was touched); pool create\n"
      "       where a pool (or another file) is already\n"
      "  %-4d erase or program failed, or the device went away; the serial number\n"
      "       was not stored, or the pool could not record it; or standard output\n"
      "       could not be written (update goes on and says what was lost), or a\n"
      "       record could not be written to the --log file\n"
      "  %-4d the device is in use by another program\n"
      "  %-4d access to the device denied\n"
      "  %-4d interrupted (SIGINT, SIGTERM, SIGHUP): between two blocks, or while\n"
      "       devices were listed, opened or waited for\n"
      "With --all, the status of the first device in list order that failed, or %d\n"
      "when any device was interrupted. A station exits %d when it was stopped by\n"
      "a signal, else with the status of its first failed result. When the reader\n"
      "of standard output goes away (list | head -1), list, info, inspect and help\n"
      "end quietly, as other programs do, by SIGPIPE.\n",
      kExitOk, kExitUsage, kExitImageRefused, kExitNoFile, kExitNoDevice, kExitSystem, kExitCantCreate,
      kExitDeviceFailed, kExitBusy, kExitDenied, kExitInterrupted, kExitInterrupted, kExitInterrupted);
}

constexpr size_t kSummaryColumn = 18;  // where a command's summary starts

// A head too long for its column puts the summary on the next line.
std::string CommandLine(const std::string& head, const std::string& summary) {
  // The rule is that of the option list with a column of 18: "  help [COMMAND]" has 16 characters
  // and just fits with two spaces, while the pool's long head pushes its summary to the next line.
  const std::string gap = head.size() + 2 <= kSummaryColumn ? std::string(kSummaryColumn - head.size(), ' ')
                                                            : "\n" + std::string(kSummaryColumn, ' ');
  return head + gap + Indented(summary, kSummaryColumn) + "\n";
}

std::string HelpText() {
  std::string commands;
  for (const CommandText& c : kCommands) commands += CommandLine(std::string("  ") + c.name + c.arguments, c.summary);
  // Added by hand because help has no entry in kCommands.
  commands += CommandLine("  help [COMMAND]", "this text, or the one for COMMAND");
  // Only this first piece goes through Format(); the lists are joined on afterwards, so a percent
  // sign in a table's text would be printed as it is.
  return Format(
             "Usage: mirel-flash [OPTIONS] COMMAND [ARGS]\n"
             "Updates the firmware of Mirel USB devices (%04x:%04x) from the command line.\n"
             "\n",
             kMirelVendorId, kMirelProductId) +
         "Commands:\n" + commands + "\nOptions (before or after the command):\n" + OptionLines(nullptr) +
         "\n"
         "Devices are counted from 0 in the order the USB library lists them, and known\n"
         "by where they were found (port, bus and address): a device that comes or goes\n"
         "changes nothing for the others, and one no longer there is gone. Messages\n"
         "and progress go to standard error; with --json the progress is reported as\n"
         "JSON lines on standard output.\n"
         "\n" +
         ExitStatusText();
}

// The summaries end without a full stop, which is added here. An indent of 0 keeps their line
// breaks and starts each line at the margin. The pool's page lists just the options meant for
// every command, since no entry names PoolShow.
std::string CommandHelpText(const CommandText& c) {
  return std::string("Usage: mirel-flash [OPTIONS] ") + c.name + c.arguments + "\n" + Indented(c.summary, 0) +
         ".\n\nOptions:\n" + OptionLines(&c.command) + "\nSee 'mirel-flash --help' for the exit statuses.\n";
}

const CommandText* CommandNamed(const std::string& name) {
  // "help" is not in the table, so it gives nullptr like any unknown name; callers must test for
  // that before using the result.
  for (const CommandText& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// Takes json as an argument because an error can come up before CLI11 has filled in the options.
// The hint about --help is joined to every error here, so the messages passed in end without
// punctuation.
ParsedCommandLine Error(const std::string& what, bool json) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Error;
  // The words may be the user's: made printable before they reach a terminal.
  parsed.text = Printable(what) + "; " + kTextTryHelp;
  parsed.json = json;
  return parsed;
}

ParsedCommandLine Show(std::string text) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Show;
  parsed.text = std::move(text);
  return parsed;
}

bool IsSha256(const std::string& text) {
  // The length is checked along with the characters, so an empty text is refused too. The unsigned
  // char parameter keeps isxdigit defined for bytes above 127.
  return text.size() == kSha256Digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The options that only some commands take.
bool IsPoolCommand(Command command) {
  return command == Command::PoolCreate || command == Command::PoolShow || command == Command::PoolFree;
}

// The options of numbering from a pool (--serials itself is checked as it
// is read: the pool commands name their pool without it).
std::string MisplacedSerialsOption(const Options& o) {
  // A filled o.pool alone does not prove that --serials was given, since the pool commands store
  // their pool there too. "pool show P --unassigned 5" has a pool and is refused because of the
  // command.
  const bool numbers = o.command == Command::Update || o.command == Command::Station;
  if (!o.unassigned.empty() && (o.pool.empty() || !numbers)) return "--unassigned applies with --serials only";
  return "";
}

// Needs the command and all the option fields filled in. The first rule that fails gives the
// message, so the order decides what the user hears: "list --all --serial 5" is told about --all,
// not that the two exclude each other.
std::string MisplacedOption(const Options& o) {
  const bool one = o.command == Command::Info || o.command == Command::SetSerial;
  const bool device = one || o.command == Command::Update;
  if (o.all && o.command != Command::Update) return "--all applies to update only";
  if (o.dryRun && o.command != Command::Update && o.command != Command::SetSerial)
    return "--dry-run applies to update and set-serial only";
  if (o.serial && !device) return "--serial applies to info, update and set-serial only";
  // Tests whether a wait was given, not how long it is: waitSeconds is optional, so "inspect FILE
  // --wait=0" is refused as well.
  if (o.waitSeconds && (o.command == Command::Inspect || IsPoolCommand(o.command)))
    return "--wait needs a device; this command uses none";
  if (o.all && o.serial) return "--all and --serial exclude each other";
  const bool station = o.command == Command::Station;
  // The commands that read a firmware file, and so the ones for which a digest, a trusted key or a
  // required signature has a meaning.
  const bool file = o.command == Command::Update || o.command == Command::Inspect || station;
  if (!file && !o.checks.sha256.empty()) return "--sha256 applies to update, inspect and station only";
  if (!file && !o.checks.trustedKeys.empty()) return "--trusted-key applies to update, inspect and station only";
  if (!file && o.checks.requireSignature) return "--require-signature applies to update, inspect and station only";
  if (!o.logFile.empty() && o.command != Command::Update && !station && o.command != Command::SetSerial)
    return "--log applies to update, station and set-serial only";
  if (o.maxFailures && !station) return "--max-failures applies to station only";
  if (o.waitSeconds && station) return "--wait: a station waits for devices until stopped";
  if (!o.ports.empty() && !device && !station) return "--port applies to info, update, station and set-serial only";
  // Several ports make sense only where several devices are handled: "update FILE -p 1-1 -p 1-2"
  // needs --all, while a station takes such a list as it is.
  if (o.ports.size() > 1 && !o.all && !station) return "--port is given once, unless with --all or station";
  if (!o.ports.empty() && o.serial) return "--port and --serial exclude each other";
  if (o.count && !o.all && !station) return "--count applies to update --all and station only";
  // Each port asks for one device, so with --all the two numbers must agree: "--count 3" with two
  // ports is refused, "--count 2" is merely redundant. A station is left out, since there the
  // count is one of results and not of ports.
  if (o.count && o.all && !o.ports.empty() && *o.count != o.ports.size())
    return "--count " + std::to_string(*o.count) + " with " + std::to_string(o.ports.size()) +
           " ports: --port already asks for a device at each";
  return "";
}

// A serial number as the command line gives it; why not, else empty.
std::string TakeSerial(const std::string& what, const std::string& text, uint16_t* serial) {
  const auto value = ParseNumber(text, kLargestSerial);
  if (!value)
    return Format("%s: '%s' is not a serial number (0 to %u, or 0x0 to %s)", what.c_str(), text.c_str(), kLargestSerial,
                  Hex(kLargestSerial, kHex16).c_str());
  *serial = static_cast<uint16_t>(*value);
  return "";
}

// pool create POOL FIRST-LAST, pool show POOL, pool free POOL SERIAL.
std::string TakePoolWords(const std::vector<std::string>& words, Options* o) {
  // One row per verb, with the exact number of words it needs. The rows drive both the choice of
  // command and the usage text, but what is done with the third word is decided in the loop below.
  const struct {
    const char* verb;
    Command command;
    size_t words;  // the verb's own included
    const char* usage;
  } kVerbs[] = {
      {"create", Command::PoolCreate, 3, "pool create POOL FIRST-LAST"},
      {"show", Command::PoolShow, 2, "pool show POOL"},
      {"free", Command::PoolFree, 3, "pool free POOL SERIAL"},
  };
  if (words.empty()) return "pool needs a verb: create, show or free";
  for (const auto& verb : kVerbs) {
    if (words[0] != verb.verb) continue;
    // The exact count is what makes the later reads of words[1] and words[2] valid: "show" leaves
    // the loop before words[2], which it does not have, would be read.
    if (words.size() != verb.words) return std::string("pool ") + verb.verb + " takes: " + verb.usage;
    // The command and pool are stored before the remaining words are checked, so after a refusal
    // the options are half filled; the caller answers with the error and drops them.
    o->command = verb.command;
    o->pool = words[1];
    if (o->pool.empty()) return "pool: the pool's name is empty";
    if (verb.command == Command::PoolFree) return TakeSerial("pool free", words[2], &o->newSerial);
    if (verb.command != Command::PoolCreate) return "";
    // Splits at the first dash: "100-199" gives "100" and "199", and "0x10-0x1f" works the same
    // way.
    const size_t dash = words[2].find('-');
    const std::string range = words[2];
    // Has to come before the split. Without a dash the position is npos, npos + 1 wraps to 0, and
    // the whole word would be read as both ends of the range.
    if (dash == std::string::npos) return "pool create: '" + range + "' is not a range FIRST-LAST";
    std::string bad = TakeSerial("pool create", range.substr(0, dash), &o->firstSerial);
    if (bad.empty()) bad = TakeSerial("pool create", range.substr(dash + 1), &o->lastSerial);
    // Equal ends pass, so "5-5" is a range of one number, while "9-5" is refused. The comparison
    // waits until both ends have been read.
    if (bad.empty() && o->firstSerial > o->lastSerial) bad = "pool create: '" + range + "': FIRST is above LAST";
    return bad;
  }
  return "pool: unknown verb '" + words[0] + "' (create, show or free)";
}

bool TakesValue(const CLI::Option& option) {
  // A CLI11 flag expects no items at minimum and an ordinary option at least one, so the app's own
  // registrations decide and no second list has to be kept in step.
  return option.get_items_expected_min() > 0;
}

// True when the whole word is an option that takes a value ("--serial",
// "-s"), so that the next word would be taken for it.
bool NamesValueOption(const CLI::App& app, const std::string& word) {
  const CLI::Option* option = word.size() > 1 && word[0] == '-' ? app.get_option_no_throw(word) : nullptr;
  return option != nullptr && TakesValue(*option);
}

std::string Quoted(const std::string& word) {
  return "'" + word + "'";
}

// The wait in its forms: --wait, --wait=N, -w, -wN, -w=N, and -w at the end
// of a group of short flags (-qw10). CLI11 takes no value that is attached
// to a short flag, so these words are read here and the rest left to it.
struct WaitWords {
  // Owns the strings that ParseCommandLine() later points into for CLI11, so the object must
  // outlive the parse.
  std::vector<std::string> rest;  // the other words, for CLI11
  // Empty when no wait was given, which differs from a wait of 0 seconds.
  std::optional<uint32_t> seconds;
  std::string error;
};

std::string WaitValueError(const std::string& word, const std::string& value) {
  // An empty value gets its own wording, as the general message would quote nothing between its
  // marks.
  if (value.empty()) return Quoted(word) + ": the number of seconds is missing after '='";
  return Format("%s: '%s' is not a number of seconds (0 to %u)", Quoted(word).c_str(), value.c_str(),
                kLongestWaitSeconds);
}

// A word of short flags that holds the wait: "-qw10" gives the flags "q"
// and the value "10", "-w" none and "". False for any other word; a short
// option with a value ("-s4711") takes the rest of its word.
bool SplitShortGroup(const CLI::App& app, const std::string& word, std::string* flags, std::string* value) {
  // A second dash means a long option or the end-of-options mark, and a lone "-" has no letter to
  // look at.
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  // Goes letter by letter up to the first w. In "-qw10" q is a known flag and is passed over, then
  // w ends the search. In "-pw" the p takes a value, so the w belongs to the port and the word
  // goes to CLI11 whole.
  for (size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (c == kWaitShort) {
      *flags = word.substr(1, i - 1);
      *value = word.substr(i + 1);
      return true;
    }
    // An unknown letter also gives false, so the whole word stays with CLI11, which then reports
    // it.
    const CLI::Option* option = app.get_option_no_throw(std::string("-") + c);
    // An option with a value takes the rest of the word as that value.
    if (option == nullptr || TakesValue(*option)) return false;
  }
  return false;
}

// Looks options up in app, so they must all be registered before the call. The first error is kept
// while the scan goes on; of several good waits the last one counts, so "-w5 --wait=10" waits 10
// seconds.
WaitWords TakeWait(const CLI::App& app, int argc, const char* const* argv) {
  WaitWords words;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // From "--" on, words are passed along untouched, so "update -- -w5" can name a file called
    // -w5. The mark itself is kept, because CLI11 needs it and ParseCommandLine() looks for it
    // again.
    if (ended || word == kEndOfOptions) {
      ended = true;
      words.rest.push_back(word);
      continue;
    }
    std::string value;
    bool attached = false;
    std::string flags;
    if (word == kWaitLong) {
    } else if (word.rfind(std::string(kWaitLong) + "=", 0) == 0) {
      value = word.substr(std::strlen(kWaitLong) + 1);
      // Set even when nothing follows the '=', so that "--wait=" is not mistaken for a bare --wait
      // and given the default.
      attached = true;
    } else if (SplitShortGroup(app, word, &flags, &value)) {
      // Unlike the long form, an empty value here means a bare -w. The flag is set before a
      // leading '=' is cut off, so "-w=" still counts as attached, with nothing in it.
      attached = !value.empty();
      // -w=3 as -w3: no value starts with '='.
      if (attached && value[0] == '=') value.erase(0, 1);
      // The flags ahead of the w go back as a word of their own: "-qw10" leaves "-q" for CLI11.
      if (!flags.empty()) words.rest.push_back("-" + flags);
    } else {
      words.rest.push_back(word);
      continue;
    }
    if (!attached) {
      // A number in the next word is not the wait's value: say what it takes.
      const bool number = i + 1 < argc && ParseNumber(argv[i + 1], UINT32_MAX).has_value();
      if (number && words.error.empty())
        words.error = Format("'%s %s': the wait takes its value attached (-w%s or --wait=%s), not as the next word",
                             word.c_str(), argv[i + 1], argv[i + 1], argv[i + 1]);
      words.seconds = kDefaultWaitSeconds;
      continue;
    }
    // A refused value leaves seconds empty, and the next line turns that into the error.
    words.seconds = ParseNumber(value, kLongestWaitSeconds);
    if (!words.seconds && words.error.empty()) words.error = WaitValueError(word, value);
  }
  return words;
}

// A flag given a value ("--all=yes"), or an option whose value is missing:
// "--serial=", or "--serial" followed by another option, which CLI11 would
// take for the value.
std::string BadOptionValue(const CLI::App& app, const std::vector<std::string>& words) {
  // Runs before CLI11 and stops at "--", after which words are plain arguments.
  for (size_t i = 0; i < words.size() && words[i] != kEndOfOptions; ++i) {
    const std::string& word = words[i];
    // "-1" is a (bad) value, "-q" an option.
    const bool optionNext = i + 1 < words.size() && words[i + 1].size() > 1 && words[i + 1][0] == '-' &&
                            !std::isdigit(static_cast<unsigned char>(words[i + 1][1]));
    // The bare name of a value option must be followed by its value: "--log --all" is refused
    // here, where otherwise a log file named "--all" would be taken. A missing next word is left
    // for CLI11 to report.
    if (NamesValueOption(app, word) && optionNext) return word + " needs a value";
    if (word.rfind("--", 0) != 0) continue;
    const size_t equals = word.find('=');
    // Without an '=' the position is npos and substr gives the whole word, so the same name serves
    // both forms.
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    // An unknown name is no error of this function; CLI11 leaves it over, and ParseErrorText()
    // calls it an unknown option.
    if (option == nullptr) continue;
    if (!TakesValue(*option) && equals != std::string::npos) return name + " takes no value";
    if (TakesValue(*option) && equals != std::string::npos && equals + 1 == word.size())
      return name + " needs a value after '='";
  }
  return "";
}

// What was wrong, in our words, from what CLI11 was left with.
std::string ParseErrorText(const CLI::App& app, const std::vector<std::string>& words, const CLI::Error& error) {
  const auto commands = app.get_subcommands();
  const std::string command = commands.empty() ? "" : commands.front()->get_name();
  // Asked for recursively, so words left over inside a command are included.
  const std::vector<std::string> extras = app.remaining(true);
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // An option whose value is missing: the last word that names one.
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
      const CLI::Option* option = app.get_option_no_throw(w->substr(0, w->find('=')));
      if (option != nullptr && TakesValue(*option)) return w->substr(0, w->find('=')) + " needs a value";
    }
    return "an option needs a value";
  }
  if (!extras.empty()) {
    const std::string& extra = extras.front();
    if (extra == kEndOfOptions) return "'--' ends the options after the command, as in: mirel-flash update -- FILE";
    const bool negative = extra.size() > 1 && extra[0] == '-' && std::isdigit(static_cast<unsigned char>(extra[1]));
    // "-5" looks like an option, but after set-serial it is meant as a number, so this test must
    // come before the one for unknown options.
    if (command == kSetSerialCommand && negative)
      return Format("set-serial: '%s' is not a serial number (0 to %u)", extra.c_str(), kLargestSerial);
    // The value is cut off, so "--foo=bar" is reported as unknown option '--foo'.
    if (extra.size() > 1 && extra[0] == '-') return "unknown option " + Quoted(extra.substr(0, extra.find('=')));
    if (command.empty()) return "unknown command " + Quoted(extra);
    const CommandText* c = CommandNamed(command);
    const std::string argument = c != nullptr ? c->argument : "";
    // Help has no entry in kCommands, so it must be answered before the general wording, which
    // would say that it takes no argument.
    if (command == kHelpCommand) return "help takes one COMMAND at most; " + Quoted(extra) + " is one too many";
    // The entry's argument chooses the form: "update a b" gives "update takes one FILE; 'b' is one
    // too many", and "list x" gives "list takes no argument; 'x' is one".
    return command + (!argument.empty() ? " takes one " + argument + "; " : " takes no argument; ") + Quoted(extra) +
           (!argument.empty() ? " is one too many" : " is one");
  }
  if (command.empty()) {
    // "--serial list": the option took the command for its value.
    for (size_t i = 0; i + 1 < words.size() && words[i] != kEndOfOptions; ++i) {
      if (NamesValueOption(app, words[i]) && CommandNamed(words[i + 1]) != nullptr)
        return words[i] + " needs a value before the command " + Quoted(words[i + 1]);
    }
    return kTextNoCommand;
  }
  const CommandText* c = CommandNamed(command);
  // Reached when the command is known and nothing is left over, so its argument is what is
  // missing: "update" alone gives "update needs a FILE: mirel-flash update FILE".
  if (c != nullptr && *c->argument != '\0')
    return command + " needs " +
           (command == kSetSerialCommand ? "a serial number N" : std::string("a ") + c->argument) + ": mirel-flash " +
           command + c->arguments;
  return "the command line is not complete";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  // Found before anything is parsed, so that even an error from the first checks knows whether
  // JSON was asked for. The scan ends at "--", because a file may be called --json.
  bool jsonSeen = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], kEndOfOptions) != 0; ++i)
    if (std::strcmp(argv[i], kJsonFlag) == 0) jsonSeen = true;

  // CLI11 holds references to these fields and to the text variables, and writes to them during
  // app.parse(), so they must stay in place until then.
  Options o;
  // Numbers are read as text and converted after the parse, so that the limits, the 0x form and
  // the messages come from this code and not from CLI11.
  std::string serialText, helpTopic, countText;
  CLI::App app{"", "mirel-flash"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", "mirel-flash " MIREL_VERSION);
  app.add_option("-s,--serial", serialText);
  // One value per --port, never the words after it.
  app.add_option("-p,--port", o.ports)->allow_extra_args(false)->take_all();
  app.add_flag("-a,--all", o.all);
  app.add_option("-c,--count", countText);
  app.add_flag("-n,--dry-run", o.dryRun);
  app.add_flag(kJsonFlag, o.json);
  app.add_flag("-q,--quiet", o.quiet);
  app.add_flag("-v,--verbose", o.verbose);
  app.add_option("--sha256", o.checks.sha256);
  // One file per --trusted-key, so that it never takes the command's words.
  app.add_option("--trusted-key", o.checks.trustedKeys)->allow_extra_args(false);
  app.add_flag("--require-signature", o.checks.requireSignature);
  app.add_option("--log", o.logFile);
  std::string maxFailuresText;
  app.add_option("--max-failures", maxFailuresText);
  std::string serialsText, newSerialText;
  std::vector<std::string> unassignedTexts, poolWords;
  app.add_option("--serials", serialsText);
  app.add_option("--unassigned", unassignedTexts)->allow_extra_args(false);
  // Exactly one command: without one CLI11 throws, and ParseErrorText() finds the words for it.
  app.require_subcommand(1);
  // With fallthrough a command hands options it does not know up to the app, so "update FILE
  // --all" works like "--all update FILE". A new command needs it as well.
  CLI::App* list = app.add_subcommand("list")->fallthrough();
  CLI::App* info = app.add_subcommand("info")->fallthrough();
  CLI::App* update = app.add_subcommand("update")->fallthrough();
  CLI::App* inspect = app.add_subcommand("inspect")->fallthrough();
  CLI::App* station = app.add_subcommand("station")->fallthrough();
  CLI::App* setSerial = app.add_subcommand(kSetSerialCommand)->fallthrough();
  CLI::App* pool = app.add_subcommand(kPoolCommand)->fallthrough();
  CLI::App* help = app.add_subcommand(kHelpCommand)->fallthrough();
  setSerial->add_option("N", newSerialText)->required();
  // Not marked as required, so that a bare "pool" gets past CLI11 and TakePoolWords() can name the
  // verbs.
  pool->add_option("WORDS", poolWords);
  update->add_option("FILE", o.file)->required();
  inspect->add_option("FILE", o.file)->required();
  station->add_option("FILE", o.file)->required();
  help->add_option("COMMAND", helpTopic);

  // Comes before argv[0] is used further down, so a call with argc 0 ends here too.
  if (argc <= 1) return Error(kTextNoCommand, jsonSeen);
  // Must stand after all the registrations, because splitting a group like "-qw10" asks the app
  // which letters take a value.
  const WaitWords wait = TakeWait(app, argc, argv);
  if (!wait.error.empty()) return Error(wait.error, jsonSeen);
  const std::string badValue = BadOptionValue(app, wait.rest);
  if (!badValue.empty()) return Error(badValue, jsonSeen);
  std::vector<const char*> words{argv[0]};
  // The pointers lead into the strings of wait.rest, which is constant and lives to the end of the
  // function. argv[0] goes first because CLI11 takes that place for the program's name.
  for (const std::string& word : wait.rest) words.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::CallForHelp&) {
    const auto commands = app.get_subcommands();
    // The command comes from CLI11, so "update -h" shows the update page. With no command, or with
    // help itself, c stays null and the general page is shown.
    const CommandText* c = commands.empty() ? nullptr : CommandNamed(commands.front()->get_name());
    return Show(c != nullptr ? CommandHelpText(*c) : HelpText());
  } catch (const CLI::CallForAllHelp&) {
    return Show(HelpText());
  } catch (const CLI::CallForVersion& version) {
    // CLI11 throws the version text registered above as the exception's message.
    return Show(std::string(version.what()) + "\n");
  } catch (const CLI::ParseError& error) {
    return Error(ParseErrorText(app, wait.rest, error), jsonSeen);
  }

  // CLI11 hands a word like "-a" after "--" to the options when the
  // command takes no argument: "list -- -a" would be "list --all".
  const auto end = std::find(wait.rest.begin(), wait.rest.end(), std::string(kEndOfOptions));
  // A "--" with nothing behind it is let through. Just list and info are tested, being the
  // commands registered without an argument.
  if (end != wait.rest.end() && end + 1 != wait.rest.end() && (list->parsed() || info->parsed())) {
    const std::string name = list->parsed() ? list->get_name() : info->get_name();
    return Error(name + " takes no argument; " + Quoted(*(end + 1)) + " is one", jsonSeen);
  }
  // Answered before the values are checked, so "help update --count x" still shows the page.
  if (help->parsed()) {
    if (helpTopic.empty() || helpTopic == kHelpCommand) return Show(HelpText());
    const CommandText* c = CommandNamed(helpTopic);
    if (c == nullptr) return Error("help: unknown command " + Quoted(helpTopic), jsonSeen);
    return Show(CommandHelpText(*c));
  }
  // require_subcommand(1) has made sure that one command was parsed, so one of these tests sets
  // the command; the checks below depend on it.
  if (list->parsed()) o.command = Command::List;
  if (info->parsed()) o.command = Command::Info;
  if (update->parsed()) o.command = Command::Update;
  if (inspect->parsed()) o.command = Command::Inspect;
  if (station->parsed()) o.command = Command::Station;
  if (setSerial->parsed()) {
    o.command = Command::SetSerial;
    const std::string bad = TakeSerial(kSetSerialCommand, newSerialText, &o.newSerial);
    if (!bad.empty()) return Error(bad, jsonSeen);
  }
  if (pool->parsed()) {
    // TakePoolWords() also sets the command, which depends on the verb.
    const std::string bad = TakePoolWords(poolWords, &o);
    if (!bad.empty()) return Error(bad, jsonSeen);
  }
  // count() tells an option given with an empty value from one not given; the text alone would be
  // empty in both cases.
  if (app.count("--serials") > 0) {
    if (serialsText.empty()) return Error("--serials: the pool's name is empty", jsonSeen);
    if (o.command != Command::Update && o.command != Command::Station)
      return Error("--serials applies to update and station only", jsonSeen);
    // Reached for update and station only, so it cannot overwrite the pool that a pool command has
    // named.
    o.pool = serialsText;
  }
  // Checked before the words are converted, so 17 of them are refused for their number even if one
  // is also bad.
  if (unassignedTexts.size() > kMostUnassigned)
    return Error(Format("--unassigned is given at most %zu times", kMostUnassigned), jsonSeen);
  for (const std::string& text : unassignedTexts) {
    uint16_t serial = 0;
    const std::string bad = TakeSerial("--unassigned", text, &serial);
    if (!bad.empty()) return Error(bad, jsonSeen);
    o.unassigned.push_back(serial);
  }
  if (app.count("--serial") > 0) {
    uint16_t serial = 0;
    const std::string bad = TakeSerial("--serial", serialText, &serial);
    if (!bad.empty()) return Error(bad, jsonSeen);
    // Stored only when the option was given, so a serial number of 0 has to be asked for and is
    // not a default.
    o.serial = serial;
  }
  o.waitSeconds = wait.seconds;
  if (app.count("--log") > 0 && o.logFile.empty()) return Error("--log: the file name is empty", jsonSeen);
  if (app.count("--max-failures") > 0) {
    const auto most = ParseNumber(maxFailuresText, kMostFailures);
    // 0 is caught here because ParseNumber has just the upper limit: a station that stops after no
    // failures would have no meaning.
    if (!most || *most == 0)
      return Error(
          Format("--max-failures: '%s' is not a number of failures (1 to %u)", maxFailuresText.c_str(), kMostFailures),
          jsonSeen);
    o.maxFailures = *most;
  }
  for (const std::string& port : o.ports)
    if (!IsPortName(port))
      return Error("--port: '" + port + "' is not a USB port (the bus and the hub ports, as in 1-4.2)", jsonSeen);
  if (app.count("--count") > 0) {
    const auto count = ParseNumber(countText, kLargestCount);
    if (!count || *count == 0)
      return Error(Format("--count: '%s' is not a number of devices (1 to %u)", countText.c_str(), kLargestCount),
                   jsonSeen);
    o.count = *count;
  }
  // Tested only when given, as an absent digest is an empty string and would fail the check.
  if (app.count("--sha256") > 0 && !IsSha256(o.checks.sha256))
    return Error("--sha256: '" + o.checks.sha256 + "' is not a SHA-256 (64 hexadecimal digits)", jsonSeen);
  // Comes after the single values, so "list --count 0" hears that 0 is no number of devices before
  // it could hear that list takes no count.
  std::string misplaced = MisplacedOption(o);
  // The rule for --unassigned is asked only if the others found nothing, so one message is given
  // at a time.
  if (misplaced.empty()) misplaced = MisplacedSerialsOption(o);
  if (!misplaced.empty()) return Error(misplaced, jsonSeen);

  ParsedCommandLine parsed;
  // The only way to Kind::Run: each failed check above has already returned, so options that reach
  // the caller this way have passed them all.
  parsed.kind = ParsedCommandLine::Kind::Run;
  parsed.options = o;
  parsed.json = o.json;
  return parsed;
}

}  // namespace flash
