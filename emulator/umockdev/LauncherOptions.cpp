/*
 * Turns the launcher's command line into a LauncherOptions, and supplies the help text, the option
 * names and the names of the report files. Bus options act on a Parsing as soon as they are read,
 * while device options become actions that are stored with their target and applied after the
 * command line has been read to its end. The delay is needed because the number of devices may
 * come after the options that refer to it, and because an option for one device must win over the
 * same option for all. Checks that combine several options therefore follow the loop. The device
 * options themselves come from a table shared through FindDeviceOption and DeviceOptions.
 */
#include "umockdev/LauncherOptions.h"

#include "umockdev/UsbTestbed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mirel {
namespace {

// The device's version text; its old spelling is also the program's own
// version when nothing follows it.
constexpr char kOldFirmwareVersion[] = "--version";
// Goes into the warnings of the result and is not printed here, so showing it is left to the
// caller.
constexpr char kTextOldFirmwareVersion[] =
    "--version TEXT: the device's version text is now --firmware-version TEXT; "
    "--version TEXT stops working in a later release";

// The first of five pieces that LauncherHelp joins. It ends inside the device section, where the
// shared text on device contents follows.
const char kHelp[] =
    "Usage: mirel-emulator [OPTIONS] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with emulated Mirel devices (the bootloader, USB 1781:0b40)\n"
    "plugged in, so that your own scripts, CI jobs and programs can be tested\n"
    "against the device without the hardware, faults and unplugging included.\n"
    "Every dynamically linked libusb-1.0 program that COMMAND starts sees the\n"
    "devices, through umockdev's preload library (COMMAND inherits LD_PRELOAD\n"
    "and UMOCKDEV_DIR; another program given the same two sees them too); the\n"
    "rest of the system does not, and no root is needed.\n"
    "When COMMAND ends, mirel-emulator writes what each device received\n"
    "(--log) and holds (--dump), so that a test can check what its script did\n"
    "to the device, and exits with COMMAND's status (examples at the end).\n"
    "The bus is open to every user, so COMMAND may drop privileges, e.g. to\n"
    "try a user without access (with --deny-access):\n"
    "  setpriv --reuid=nobody --regid=nogroup --clear-groups -- PROGRAM\n"
    "Numbers are decimal or 0x-prefixed hex; MS is milliseconds.\n"
    "\n"
    "Device (for every device, or with --for K for device K only):\n"
    "  --serial N               serial number (16 bit, default 0x1234);\n"
    "                           with --devices, device K gets N + K\n"
    "  --platform N             platform id (16 bit, default 0x0102)\n"
    "  --firmware-version TEXT  version text in the information block\n"
    "                           (--version TEXT, its old spelling, still\n"
    "                           works in this release, with a warning)\n";
// Continues the device section after the shared text and ends with the heading of the faults,
// under which kReplyFaultHelp comes next. Moving either end means checking how the joined text
// reads.
const char kHelpAfterContents[] =
    "  --info-head HEX          bytes 0-15 of the GET_INFO payload, the\n"
    "                           ones SET_INFO writes (32 hex digits;\n"
    "                           default all 0xFF)\n"
    "  --slow CODE:MS           each reply to command CODE is ready MS after\n"
    "                           its frame arrived, in place of --latency\n"
    "                           (may be repeated, one per CODE)\n"
    "Faults (for every device, or with --for K):\n";
// Carries on the fault list that kReplyFaultHelp began, then runs to the end of the help.
const char kHelpAfterFaults[] =
    "  --fail-write N:FAULT     spoil the N-th bulk OUT transfer (from 1,\n"
    "                           a stalled one included); FAULT: stall (the\n"
    "                           transfer fails, no byte arrives), partial\n"
    "                           (half the bytes arrive and get no reply)\n"
    "  --unplug-after-command N\n"
    "                           unplug once the N-th frame is answered\n"
    "  --unplug-after-block N   unplug once the N-th PROGRAM is answered\n"
    "  --unplug-at-open         unplug when REQ_OPEN arrives (it fails), as\n"
    "                           a board pulled out while it is opened\n"
    "  --set-info-keeps-serial  SET_INFO is answered and its 16 bytes\n"
    "                           stored, but the serial stays as it was\n"
    "  --set-info-stores N      SET_INFO is answered and its 16 bytes\n"
    "                           stored, but the serial becomes N\n"
    "  --set-info-takes-platform\n"
    "                           SET_INFO also stores payload bytes 18-19\n"
    "                           as the platform id (0xffff from a host that\n"
    "                           fills them with 0xFF)\n"
    "Place on the bus (for every device, or with --for K):\n"
    "  --no-config              the device reports no configuration\n"
    "  --interface-busy         claiming the interface fails (EBUSY)\n"
    "  --fail-set-config        setting the configuration fails (EIO)\n"
    "  --deny-access            only root may open the node (mode 0000):\n"
    "                           libusb_open gives other users\n"
    "                           LIBUSB_ERROR_ACCESS\n"
    "  --appear-after MS        the device is plugged in MS after COMMAND\n"
    "                           started, with an \"add\" uevent; a libusb\n"
    "                           context made after that lists it in its\n"
    "                           place, an older one first (hotplug)\n"
    "  --leave-after MS         the device is taken out MS after COMMAND\n"
    "                           started, with a \"remove\" uevent\n"
    "  --leave-after-last-block MS\n"
    "                           the device is taken out MS after the host\n"
    "                           has let go of it (released its interface)\n"
    "                           once a PROGRAM frame has reached it, as an\n"
    "                           operator takes out a board that is done\n"
    "                           (or has failed)\n"
    "  --leave-after-read-back MS\n"
    "                           the same, once the host has let go of it\n"
    "                           after it read the information again\n"
    "                           (GET_INFO) after a SET_INFO: a board that\n"
    "                           is given its serial after its image\n"
    "  Two devices may have the same --ports entry when one of them has\n"
    "  --appear-after: it is plugged in at its time, or once the other has\n"
    "  left if that is later (a new board in the same socket).\n"
    "Bus:\n"
    "  --devices N              N devices (1 to 16), each with its own\n"
    "                           memory, log and faults; device K is the\n"
    "                           K-th that libusb lists, from 0\n"
    "  --for K OPTION [VALUE]   one device option for device K only; it\n"
    "                           wins over the same option for all (may be\n"
    "                           repeated: --for 1 --serial 7 --for 1 --empty)\n"
    "  --ports PORT,PORT,...    device K is plugged into the K-th PORT, as\n"
    "                           Linux names ports: 1-4.2 is port 2 of the\n"
    "                           hub at port 4 of bus 1 (bus 1 only; 1 to 7\n"
    "                           port numbers of 1 to 255); a hub is on the\n"
    "                           bus for every hub of a chain. libusb lists\n"
    "                           the devices in the reverse text order of\n"
    "                           their ports (1-4.3 before 1-4.2). Gives\n"
    "                           --devices when that is missing. Without it,\n"
    "                           device K of N is at port 1-(N-K)\n"
    "  --no-device              no device at all\n"
    "  --two-devices            two devices; the one listed first cannot\n"
    "                           be opened (not with --devices or --for)\n"
    "Output (written when COMMAND has ended; with --devices N, N > 1,\n"
    "device K writes FILE.K instead of FILE):\n"
    "  --log FILE               what the device received, one line each:\n"
    "      vendor type=0x40 request=1 value=0 index=0 length=0 stall=no\n"
    "      frame code=5 length=264 field=264 address=0x00004000 count=256\n"
    "            payload=HEX [malformed]\n"
    "    length is the bytes received, field the frame's length field;\n"
    "    address and count appear for ERASE (count = bytes erased,\n"
    "    4294967296 for all) and PROGRAM; malformed frames were not acted\n"
    "    on and got a bare reply header\n"
    "  --dump FILE              the written memory, ascending, lines of\n"
    "                           AAAAAAAA: HEX (8 hex digits of address, up\n"
    "                           to 32 bytes); bytes not listed read 0xFF\n"
    "  --trace FILE             while COMMAND runs, each thing any device\n"
    "                           receives, as it arrives, written at once:\n"
    "                           K and its --log line (K the device), and\n"
    "                           \"K plugged PORT\" or \"K unplugged PORT\"\n"
    "                           each time device K comes (at the start\n"
    "                           too) or goes; for tests that wait for the\n"
    "                           traffic they need (74 if it cannot be\n"
    "                           created)\n"
    "  --trace-times            each --trace line begins with when it\n"
    "                           happened, \"T K ...\": T is CLOCK_MONOTONIC\n"
    "                           in microseconds, the clock every process on\n"
    "                           the machine reads; a plug's T is taken\n"
    "                           before the device is on the bus, an\n"
    "                           unplug's once it is off\n"
    "  -h, --help               this text\n"
    "  -V, --version            the version of mirel-emulator\n"
    "\n"
    "Exit status: COMMAND's, or 128+N if it was killed by signal N (which\n"
    "the last line on standard error names, but for SIGPIPE, as a shell\n"
    "does); 127 if it could not be run; 64\n"
    "for a bad command line, 66 for an unreadable --load file, 70 if the bus\n"
    "could not be set up, 74 if --log or --dump could not be written.\n"
    "\n"
    "Examples:\n"
    "  mirel-emulator -- mirel-flash list\n"
    "      one device: serial 0x1234, platform 0x0102, no version text\n"
    "  mirel-emulator --devices 4 --log dev.log -- ./flash-all.sh fw.dfu\n"
    "      four devices for your script; dev.log.0 to dev.log.3 then hold\n"
    "      what each received\n"
    "  mirel-emulator --devices 4 --for 2 --unplug-after-block 5 \\\n"
    "        -- ./flash-all.sh fw.dfu\n"
    "      device 2 goes away after its fifth block: does the script say so?\n"
    "  mirel-emulator --latency 2 --dump dev.mem -- mirel-flash update fw.dfu\n"
    "      a device that spends 2 ms writing each block, as flash does;\n"
    "      dev.mem then holds what it was given\n";

// Callers rely on this not returning: the code after a call goes on as if the check had passed,
// for example by dereferencing an option that was just tested for null.
[[noreturn]] void Bad(const std::string& message) {
  BadOption(message);
}

// The callers pass the largest value they accept as max, not the first one they refuse: --devices
// passes the device limit itself, --for the limit less one.
uint64_t Number(const std::string& option, const std::string& text, uint64_t max) {
  return OptionNumber(option, text, max);
}

// 65535, the highest serial number that numbering the devices upwards may reach.
constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();

// What the command line has said so far.
struct Parsing {
  // Bus options may write straight into the result, whereas count and ports are kept apart until
  // they can be checked against each other.
  LauncherOptions options;
  // Without a value when the option was not given, which the checks after the loop must tell apart
  // from a given 1.
  std::optional<size_t> count;     // --devices
  // Empty when the option was not given, since parsing a given list adds at least one entry.
  std::vector<std::string> ports;  // --ports
};

// The options of the bus and of the program itself; the device options
// are the shared table's, given for every device or, after --for K, for
// one.
struct BusOption {
  const char* name;
  // Tells the parser whether to take the next argument as the value; without it, apply gets an
  // empty string.
  bool valued;
  // A plain function pointer, so the lambdas in the table cannot capture anything and reach the
  // parse state only through p.
  void (*apply)(Parsing& p, const std::string& option, const std::string& value);
};
// Not in the table below because it takes a device number and then a whole device option, which
// ParseLauncherOptions reads itself.
constexpr char kFor[] = "--for";
// Names must match exactly. The two layout options write the same field, so the later one on the
// command line wins. --version is missing here because its meaning depends on what follows it,
// which the parser decides before it searches this table.
const BusOption kBusOptions[] = {
    {"--no-device", false, [](Parsing& p, auto&, auto&) { p.options.layout = BusLayout::NoDevice; }},
    {"--two-devices", false, [](Parsing& p, auto&, auto&) { p.options.layout = BusLayout::UnopenableFirst; }},
    {"--trace-times", false, [](Parsing& p, auto&, auto&) { p.options.traceTimes = true; }},
    {"--help", false, [](Parsing& p, auto&, auto&) { p.options.help = true; }},
    {"-h", false, [](Parsing& p, auto&, auto&) { p.options.help = true; }},
    {"-V", false, [](Parsing& p, auto&, auto&) { p.options.version = true; }},
    {"--devices", true,
     [](Parsing& p, auto& n, auto& v) {
       p.count = Number(n, v, UsbTestbed::kMaxDevices);
       // Number is given just the upper limit, so zero has to be refused here. Later code can then
       // count on at least one device.
       if (*p.count == 0) Bad(n + ": at least 1");
     }},
    {"--ports", true,
     [](Parsing& p, auto& n, auto& v) {
       // A second --ports replaces the list of the first and does not add to it.
       p.ports.clear();
       // Cuts the value at its commas. For "1-4.2,1-3" the comma is found at 5, giving "1-4.2";
       // the search resumes at 6, finds no further comma, and "1-3" is the last piece. A trailing
       // comma leaves an empty last piece, which goes through PortError like the others.
       for (size_t at = 0;;) {
         const size_t comma = v.find(',', at);
         const std::string port = v.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
         const std::string error = PortError(port);
         if (!error.empty()) Bad(n + ": " + error);
         p.ports.push_back(port);
         if (comma == std::string::npos) break;
         at = comma + 1;
       }
       // Checked once the list is complete, so a bad port name is reported before an excess of
       // ports.
       if (p.ports.size() > UsbTestbed::kMaxDevices) Bad(n + ": at most " + std::to_string(UsbTestbed::kMaxDevices));
     }},
    {"--log", true, [](Parsing& p, auto&, auto& v) { p.options.logFile = v; }},
    {"--trace", true, [](Parsing& p, auto&, auto& v) { p.options.traceFile = v; }},
    {"--dump", true, [](Parsing& p, auto&, auto& v) { p.options.dumpFile = v; }},
};

// Null means that the name is no bus option, upon which the parser goes on to --for and the device
// options.
const BusOption* FindBusOption(const std::string& name) {
  for (const BusOption& option : kBusOptions)
    if (name == option.name) return &option;
  return nullptr;
}

}  // namespace

