#include "cli/Options.h"

#include "cli/HelpTexts.h"
#include "cli/OptionTable.h"
#include "output/Text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

namespace flash {

namespace {

constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;
constexpr char kJsonFlag[] = "--json";
constexpr char kEndOfOptions[] = "--";
constexpr char kWaitLong[] = "--wait";
constexpr char kWaitShort = 'w';
constexpr char kHelpCommand[] = "help";
constexpr char kTextNoCommand[] =
    "a command is required: list, info, update FILE, inspect FILE, station FILE, set-serial N, pool or help";
constexpr char kSetSerialCommand[] = "set-serial";
constexpr char kPoolCommand[] = "pool";
constexpr char kTextTryHelp[] = "try 'mirel-flash --help'";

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

// The rules between options that a command takes each of.
std::string ClashingOptions(const Options& o) {
  const bool station = o.command == Command::Station;
  if (o.all && o.serial) return "--all and --serial exclude each other";
  if (o.ports.size() > 1 && !o.all && !station) return "--port is given once, unless with --all or station";
  if (!o.ports.empty() && o.serial) return "--port and --serial exclude each other";
  if (o.count && !o.all && !station) return MisplacedText(Row(OptionId::Count), o.command);
  if (o.count && o.all && !o.ports.empty() && *o.count != o.ports.size())
    return "--count " + std::to_string(*o.count) + " with " + std::to_string(o.ports.size()) +
           " ports: --port already asks for a device at each";
  if (!o.unassigned.empty() && o.pool.empty()) return MisplacedText(Row(OptionId::Unassigned), o.command);
  return "";
}

// pool create POOL FIRST-LAST, pool show POOL, pool free POOL SERIAL,
// pool retire POOL SERIAL.
std::string TakePoolWords(const std::vector<std::string>& words, Options* o) {
  const struct {
    const char* verb;
    Command command;
    size_t words;  // the verb's own included
    const char* usage;
  } kVerbs[] = {
      {"create", Command::PoolCreate, 3, "pool create POOL FIRST-LAST"},
      {"show", Command::PoolShow, 2, "pool show POOL"},
      {"free", Command::PoolFree, 3, "pool free POOL SERIAL"},
      {"retire", Command::PoolRetire, 3, "pool retire POOL SERIAL"},
  };
  if (words.empty()) return "pool needs a verb: create, show, free or retire";
  for (const auto& verb : kVerbs) {
    if (words[0] != verb.verb) continue;
    if (words.size() != verb.words) return std::string("pool ") + verb.verb + " takes: " + verb.usage;
    o->command = verb.command;
    o->pool = words[1];
    if (o->pool.empty()) return "pool: the pool's name is empty";
    if (verb.command == Command::PoolFree || verb.command == Command::PoolRetire)
      return TakeSerial(std::string("pool ") + verb.verb, words[2], &o->newSerial);
    if (verb.command != Command::PoolCreate) return "";
    const size_t dash = words[2].find('-');
    const std::string range = words[2];
    if (dash == std::string::npos) return "pool create: '" + range + "' is not a range FIRST-LAST";
    std::string bad = TakeSerial("pool create", range.substr(0, dash), &o->firstSerial);
    if (bad.empty()) bad = TakeSerial("pool create", range.substr(dash + 1), &o->lastSerial);
    if (bad.empty() && o->firstSerial > o->lastSerial) bad = "pool create: '" + range + "': FIRST is above LAST";
    return bad;
  }
  return "pool: unknown verb '" + words[0] + "' (create, show, free or retire)";
}

bool TakesValue(const CLI::Option& option) {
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
  std::vector<std::string> rest;  // the other words, for CLI11
  std::optional<uint32_t> seconds;
  std::string error;
};

std::string WaitValueError(const std::string& word, const std::string& value) {
  if (value.empty()) return Quoted(word) + ": the number of seconds is missing after '='";
  return Format("%s: '%s' is not a number of seconds (0 to %u)", Quoted(word).c_str(), value.c_str(),
                kLongestWaitSeconds);
}

// A word of short flags that holds the wait: "-qw10" gives the flags "q"
// and the value "10", "-w" none and "". False for any other word; a short
// option with a value ("-s4711") takes the rest of its word.
bool SplitShortGroup(const CLI::App& app, const std::string& word, std::string* flags, std::string* value) {
  if (word.size() < 2 || word[0] != '-' || word[1] == '-') return false;
  for (size_t i = 1; i < word.size(); ++i) {
    const char c = word[i];
    if (c == kWaitShort) {
      *flags = word.substr(1, i - 1);
      *value = word.substr(i + 1);
      return true;
    }
    const CLI::Option* option = app.get_option_no_throw(std::string("-") + c);
    // An option with a value takes the rest of the word as that value.
    if (option == nullptr || TakesValue(*option)) return false;
  }
  return false;
}

WaitWords TakeWait(const CLI::App& app, int argc, const char* const* argv) {
  WaitWords words;
  bool ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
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
      attached = true;
    } else if (SplitShortGroup(app, word, &flags, &value)) {
      attached = !value.empty();
      // -w=3 as -w3: no value starts with '='.
      if (attached && value[0] == '=') value.erase(0, 1);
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
    words.seconds = ParseNumber(value, kLongestWaitSeconds);
    if (!words.seconds && words.error.empty()) words.error = WaitValueError(word, value);
  }
  return words;
}

// A flag given a value ("--all=yes"), or an option whose value is missing:
// "--serial=", or "--serial" followed by another option, which CLI11 would
// take for the value.
std::string BadOptionValue(const CLI::App& app, const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size() && words[i] != kEndOfOptions; ++i) {
    const std::string& word = words[i];
    // "-1" is a (bad) value, "-q" an option.
    const bool optionNext = i + 1 < words.size() && words[i + 1].size() > 1 && words[i + 1][0] == '-' &&
                            !std::isdigit(static_cast<unsigned char>(words[i + 1][1]));
    if (NamesValueOption(app, word) && optionNext) return word + " needs a value";
    if (word.rfind("--", 0) != 0) continue;
    const size_t equals = word.find('=');
    const std::string name = word.substr(0, equals);
    const CLI::Option* option = app.get_option_no_throw(name);
    if (option == nullptr) continue;
    if (!TakesValue(*option) && equals != std::string::npos) return name + " takes no value";
    if (TakesValue(*option) && equals != std::string::npos && equals + 1 == word.size())
      return name + " needs a value after '='";
  }
  return "";
}

