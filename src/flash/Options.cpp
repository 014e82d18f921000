#include "Options.h"

#include "ExitStatus.h"
#include "Text.h"

#include <CLI/CLI.hpp>

#include <cstring>

namespace flash {

namespace {

constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;
constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr uint32_t kLargestCount = 1000000;
constexpr char kJsonFlag[] = "--json";
constexpr char kTextNoCommand[] = "a command is required: list, info, update FILE or inspect FILE";

std::string HelpText() {
  return Format(
      "Usage: mirel-flash [OPTIONS] COMMAND [ARGS]\n"
      "Updates the firmware of Mirel USB devices (%04x:%04x) from the command line.\n"
      "\n"
      "Commands:\n"
      "  list          every attached Mirel device, one line each: index, port,\n"
      "                bus:address, serial, platform, and version text or \"empty\";\n"
      "                a device that cannot be opened shows why (access denied,\n"
      "                busy, no reply, gone)\n"
      "  info          one device's version text, serial, platform and port\n"
      "  update FILE   program the firmware image FILE into one device (or every\n"
      "                device, with --all): read, check, erase, program\n"
      "  inspect FILE  what FILE holds: plain or scrambled, platform, base address,\n"
      "                length, address range and block count; no device needed\n"
      "\n"
      "Options (before or after the command):\n"
      "  -s, --serial N        the device with serial number N (decimal or 0x hex);\n"
      "                        without it (and --port), the only attached device\n"
      "  -p, --port PORT       the device plugged into USB port PORT, as Linux\n"
      "                        writes it: 1-4.2 is port 2 of the hub at port 4\n"
      "                        of bus 1; with --all, may be repeated: only\n"
      "                        those ports, each with a device\n"
      "  -a, --all             update every attached device at once\n"
      "  -c, --count N         with --all: exactly N devices (fewer: %d, more: %d,\n"
      "                        and nothing is touched)\n"
      "  -w, --wait[=SECONDS]  wait up to SECONDS for the device to appear (%u when\n"
      "                        no value is given; a value only after '='); and\n"
      "                        with --all, until 1 s passes without a new one, or\n"
      "                        until --count devices (or one at each --port) are there\n"
      "  -n, --dry-run         check the file against the device, say what would be\n"
      "                        done, and erase and program nothing\n"
      "      --json            one JSON object per line on standard output\n"
      "  -q, --quiet           no progress\n"
      "  -h, --help            show this text and exit\n"
      "  -V, --version         show the version and exit\n"
      "\n"
      "Devices are counted from 0 in the order the USB library lists them, and known\n"
      "by where they were found (port, bus and address): a device that comes or goes\n"
      "changes nothing for the others, and one no longer there is gone. Messages\n"
      "and progress go to standard error; with --json the progress is reported as\n"
      "JSON lines on standard output.\n"
      "\n"
      "Exit status:\n"
      "  %-4d done\n"
      "  %-4d bad command line, more than one device without --serial, --port\n"
      "       or --all, or more devices than --count\n"
      "  %-4d image refused (not an image, too big, out of range, other platform)\n"
      "  %-4d firmware file missing or unreadable\n"
      "  %-4d no device (none attached, none with that serial or at that port, gone\n"
      "       before its run began, fewer than --count, or the wait ran out);\n"
      "       then list prints nothing on standard output\n"
      "  %-4d not enough memory for the image\n"
      "  %-4d erase or program failed, or the device went away; or list, info or\n"
      "       inspect could not write their output\n"
      "  %-4d the device is in use by another program\n"
      "  %-4d access to the device denied\n"
      "  %-4d interrupted (SIGINT, SIGTERM, SIGHUP): between two blocks, or while\n"
      "       devices were listed, opened or waited for\n"
      "With --all, the status of the first device in list order that failed, or %d\n"
      "when any device was interrupted.\n",
      kMirelVendorId, kMirelProductId, kExitNoDevice, kExitUsage, kDefaultWaitSeconds, kExitOk, kExitUsage,
      kExitImageRefused, kExitNoFile, kExitNoDevice, kExitSystem, kExitDeviceFailed, kExitBusy, kExitDenied,
      kExitInterrupted, kExitInterrupted);
}

ParsedCommandLine Error(std::string what, bool json) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Error;
  parsed.text = std::move(what);
  parsed.json = json;
  return parsed;
}

ParsedCommandLine Show(std::string text) {
  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Show;
  parsed.text = std::move(text);
  return parsed;
}

// The options that only some commands take.
std::string MisplacedOption(const Options& o) {
  const bool device = o.command == Command::Info || o.command == Command::Update;
  if (o.all && o.command != Command::Update) return "--all applies to update only";
  if (o.dryRun && o.command != Command::Update) return "--dry-run applies to update only";
  if (o.serial && !device) return "--serial applies to info and update only";
  if (o.waitSeconds && o.command == Command::Inspect) return "--wait needs a device; inspect uses none";
  if (o.all && o.serial) return "--all and --serial exclude each other";
  if (!o.ports.empty() && !device) return "--port applies to info and update only";
  if (o.ports.size() > 1 && !o.all) return "--port is given once, unless with --all";
  if (!o.ports.empty() && o.serial) return "--port and --serial exclude each other";
  if (o.count && !o.all) return "--count applies to update --all only";
  if (o.count && !o.ports.empty() && *o.count != o.ports.size())
    return "--count " + std::to_string(*o.count) + " with " + std::to_string(o.ports.size()) +
           " ports: --port already asks for a device at each";
  return "";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  bool jsonSeen = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], kJsonFlag) == 0) jsonSeen = true;

  Options o;
  std::string serialText, waitText, countText;
  CLI::App app{"", "mirel-flash"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", "mirel-flash " MIREL_VERSION);
  app.add_option("-s,--serial", serialText);
  // One value per --port, never the words after it.
  app.add_option("-p,--port", o.ports)->allow_extra_args(false)->take_all();
  app.add_flag("-a,--all", o.all);
  app.add_option("-c,--count", countText);
  // Braces give the value of a bare flag; a value of its own only after '='.
  const std::string wait = std::to_string(kDefaultWaitSeconds);
  app.add_flag("-w{" + wait + "},--wait{" + wait + "}", waitText);
  app.add_flag("-n,--dry-run", o.dryRun);
  app.add_flag(kJsonFlag, o.json);
  app.add_flag("-q,--quiet", o.quiet);
  app.require_subcommand(1);
  CLI::App* list = app.add_subcommand("list")->fallthrough();
  CLI::App* info = app.add_subcommand("info")->fallthrough();
  CLI::App* update = app.add_subcommand("update")->fallthrough();
  CLI::App* inspect = app.add_subcommand("inspect")->fallthrough();
  update->add_option("FILE", o.file)->required();
  inspect->add_option("FILE", o.file)->required();

  if (argc <= 1) return Error(kTextNoCommand, jsonSeen);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    return Show(HelpText());
  } catch (const CLI::CallForAllHelp&) {
    return Show(HelpText());
  } catch (const CLI::CallForVersion& version) {
    return Show(std::string(version.what()) + "\n");
  } catch (const CLI::ParseError& error) {
    const bool noCommand = app.get_subcommands().empty();
    if (noCommand && !app.remaining().empty())
      return Error("unknown command '" + app.remaining().front() + "'", jsonSeen);
    if (noCommand) return Error(kTextNoCommand, jsonSeen);
    return Error(error.what(), jsonSeen);
  }

  if (list->parsed()) o.command = Command::List;
  if (info->parsed()) o.command = Command::Info;
  if (update->parsed()) o.command = Command::Update;
  if (inspect->parsed()) o.command = Command::Inspect;
  if (app.count("--serial") > 0) {
    const auto serial = ParseNumber(serialText, kLargestSerial);
    if (!serial)
      return Error(Format("--serial: '%s' is not a serial number (0 to %u, or 0x0 to %s)", serialText.c_str(),
                          kLargestSerial, Hex(kLargestSerial, kHex16).c_str()),
                   jsonSeen);
    o.serial = static_cast<uint16_t>(*serial);
  }
  if (app.count("--wait") > 0) {
    o.waitSeconds = ParseNumber(waitText, kLongestWaitSeconds);
    if (!o.waitSeconds)
      return Error(Format("--wait: '%s' is not a number of seconds (0 to %u)", waitText.c_str(), kLongestWaitSeconds),
                   jsonSeen);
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
  const std::string misplaced = MisplacedOption(o);
  if (!misplaced.empty()) return Error(misplaced, jsonSeen);

  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Run;
  parsed.options = o;
  parsed.json = o.json;
  return parsed;
}

}  // namespace flash
