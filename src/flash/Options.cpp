#include "Options.h"

#include "ExitStatus.h"
#include "Text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace flash {

namespace {

constexpr uint32_t kDefaultWaitSeconds = 30;
constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;
constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr char kJsonFlag[] = "--json";
constexpr size_t kSha256Digits = 64;
constexpr char kTextNoCommand[] = "a command is required: list, info, update FILE or inspect FILE";

std::string HelpText() {
  return Format(
      "Usage: mirel-flash [OPTIONS] COMMAND [ARGS]\n"
      "Updates the firmware of Mirel USB devices (%04x:%04x) from the command line.\n"
      "\n"
      "Commands:\n"
      "  list          every attached Mirel device, one line each: index, bus:address,\n"
      "                serial, platform, and version text or \"empty\"; a device that\n"
      "                cannot be opened shows why (access denied, busy, no reply)\n"
      "  info          one device's version text, serial and platform\n"
      "  update FILE   program the firmware image FILE into one device (or every\n"
      "                device, with --all): read, check, erase, program\n"
      "  inspect FILE  what FILE holds: plain or scrambled, platform, base address,\n"
      "                length, address range and block count, its SHA-256 and\n"
      "                signature; no device needed\n"
      "\n"
      "Options (before or after the command):\n"
      "  -s, --serial N        the device with serial number N (decimal or 0x hex);\n"
      "                        without it, the only attached device\n"
      "  -a, --all             update every attached device at once\n"
      "  -w, --wait[=SECONDS]  wait up to SECONDS for the device to appear (%u when\n"
      "                        no value is given; a value only after '=')\n"
      "  -n, --dry-run         check the file against the device, say what would be\n"
      "                        done, and erase and program nothing\n"
      "      --sha256 HEX      refuse the file unless its SHA-256 is HEX\n"
      "      --trusted-key FILE\n"
      "                        also trust this minisign public key (repeatable)\n"
      "      --require-signature\n"
      "                        refuse a file without a signature (FILE.minisig)\n"
      "      --json            one JSON object per line on standard output\n"
      "  -q, --quiet           no progress\n"
      "  -h, --help            show this text and exit\n"
      "  -V, --version         show the version and exit\n"
      "\n"
      "Devices are counted from 0 in the order the USB library lists them. Messages\n"
      "and progress go to standard error; with --json the progress is reported as\n"
      "JSON lines on standard output.\n"
      "\n"
      "Exit status:\n"
      "  %-4d done\n"
      "  %-4d bad command line, or more than one device without --serial or --all\n"
      "  %-4d image refused (not an image, too big, out of range, other platform,\n"
      "       digest or signature)\n"
      "  %-4d firmware file missing or unreadable\n"
      "  %-4d no device (none attached, none with that serial, or the wait ran out);\n"
      "       then list prints nothing on standard output\n"
      "  %-4d not enough memory for the image\n"
      "  %-4d erase or program failed, or the device went away; or list, info or\n"
      "       inspect could not write their output\n"
      "  %-4d the device is in use by another program\n"
      "  %-4d access to the device denied\n"
      "  %-4d interrupted (SIGINT, SIGTERM, SIGHUP) between two blocks\n"
      "With --all, the status of the first device in list order that failed, or %d\n"
      "when any device was interrupted.\n",
      kMirelVendorId, kMirelProductId, kDefaultWaitSeconds, kExitOk, kExitUsage, kExitImageRefused, kExitNoFile,
      kExitNoDevice, kExitSystem, kExitDeviceFailed, kExitBusy, kExitDenied, kExitInterrupted, kExitInterrupted);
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

bool IsSha256(const std::string& text) {
  return text.size() == kSha256Digits &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// The options that only some commands take.
std::string MisplacedOption(const Options& o) {
  const bool device = o.command == Command::Info || o.command == Command::Update;
  if (o.all && o.command != Command::Update) return "--all applies to update only";
  if (o.dryRun && o.command != Command::Update) return "--dry-run applies to update only";
  if (o.serial && !device) return "--serial applies to info and update only";
  if (o.waitSeconds && o.command == Command::Inspect) return "--wait needs a device; inspect uses none";
  if (o.all && o.serial) return "--all and --serial exclude each other";
  const bool file = o.command == Command::Update || o.command == Command::Inspect;
  if (!file && !o.checks.sha256.empty()) return "--sha256 applies to update and inspect only";
  if (!file && !o.checks.trustedKeys.empty()) return "--trusted-key applies to update and inspect only";
  if (!file && o.checks.requireSignature) return "--require-signature applies to update and inspect only";
  return "";
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv) {
  bool jsonSeen = false;
  for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
    if (std::strcmp(argv[i], kJsonFlag) == 0) jsonSeen = true;

  Options o;
  std::string serialText, waitText;
  CLI::App app{"", "mirel-flash"};
  app.set_help_flag("-h,--help");
  app.set_version_flag("-V,--version", "mirel-flash " MIREL_VERSION);
  app.add_option("-s,--serial", serialText);
  app.add_flag("-a,--all", o.all);
  // Braces give the value of a bare flag; a value of its own only after '='.
  const std::string wait = std::to_string(kDefaultWaitSeconds);
  app.add_flag("-w{" + wait + "},--wait{" + wait + "}", waitText);
  app.add_flag("-n,--dry-run", o.dryRun);
  app.add_flag(kJsonFlag, o.json);
  app.add_flag("-q,--quiet", o.quiet);
  app.add_option("--sha256", o.checks.sha256);
  // One file per --trusted-key, so that it never takes the command's words.
  app.add_option("--trusted-key", o.checks.trustedKeys)->allow_extra_args(false);
  app.add_flag("--require-signature", o.checks.requireSignature);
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
  if (app.count("--sha256") > 0 && !IsSha256(o.checks.sha256))
    return Error("--sha256: '" + o.checks.sha256 + "' is not a SHA-256 (64 hexadecimal digits)", jsonSeen);
  const std::string misplaced = MisplacedOption(o);
  if (!misplaced.empty()) return Error(misplaced, jsonSeen);

  ParsedCommandLine parsed;
  parsed.kind = ParsedCommandLine::Kind::Run;
  parsed.options = o;
  parsed.json = o.json;
  return parsed;
}

}  // namespace flash