// What each option was given, by its row: its value, or each of its values.
struct OptionWords {
  std::vector<std::string> single = std::vector<std::string>(OptionRows().size());
  std::vector<std::vector<std::string>> repeated = std::vector<std::vector<std::string>>(OptionRows().size());
};

// The wait's words are read before the parser sees them (TakeWait).
void AddOptions(CLI::App& app, OptionWords* words) {
  for (size_t i = 0; i < OptionRows().size(); ++i) {
    const OptionRow& row = OptionRows()[i];
    if (row.id == OptionId::Help) {
      app.set_help_flag(row.names);
    } else if (row.id == OptionId::Version) {
      app.set_version_flag(row.names, "mirel-flash " MIREL_VERSION);
    } else if (row.value == OptionValue::None) {
      app.add_flag(std::string(row.names));
    } else if (row.value == OptionValue::One) {
      app.add_option(row.names, words->single[i]);
    } else if (row.value == OptionValue::Repeated) {
      // One value each time, so that it never takes the command's words.
      app.add_option(row.names, words->repeated[i])->allow_extra_args(false)->take_all();
    }
  }
}

// Each value as its row checks it, then each option given to a command
// that does not take it, in the table's order; then the rules between
// them. Why the command line is refused, else empty.
std::string TakeOptions(const CLI::App& app, const OptionWords& words, const WaitWords& wait, Options* o) {
  std::vector<bool> given(OptionRows().size());
  for (size_t i = 0; i < OptionRows().size(); ++i) {
    const OptionRow& row = OptionRows()[i];
    if (row.id == OptionId::Wait) {
      given[i] = wait.seconds.has_value();
      o->waitSeconds = wait.seconds;
    }
    if (row.take == nullptr || app.count(LongName(row)) == 0) continue;
    given[i] = true;
    const std::vector<std::string> values = row.value == OptionValue::One ? std::vector<std::string>{words.single[i]}
                                            : row.value == OptionValue::Repeated ? words.repeated[i]
                                                                                 : std::vector<std::string>{};
    const std::string bad = row.take(values, o);
    if (!bad.empty()) return bad;
  }
  for (size_t i = 0; i < OptionRows().size(); ++i)
    if (given[i] && !Takes(o->command, OptionRows()[i].id)) return MisplacedText(OptionRows()[i], o->command);
  return ClashingOptions(*o);
}