// Built from the same tables that the parser searches, so an option added to a table appears here
// too. --for has to be added by hand because it is in neither of them.
std::vector<std::string> LauncherOptionNames() {
  std::vector<std::string> names;
  for (const BusOption& option : kBusOptions) names.push_back(option.name);
  names.push_back(kFor);
  for (const DeviceOption& option : DeviceOptions()) names.push_back(option.name);
  return names;
}

const char* LauncherHelp() {
  // Built on the first call and kept until the program ends, so the returned pointer stays valid
  // and callers must not free it. The order of the pieces matters, as each one continues the
  // section that the one before it left open.
  static const std::string help =
      std::string(kHelp) + kDeviceContentsHelp + kHelpAfterContents + kReplyFaultHelp + kHelpAfterFaults;
  return help.c_str();
}

// With four devices, "dev.log" and index 2 give "dev.log.2"; with one device the name stays
// "dev.log". An empty name stays empty, so that a report nobody asked for does not turn into a
// file called ".2".
std::string ReportFile(const std::string& name, size_t index, size_t count) {
  return name.empty() || count <= 1 ? name : name + "." + std::to_string(index);
}

// Reads the options up to "--", takes the rest as the command, checks the options against each
// other and then builds the devices. Unless help or version was asked for, the result holds a
// nonempty command and at least one device.
LauncherOptions ParseLauncherOptions(int argc, char** argv) {
  Parsing p;
  LauncherOptions& o = p.options;
  // Cannot clash with a real target, because --for accepts numbers only up to the device limit
  // less one.
  constexpr size_t kAllDevices = std::numeric_limits<size_t>::max();
  // Kept in command-line order, so that among actions with the same target a later one is applied
  // after an earlier one.
  std::vector<std::pair<size_t, DeviceAction>> actions;  // target, action
  // References and not copies, so that they show what the bus options have stored in p by the time
  // the checks run.
  const std::optional<size_t>& count = p.count;
  const std::vector<std::string>& ports = p.ports;
  size_t highestTarget = 0;
  bool targeted = false;

  int i = 1;
  // The value of the option at argv[i], which moves on to it.
  auto valueOf = [&](const std::string& option) -> std::string {
    // The next argument is taken as it stands, even if it begins with dashes: "--log --" names a
    // file "--" and does not end the options.
    if (i + 1 >= argc) Bad(option + ": needs a value");
    // Leaves i on the value, and the loop's own increment then moves past it.
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    // As the last argument, --version asks for the program's version. With something after it, as
    // in "--version 1.2 -- COMMAND", it falls through to the device options and sets the version
    // text.
    if (arg == kOldFirmwareVersion && i + 1 == argc) {
      o.version = true;
      return o;
    }
    if (const BusOption* bus = FindBusOption(arg)) {
      // The value is fetched before apply runs, so a missing one is reported before anything is
      // changed.
      bus->apply(p, arg, bus->valued ? valueOf(arg) : std::string());
      // Help and version end the parsing at once, so neither a command nor valid options after
      // them are needed. Mistakes in front of them are still reported.
      if (o.help || o.version) return o;
      continue;
    }
    size_t target = kAllDevices;
    std::string name = arg;
    if (arg == kFor) {
      // Whether such a device exists is checked after the loop, because --devices or --ports may
      // still follow.
      target = Number(arg, valueOf(arg), UsbTestbed::kMaxDevices - 1);
      // A "--" here would end the options, so it is reported as a missing option and not looked up
      // as a name.
      if (i + 1 >= argc || std::string(argv[i + 1]) == "--")
        Bad("--for " + std::to_string(target) + ": needs a device option");
      name = argv[++i];
      // Refuses bus options such as --log after --for, since those have no meaning for a single
      // device.
      if (!FindDeviceOption(name)) Bad("--for " + std::to_string(target) + ": not a device option: " + name);
      targeted = true;
      highestTarget = std::max(highestTarget, target);
    }
    // From here on both forms are alike: for "--serial 7" and "--for 1 --serial 7", name is
    // "--serial", i stands on it, and only target differs.
    const DeviceOption* option = FindDeviceOption(name);
    if (!option) Bad("unknown option: " + arg);
    const std::string value = option->valued ? valueOf(name) : std::string();
    // The value is parsed now, so a bad one is reported in its place on the command line, but the
    // resulting action waits until the devices are built.
    actions.emplace_back(target, option->parse(name, value));
    // Testing for an empty list keeps the warning to one, however often the old spelling is used.
    if (name == kOldFirmwareVersion && o.warnings.empty()) o.warnings.push_back(kTextOldFirmwareVersion);
  }
  // The first test catches a missing "--", the second a "--" with nothing after it. Past this line
  // the command has at least one word.
  if (i >= argc || i + 1 >= argc) Bad("missing -- COMMAND");
  o.command.assign(argv + i + 1, argv + argc);

  // The other two layouts fix what is on the bus themselves, so options that count, place or
  // single out devices contradict them.
  if (o.layout != BusLayout::Devices && (count || targeted || !ports.empty()))
    Bad(std::string(o.layout == BusLayout::NoDevice ? "--no-device" : "--two-devices") +
        ": not with --devices, --ports or --for");
  // Giving both options is fine as long as they agree.
  if (!ports.empty() && count && *count != ports.size())
    Bad("--ports: " + std::to_string(ports.size()) + " ports for " + std::to_string(*count) + " devices");
  // The port list decides if there is one, then --devices, and without either there is one device.
  const size_t devices = ports.empty() ? count.value_or(1) : ports.size();
  // Devices are numbered from 0, so with four devices --for 3 is the last that fits and --for 4 is
  // refused. Checking the highest target covers the lower ones.
  if (targeted && highestTarget >= devices)
    Bad("--for " + std::to_string(highestTarget) + ": there are only " + std::to_string(devices) + " devices");

  // Holds the settings for all devices. Each device starts as a copy of it and then gets its own
  // actions, which is why --for wins even when it comes first on the command line.
  DeviceDraft common;
  for (const auto& [target, action] : actions)
    if (target == kAllDevices) action(common);
  // Held in 64 bits so that adding the device number cannot wrap before the check against k16.
  const uint64_t firstSerial = common.device.device.serial;
  for (size_t k = 0; k < devices; ++k) {
    DeviceDraft draft = common;
    // Clears what an option for all devices may have left in the copy, so that the flag speaks for
    // this device's own actions alone.
    draft.serialSet = false;
    // With a first serial of 0x1234, device 2 gets 0x1236. The cast can wrap past 0xFFFF, but such
    // a number is kept only if the check below lets it through.
    draft.device.device.serial = static_cast<uint16_t>(firstSerial + k);
    for (const auto& [target, action] : actions)
      if (target == k) action(draft);
    // Has to follow the device's own actions. With --serial 0xFFFF and two devices, device 1 would
    // need 65536 and is refused, unless --for 1 gives it a serial of its own.
    if (!draft.serialSet && firstSerial + k > k16)
      Bad("--devices: device " + std::to_string(k) + "'s serial would pass 0xFFFF");
    // Called once the draft has both the common and the device's own actions, since it turns the
    // draft into the final entry.
    o.devices.push_back(Finish(draft));
    // Without --ports the field is left as Finish returned it. The check for shared sockets below
    // passes over devices whose port is empty.
    if (!ports.empty()) o.devices.back().port = ports[k];
  }
  // One socket, one board at a time: a second board there comes later.
  for (size_t k = 0; k < o.devices.size(); ++k)
    for (size_t j = 0; j < k; ++j)
      if (!o.devices[k].port.empty() && o.devices[k].port == o.devices[j].port &&
          o.devices[k].appearAfter.count() == 0 && o.devices[j].appearAfter.count() == 0)
        Bad("--ports: two devices at " + o.devices[k].port + " from the start (give one --appear-after)");
  return o;
}

}  // namespace mirel
