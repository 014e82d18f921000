/*
 * Turns the argument vector into one of three results: options to run with, a text to show, or an
 * error. ParseCommandLine first takes out the words for the wait, then looks for missing or
 * unwanted option values, and hands the remaining words to CLI11. After that it converts the
 * values CLI11 left as text and checks which options go together. The helpers query the same
 * CLI::App for what an option takes, so its options must be registered before they are called.
 * Help is built from two tables, one of commands and one of options.
 */
#include "Options.h"

#include "ExitStatus.h"
#include "Text.h"
#include "kpUpdateRules.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace flash {

namespace {

constexpr uint32_t kDefaultWaitSeconds = 30;
// The command line's fuzz target keeps its own copy of this limit and aborts on a longer wait, so
// the two must change together.
constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;
// The serial is stored as uint16_t, so this limit is what makes the cast in ParseCommandLine
// lossless.
constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr uint32_t kLargestCount = 1000000;
constexpr size_t kSha256Digits = 64;
constexpr char kJsonFlag[] = "--json";
constexpr char kEndOfOptions[] = "--";
constexpr char kWaitLong[] = "--wait";
constexpr char kWaitShort = 'w';
constexpr char kHelpCommand[] = "help";
// Lists the commands by hand: a new one needs adding here as well as in kCommands and in
// ParseCommandLine.
constexpr char kTextNoCommand[] = "a command is required: list, info, update FILE, inspect FILE, station FILE or help";
constexpr unsigned kMostFailures = 1000000;
constexpr char kTextTryHelp[] = "try 'mirel-flash --help'";

// The commands, as help shows them.
struct CommandText {
  Command command;
  // Must equal the word given to add_subcommand, because CommandNamed looks up CLI11's subcommand
  // names in this table.
  const char* name;
  // Begins with its own space, as it is joined straight to the name. ParseErrorText also reads an
  // empty string here as "takes no FILE".
  const char* arguments;  // after the name in the usage line
  const char* summary;    // the lines after the name in the list of commands
};
// Help lists the commands in this order. "help" itself has no entry, so HelpText adds its line and
// ParseCommandLine handles it apart.
const CommandText kCommands[] = {
    {Command::List, "list", "",
     "every attached Mirel device, one line each: index, port,\n"
     "bus:address, serial, platform, and version text or\n"
     "\"empty\"; a device that cannot be opened shows why\n"
     "(access denied, busy, no reply, gone)"},
    {Command::Info, "info", "", "one device's version text, serial, platform and port"},
    {Command::Update, "update", " FILE",
     "program the firmware image FILE into one device (or every\n"
     "device, with --all): read, check, erase, program"},
    {Command::Inspect, "inspect", " FILE",
     "what FILE holds: plain or scrambled, platform, base address,\n"
     "length, address range and block count, its SHA-256 and\n"
     "signature; no device needed"},
    {Command::Station, "station", " FILE",
     "a production station: program every device plugged in,\n"
     "once, until stopped; the next device at a port is\n"
     "programmed once the one before has been taken out"},
};

// A file or folder of this build's trust folder, which the help names: a
// build from source reads its own sysconfdir, not the package's /etc.
std::string TrustFolderPath(const char* name) {
  return std::string(kpTrustFolder()) + "/" + name;
}

// The options, as help shows them, and the commands each applies to (none
// listed: every command).
struct OptionText {
  // OptionLines treats entries with equal names as one option, so the forms of an option must be
  // spelled alike here.
  const char* names;  // as help shows them
  std::string text;
  std::vector<Command> commands;
};
const std::vector<OptionText>& OptionTexts() {
  // Built on the first call, since some texts contain run-time paths and formatted numbers. Where
  // two entries share a name, their command lists do not overlap, so the help of one command finds
  // a single match; the fuller entry stands first for the general help.
  static const std::vector<OptionText> texts = {
      {"-s, --serial N",
       "the device with serial number N (decimal or 0x hex);\n"
       "without it (and --port), the only attached device",
       {Command::Info, Command::Update}},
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
       {Command::Info}},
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
       {Command::List, Command::Info}},
      {"-n, --dry-run",
       "check the file against the device, say what would be\n"
       "done, and erase and program nothing",
       {Command::Update}},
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
       {Command::Update, Command::Station}},
      {"    --max-failures N", "stop after N failed results", {Command::Station}},
      {"    --json", "one JSON object per line on standard output", {}},
      {"-q, --quiet", "no progress", {Command::Update, Command::Station}},
      {"-v, --verbose",
       "also the device link's own diagnostics (interface\n"
       "steps, libusb codes)",
       {Command::List, Command::Info, Command::Update, Command::Station}},
      {"-h, --help", "show this text and exit", {}},
      {"-V, --version", "show the version and exit", {}},
  };
  return texts;
}