// What was wrong, in our words, from what CLI11 was left with.
std::string ParseErrorText(const CLI::App& app, const std::vector<std::string>& words, const CLI::Error& error) {
  const auto commands = app.get_subcommands();
  const std::string command = commands.empty() ? "" : commands.front()->get_name();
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
    if (command == kSetSerialCommand && negative)
      return Format("set-serial: '%s' is not a serial number (0 to %u)", extra.c_str(), kLargestSerial);
    if (extra.size() > 1 && extra[0] == '-') return "unknown option " + Quoted(extra.substr(0, extra.find('=')));
    if (command.empty()) return "unknown command " + Quoted(extra);
    const CommandRow* c = CommandNamed(command);
    const std::string argument = c != nullptr ? c->argument : "";
    if (command == kHelpCommand) return "help takes one COMMAND at most; " + Quoted(extra) + " is one too many";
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
  const CommandRow* c = CommandNamed(command);
  if (c != nullptr && *c->argument != '\0')
    return command + " needs " +
           (command == kSetSerialCommand ? "a serial number N" : std::string("a ") + c->argument) + ": mirel-flash " +
           command + c->arguments;
  return "the command line is not complete";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  bool jsonSeen = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], kEndOfOptions) != 0; ++i)
    if (std::strcmp(argv[i], kJsonFlag) == 0) jsonSeen = true;

  Options o;
  std::string helpTopic, newSerialText;
  std::vector<std::string> poolWords;
  CLI::App app{"", "mirel-flash"};
  OptionWords given;
  AddOptions(app, &given);
  app.require_subcommand(1);
  CLI::App* list = app.add_subcommand("list")->fallthrough();
  CLI::App* info = app.add_subcommand("info")->fallthrough();
  CLI::App* update = app.add_subcommand("update")->fallthrough();
  CLI::App* inspect = app.add_subcommand("inspect")->fallthrough();
  CLI::App* station = app.add_subcommand("station")->fallthrough();
  CLI::App* setSerial = app.add_subcommand(kSetSerialCommand)->fallthrough();
  CLI::App* pool = app.add_subcommand(kPoolCommand)->fallthrough();
  CLI::App* help = app.add_subcommand(kHelpCommand)->fallthrough();
  setSerial->add_option("N", newSerialText)->required();
  pool->add_option("WORDS", poolWords);
  update->add_option("FILE", o.file)->required();
  inspect->add_option("FILE", o.file)->required();
  station->add_option("FILE", o.file)->required();
  help->add_option("COMMAND", helpTopic);

  if (argc <= 1) return Error(kTextNoCommand, jsonSeen);
  const WaitWords wait = TakeWait(app, argc, argv);
  if (!wait.error.empty()) return Error(wait.error, jsonSeen);
  const std::string badValue = BadOptionValue(app, wait.rest);
  if (!badValue.empty()) return Error(badValue, jsonSeen);
  std::vector<const char*> words{argv[0]};
  for (const std::string& word : wait.rest) words.push_back(word.c_str());
  try {
    app.parse(static_cast<int>(words.size()), words.data());
  } catch (const CLI::CallForHelp&) {
    const auto commands = app.get_subcommands();
    const CommandRow* c = commands.empty() ? nullptr : CommandNamed(commands.front()->get_name());
    return Show(c != nullptr ? CommandHelpText(*c) : HelpText());
  } catch (const CLI::CallForAllHelp&) {
    return Show(HelpText());
  } catch (const CLI::CallForVersion& version) {
    return Show(std::string(version.what()) + "\n");
  } catch (const CLI::ParseError& error) {
    return Error(ParseErrorText(app, wait.rest, error), jsonSeen);
  }

  // CLI11 hands a word like "-a" after "--" to the options when the
  // command takes no argument: "list -- -a" would be "list --all".
  const auto end = std::find(wait.rest.begin(), wait.rest.end(), std::string(kEndOfOptions));
  if (end != wait.rest.end() && end + 1 != wait.rest.end() && (list->parsed() || info->parsed())) {
    const std::string name = list->parsed() ? list->get_name() : info->get_name();
    return Error(name + " takes no argument; " + Quoted(*(end + 1)) + " is one", jsonSeen);
  }
  if (help->parsed()) {
    if (helpTopic.empty() || helpTopic == kHelpCommand) return Show(HelpText());
    const CommandRow* c = CommandNamed(helpTopic);
    if (c == nullptr) return Error("help: unknown command " + Quoted(helpTopic), jsonSeen);
    return Show(CommandHelpText(*c));
  }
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
    const std::string bad = TakePoolWords(poolWords, &o);
    if (!bad.empty()) return Error(bad, jsonSeen);
  }
  const std::string bad = TakeOptions(app, given, wait, &o);
  if (!bad.empty()) return Error(bad, jsonSeen);

  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Run;
  parsed.options = o;
  parsed.json = o.json;
  return parsed;
}

}  // namespace flash