constexpr size_t kTextColumn = 24;  // where an option's text starts

// Lines after the first start at `column`.
std::string Indented(const std::string& text, size_t column) {
  // "a\nb" with column 2 becomes "a\n  b"; column 0 changes nothing. A text ending in a newline
  // would gain trailing blanks, so the tables' texts end without one.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out;
}

bool AppliesTo(const OptionText& option, const Command* command) {
  // A null command stands for the general help, which shows every option.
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
    if (std::find(shown.begin(), shown.end(), option.names) != shown.end()) continue;
    shown.push_back(option.names);
    std::string head = std::string("  ") + option.names;
    // Keeps at least two blanks between names and text. "  -w, --wait[=SECONDS]" has 22 characters
    // and just fits; "    --trusted-key FILE" comes to 24 with its indent, so its text starts on
    // the next line.
    head += head.size() + 2 <= kTextColumn ? std::string(kTextColumn - head.size(), ' ')
                                           : "\n" + std::string(kTextColumn, ' ');
    lines += head + Indented(option.text, kTextColumn) + "\n";
  }
  return lines;
}

std::string ExitStatusText() {
  // The arguments must follow the placeholders in order. kExitInterrupted is passed three times:
  // for its own row and for the two sentences after the rows.
  return Format(
      "Exit status:\n"
      "  %-4d done\n"
      "  %-4d bad command line, more than one device without --serial, --port\n"
      "       or --all, or more devices than --count\n"
      "  %-4d image refused (not an image, too big, out of range, other platform,\n"
      "       digest or signature)\n"
      "  %-4d firmware file missing or unreadable\n"
      "  %-4d no device (none attached, none with that serial or at that port, gone\n"
      "       before its run began, fewer than --count, or the wait ran out);\n"
      "       then list prints nothing on standard output\n"
      "  %-4d not enough memory for the image\n"
      "  %-4d the --log file cannot be opened (no device was touched)\n"
      "  %-4d erase or program failed, or the device went away; or standard output\n"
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

std::string CommandLine(const std::string& head, const std::string& summary) {
  // `head` must not be longer than kSummaryColumn: the subtraction is unsigned and would wrap to a
  // huge length. The longest now is "  help [COMMAND]" with 16 characters, which leaves two
  // blanks.
  return head + std::string(kSummaryColumn - head.size(), ' ') + Indented(summary, kSummaryColumn) + "\n";
}

std::string HelpText() {
  std::string commands;
  for (const CommandText& c : kCommands) commands += CommandLine(std::string("  ") + c.name + c.arguments, c.summary);
  commands += CommandLine("  help [COMMAND]", "this text, or the one for COMMAND");
  // Just the opening lines go through Format here; the rest is appended as finished text, so a
  // percent sign in the tables' plain strings needs no escaping.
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

std::string CommandHelpText(const CommandText& c) {
  // The full stop after the summary is added here, so summaries in kCommands go without one.
  return std::string("Usage: mirel-flash [OPTIONS] ") + c.name + c.arguments + "\n" + Indented(c.summary, 0) +
         ".\n\nOptions:\n" + OptionLines(&c.command) + "\nSee 'mirel-flash --help' for the exit statuses.\n";
}

// Matches the exact name, case included. Null means an unknown word or "help", and callers must
// tell these apart themselves.
const CommandText* CommandNamed(const std::string& name) {
  for (const CommandText& c : kCommands)
    if (name == c.name) return &c;
  return nullptr;
}

// `json` is passed in because an error can arise before CLI11 has set the option.
ParsedCommandLine Error(const std::string& what, bool json) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Error;
  // The words may be the user's: made printable before they reach a terminal.
  parsed.text = Printable(what) + "; " + kTextTryHelp;
  parsed.json = json;
  return parsed;
}

// The text is shown with its newlines and does not pass through Printable, so it must not contain
// words from the command line.
ParsedCommandLine Show(std::string text) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Show;
  parsed.text = std::move(text);
  return parsed;
}

bool IsSha256(const std::string& text) {
  // The size test also refuses an empty string, for which all_of would be true. The lambda takes
  // unsigned char because isxdigit is undefined for negative values.
  return text.size() == kSha256Digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The options that only some commands take.
std::string MisplacedOption(const Options& o) {
  // Returns the first rule broken, or an empty string when all hold. It reads the converted
  // values, so it must run after ParseCommandLine has filled in the serial, the counts and the
  // wait.
  const bool device = o.command == Command::Info || o.command == Command::Update;
  // Comes first so that from here on `all` implies update; the rules for --port and --count below
  // rely on that.
  if (o.all && o.command != Command::Update) return "--all applies to update only";
  if (o.dryRun && o.command != Command::Update) return "--dry-run applies to update only";
  if (o.serial && !device) return "--serial applies to info and update only";
  if (o.waitSeconds && o.command == Command::Inspect) return "--wait needs a device; inspect uses none";
  if (o.all && o.serial) return "--all and --serial exclude each other";
  const bool station = o.command == Command::Station;
  const bool file = o.command == Command::Update || o.command == Command::Inspect || station;
  // An empty digest can stand for "not given" here, because ParseCommandLine has already refused
  // --sha256 with an empty value.
  if (!file && !o.checks.sha256.empty()) return "--sha256 applies to update, inspect and station only";
  if (!file && !o.checks.trustedKeys.empty()) return "--trusted-key applies to update, inspect and station only";
  if (!file && o.checks.requireSignature) return "--require-signature applies to update, inspect and station only";
  if (!o.logFile.empty() && o.command != Command::Update && !station) return "--log applies to update and station only";
  if (o.maxFailures && !station) return "--max-failures applies to station only";
  if (o.waitSeconds && station) return "--wait: a station waits for devices until stopped";
  if (!o.ports.empty() && !device && !station) return "--port applies to info, update and station only";
  if (o.ports.size() > 1 && !o.all && !station) return "--port is given once, unless with --all or station";
  if (!o.ports.empty() && o.serial) return "--port and --serial exclude each other";
  if (o.count && !o.all && !station) return "--count applies to update --all and station only";
  // "--all --count 3" with two ports is refused, while --count 2 passes. For a station the count
  // is a number of results, so it is not compared with the ports.
  if (o.count && o.all && !o.ports.empty() && *o.count != o.ports.size())
    return "--count " + std::to_string(*o.count) + " with " + std::to_string(o.ports.size()) +
           " ports: --port already asks for a device at each";
  return "";
}

bool TakesValue(const CLI::Option& option) {
  // Flags expect no items, so their minimum is 0.
  return option.get_items_expected_min() > 0;
}

// True when the whole word is an option that takes a value ("--serial",
// "-s"), so that the next word would be taken for it.
bool NamesValueOption(const CLI::App& app, const std::string& word) {
  // A lone "-" is not looked up. A word with its value attached, such as "--serial=5", is not an
  // option's name and gives null, as it leaves the next word alone.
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
  std::vector<std::string> rest;  // the other words, for CLI11
  // Empty when no word asks for a wait. With several such words the last one counts.
  std::optional<uint32_t> seconds;
  // The first mistake found. ParseCommandLine returns it as the error before it looks at the other
  // words.
  std::string error;
};

std::string WaitValueError(const std::string& word, const std::string& value) {
  // Reached with "--wait=" and "-w="; a bare "-w" or "--wait" takes the default instead.
  if (value.empty()) return Quoted(word) + ": the number of seconds is missing after '='";
  return Format("%s: '%s' is not a number of seconds (0 to %u)", Quoted(word).c_str(), value.c_str(),
                kLongestWaitSeconds);
}

// A word of short flags that holds the wait: "-qw10" gives the flags "q"
// and the value "10", "-w" none and "". False for any other word; a short
// option with a value ("-s4711") takes the rest of its word.
bool SplitShortGroup(const CLI::App& app, const std::string& word, std::string* flags, std::string* value) {
  // Long options and words without a leading dash are not groups of short flags.
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    // Tested before the lookup, because the wait is not registered with CLI11 and would be found
    // unknown there.
    if (c == kWaitShort) {
      *flags = word.substr(1, i - 1);
      *value = word.substr(i + 1);
      return true;
    }
    // In "-s4w" the lookup of 's' ends the search, so the 'w' stays part of the serial's value. A
    // group with an unknown letter before the 'w' is also left for CLI11 to report.
    const CLI::Option* option = app.get_option_no_throw(std::string("-") + c);
    // An option with a value takes the rest of the word as that value.
    if (option == nullptr || TakesValue(*option)) return false;
  }
  return false;
}

// Example: "-qw10 update f" leaves "-q", "update" and "f" for CLI11 and sets 10 seconds. Starts at
// 1, as argv[0] is the program's name.
WaitWords TakeWait(const CLI::App& app, int argc, const char* const* argv) {
  WaitWords words;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    // From "--" on, words are passed through untouched, so a file named "-w10" can be given after
    // it. The "--" itself is kept, since later steps look for it.
    if (ended || word == kEndOfOptions) {
      ended = true;
      words.rest.push_back(word);
      continue;
    }
    std::string value;
    bool attached = false;
    std::string flags;
    // Nothing to extract, but the branch is needed: it keeps the word out of `rest` and leaves
    // `attached` false, which selects the default below.
    if (word == kWaitLong) {
    } else if (word.rfind(std::string(kWaitLong) + "=", 0) == 0) {
      // Skips the six characters of "--wait" and the '=': "--wait=10" gives "10".
      value = word.substr(std::strlen(kWaitLong) + 1);
      attached = true;
    } else if (SplitShortGroup(app, word, &flags, &value)) {
      attached = !value.empty();
      // -w=3 as -w3: no value starts with '='.
      if (attached && value[0] == '=') value.erase(0, 1);
      // The flags in front of the wait still belong to CLI11: "-qw10" hands on "-q".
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
    // Gives no value for text that is not a number or exceeds the limit, and both end in the same
    // message.
    words.seconds = ParseNumber(value, kLongestWaitSeconds);
    if (!words.seconds && words.error.empty()) words.error = WaitValueError(word, value);
  }
  return words;
}

// A flag given a value ("--all=yes"), or an option whose value is missing:
// "--serial=", or "--serial" followed by another option, which CLI11 would
// take for the value.
std::string BadOptionValue(const CLI::App& app, const std::vector<std::string>& words) {
  // Returns an empty string when nothing is wrong. The scan stops at "--", since the words after
  // it are arguments even when they look like options.
  for (size_t i = 0; i < words.size() && words[i] != kEndOfOptions; ++i) {
    const std::string& word = words[i];
    // "-1" is a (bad) value, "-q" an option.
    const bool optionNext = i + 1 < words.size() && words[i + 1].size() > 1 && words[i + 1][0] == '-' &&
                            !std::isdigit(static_cast<unsigned char>(words[i + 1][1]));
    // Catches "--serial --all", where --all would otherwise be lost as the serial's text.
    if (NamesValueOption(app, word) && optionNext) return word + " needs a value";
    // Short words are done here; the checks on '=' below concern long options.
    if (word.rfind("--", 0) != 0) continue;
    const size_t equals = word.find('=');
    // Without an '=', `equals` is npos and the name is the whole word.
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    // Unknown options are passed over here and named later by ParseErrorText.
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
  const std::vector<std::string> extras = app.remaining(true);
  // Looks for the option from the end, where a missing value is likeliest: "update f --log" gives
  // "--log needs a value".
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    // An option whose value is missing: the last word that names one.
    for (auto w = words.rbegin(); w != words.rend(); ++w) {
      const CLI::Option* option = app.get_option_no_throw(w->substr(0, w->find('=')));
      if (option != nullptr && TakesValue(*option)) return w->substr(0, w->find('=')) + " needs a value";
    }
    return "an option needs a value";
  }
  // The leftover words are asked before the missing command, whatever the error's type:
  // "mirel-flash foo" has no command, but naming 'foo' tells the user more.
  if (!extras.empty()) {
    const std::string& extra = extras.front();
    if (extra == kEndOfOptions) return "'--' ends the options after the command, as in: mirel-flash update -- FILE";
    if (extra.size() > 1 && extra[0] == '-') return "unknown option " + Quoted(extra.substr(0, extra.find('=')));
    if (command.empty()) return "unknown command " + Quoted(extra);
    const CommandText* c = CommandNamed(command);
    // Chooses the wording: "inspect a b" gives "inspect takes one FILE; 'b' is one too many", and
    // "list a" gives "list takes no argument; 'a' is one". "help" is not in the table and has its
    // own text below.
    const bool takesFile = c != nullptr && *c->arguments != '\0';
    if (command == kHelpCommand) return "help takes one COMMAND at most; " + Quoted(extra) + " is one too many";
    return command + (takesFile ? " takes one FILE; " : " takes no argument; ") + Quoted(extra) +
           (takesFile ? " is one too many" : " is one");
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
  // No words are left over and a command was found, so a command with a FILE in the table must
  // lack it.
  if (c != nullptr && *c->arguments != '\0') return command + " needs a FILE: mirel-flash " + command + c->arguments;
  return "the command line is not complete";
}

}  // namespace

// The steps depend on each other: options are registered first, the wait and bad values are dealt
// with before CLI11 sees the words, and conversions come before the rules on combinations. Each
// problem ends the parse at once, so one error is reported at a time. The first `argc` entries of
// `argv` must be valid strings.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  // Looked for by hand, so that errors found before or during CLI11's parse also know about
  // --json. The scan ends at "--", after which the same word is an argument.
  bool jsonSeen = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], kEndOfOptions) != 0; ++i)
    if (std::strcmp(argv[i], kJsonFlag) == 0) jsonSeen = true;

  Options o;
  // Numbers are taken as text, so that ParseNumber sets the accepted forms and the messages can
  // quote what was typed. CLI11 writes through references to these variables, so they must outlive
  // the parse.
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
  // Exactly one command is required, which is why the checks after the parse can take one of them
  // as given.
  app.require_subcommand(1);
  // fallthrough() lets options after the command reach those of the app, so "update f --all" means
  // the same as "--all update f".
  CLI::App* list = app.add_subcommand("list")->fallthrough();
  CLI::App* info = app.add_subcommand("info")->fallthrough();
  CLI::App* update = app.add_subcommand("update")->fallthrough();
  CLI::App* inspect = app.add_subcommand("inspect")->fallthrough();
  CLI::App* station = app.add_subcommand("station")->fallthrough();
  CLI::App* help = app.add_subcommand(kHelpCommand)->fallthrough();
  // Three commands share this one field, which works because a single command is parsed per run.
  update->add_option("FILE", o.file)->required();
  inspect->add_option("FILE", o.file)->required();
  station->add_option("FILE", o.file)->required();
  // Not marked as required, because "help" alone shows the general text. The topic is checked
  // after the parse.
  help->add_option("COMMAND", helpTopic);

  // Also covers an argc of 0, for which argv[0] below would not be a string.
  if (argc <= 1) return Error(kTextNoCommand, jsonSeen);
  const WaitWords wait = TakeWait(app, argc, argv);
  if (!wait.error.empty()) return Error(wait.error, jsonSeen);
  const std::string badValue = BadOptionValue(app, wait.rest);
  if (!badValue.empty()) return Error(badValue, jsonSeen);
  // Holds pointers into the strings of `wait.rest`, which must stay unchanged until the parse is
  // done.
  std::vector<const char*> words{argv[0]};
  for (const std::string& word : wait.rest) words.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::CallForHelp&) {
    // "update --help" shows the text for update. Without a command, or with "help", which is not
    // in the table, the general text is shown.
    const auto commands = app.get_subcommands();
    const CommandText* c = commands.empty() ? nullptr : CommandNamed(commands.front()->get_name());
    return Show(c != nullptr ? CommandHelpText(*c) : HelpText());
  } catch (const CLI::CallForAllHelp&) {
    return Show(HelpText());
  } catch (const CLI::CallForVersion& version) {
    return Show(std::string(version.what()) + "\n");
  } catch (const CLI::ParseError& error) {
    // CLI11's help and version signals derive from ParseError too, so this handler must stay last,
    // or they would be reported as errors.
    return Error(ParseErrorText(app, wait.rest, error), jsonSeen);
  }

  // CLI11 hands a word like "-a" after "--" to the options when the
  // command takes no argument: "list -- -a" would be "list --all".
  const auto end = std::find(wait.rest.begin(), wait.rest.end(), std::string(kEndOfOptions));
  // A "--" with nothing after it is accepted. The other commands take an argument, so CLI11
  // handles their words after "--" itself.
  if (end != wait.rest.end() && end + 1 != wait.rest.end() && (list->parsed() || info->parsed())) {
    const std::string name = list->parsed() ? list->get_name() : info->get_name();
    return Error(name + " takes no argument; " + Quoted(*(end + 1)) + " is one", jsonSeen);
  }
  if (help->parsed()) {
    // "help" and "help help" both give the general text.
    if (helpTopic.empty() || helpTopic == kHelpCommand) return Show(HelpText());
    const CommandText* c = CommandNamed(helpTopic);
    if (c == nullptr) return Error("help: unknown command " + Quoted(helpTopic), jsonSeen);
    return Show(CommandHelpText(*c));
  }
  // One of these five holds: CLI11 insisted on a command, and help has returned above.
  if (list->parsed()) o.command = Command::List;
  if (info->parsed()) o.command = Command::Info;
  if (update->parsed()) o.command = Command::Update;
  if (inspect->parsed()) o.command = Command::Inspect;
  if (station->parsed()) o.command = Command::Station;
  // Asks whether the option was given, not whether its text is empty, so that an empty value is
  // refused instead of passing for no serial.
  if (app.count("--serial") > 0) {
    const auto serial = ParseNumber(serialText, kLargestSerial);
    if (!serial)
      return Error(Format("--serial: '%s' is not a serial number (0 to %u, or 0x0 to %s)", serialText.c_str(),
                          kLargestSerial, Hex(kLargestSerial, kHex16).c_str()),
                   jsonSeen);
    o.serial = static_cast<uint16_t>(*serial);
  }
  o.waitSeconds = wait.seconds;
  if (app.count("--log") > 0 && o.logFile.empty()) return Error("--log: the file name is empty", jsonSeen);
  if (app.count("--max-failures") > 0) {
    const auto most = ParseNumber(maxFailuresText, kMostFailures);
    // The limit given to ParseNumber bounds the top end alone, so zero needs its own test.
    if (!most || *most == 0)
      return Error(
          Format("--max-failures: '%s' is not a number of failures (1 to %u)", maxFailuresText.c_str(), kMostFailures),
          jsonSeen);
    o.maxFailures = *most;
  }
  // The first port that is not well formed ends the parse. Whether a device is there is not looked
  // at here.
  for (const std::string& port : o.ports)
    if (!IsPortName(port))
      return Error("--port: '" + port + "' is not a USB port (the bus and the hub ports, as in 1-4.2)", jsonSeen);
  if (app.count("--count") > 0) {
    // Same scheme as for --max-failures: text that is no number, zero and values over the limit
    // share one message.
    const auto count = ParseNumber(countText, kLargestCount);
    if (!count || *count == 0)
      return Error(Format("--count: '%s' is not a number of devices (1 to %u)", countText.c_str(), kLargestCount),
                   jsonSeen);
    o.count = *count;
  }
  if (app.count("--sha256") > 0 && !IsSha256(o.checks.sha256))
    return Error("--sha256: '" + o.checks.sha256 + "' is not a SHA-256 (64 hexadecimal digits)", jsonSeen);
  // Last of the checks, as each value is known to be well formed by now and just the combinations
  // are left to judge.
  const std::string misplaced = MisplacedOption(o);
  if (!misplaced.empty()) return Error(misplaced, jsonSeen);

  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Run;
  parsed.options = o;
  // After a complete parse the flag CLI11 set is the one that counts, not the early scan; the fuzz
  // target checks that both fields agree.
  parsed.json = o.json;
  return parsed;
}

}  // namespace flash
