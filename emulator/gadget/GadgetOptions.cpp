/*
 * Turns the command line of mirel-gadget into a GadgetOptions and supplies its help text and list
 * of option names. Options come from two tables: the small one here, whose values are stored
 * straight into string fields, and the shared device table, of which only entries marked onGadget
 * are accepted. Device options change a DeviceDraft one after another, and Finish makes the device
 * from it once the whole line has been read. The parser and GadgetOptionNames read the same
 * tables, so an entry added to either reaches both, while the help text has to be edited by hand.
 */
#include "gadget/GadgetOptions.h"

#include <algorithm>
#include <iterator>
#include <string>

namespace mirel {
namespace {

// The help is kept in pieces because the sections on device contents and reply faults are shared
// text from the device options; GadgetHelp puts them between these. Each piece therefore has to
// end with a newline, and this one stops in the middle of the "Device:" section, which the shared
// text continues.
const char kHelp[] =
    "Usage: mirel-gadget [OPTIONS]\n"
    "\n"
    "Makes this machine a Mirel device (the bootloader, USB 1781:0b40) on a\n"
    "real USB bus, through the Linux USB gadget API: a gadget in configfs\n"
    "whose function is FunctionFS, bound to a USB device controller. On a\n"
    "board with a device controller (an OTG port), any host on the cable sees\n"
    "a Mirel device; on one machine, the dummy_hcd module pairs a virtual host\n"
    "controller with a device controller, and the programs on that machine\n"
    "see it as a device plugged in. It is the same device as mirel-emulator's,\n"
    "with the same options for what it is and how it misbehaves.\n"
    "It needs root, configfs at /sys/kernel/config with the libcomposite\n"
    "module, and FunctionFS (usb_f_fs). It runs until SIGINT or SIGTERM, or\n"
    "until it unplugs itself (the unplug faults, --leave-after); then it\n"
    "unbinds from the controller (the host sees the device unplugged),\n"
    "removes its gadget and writes what it received (--log) and holds\n"
    "(--dump). Numbers are decimal or 0x-prefixed hex; MS is milliseconds.\n"
    "\n"
    "Device:\n"
    "  --serial N               serial number (16 bit, default 0x1234)\n"
    "  --platform N             platform id (16 bit, default 0x0102)\n"
    "  --firmware-version TEXT  version text in the information block\n";
// Heading for the shared reply fault text, which follows it directly.
const char kHelpAfterContents[] = "Faults:\n";
// Continues the "Faults:" section after the shared entries, so it starts with an option and not
// with a heading.
const char kHelpAfterFaults[] =
    "  --fail-write N:FAULT     spoil the N-th bulk OUT transfer (from 1,\n"
    "                           a stalled one included); FAULT: stall (the\n"
    "                           endpoint halts before it: the transfer\n"
    "                           fails, no byte arrives), partial (half the\n"
    "                           bytes are kept and get no reply)\n"
    "  --unplug-after-command N\n"
    "                           unplug once the N-th frame is answered\n"
    "  --unplug-after-block N   unplug once the N-th PROGRAM is answered\n"
    "  --unplug-at-open         unplug when REQ_OPEN arrives (it is\n"
    "                           stalled), as a board pulled out while it is\n"
    "                           opened\n"
    "  --leave-after MS         unplug MS after binding to the controller\n"
    "An unplug unbinds the gadget from its controller, as a cable pulled out:\n"
    "the host's transfers in progress fail and the device is gone.\n"
    "\n"
    "Bus and reports:\n"
    "  --udc NAME               the device controller to bind to (one of\n"
    "                           /sys/class/udc); default the first that no\n"
    "                           gadget uses\n"
    "  --log FILE               at the end, one line per thing received, in\n"
    "                           order:\n"
    "                           vendor type=0xTT request=R value=V index=I\n"
    "                             length=L stall=yes|no\n"
    "                           frame code=C length=N field=F\n"
    "                             [address=0xAAAAAAAA count=K]\n"
    "                             payload=HEX [malformed]\n"
    "                           (address and count for ERASE and PROGRAM;\n"
    "                           the formats of mirel-emulator's --log)\n"
    "  --dump FILE              at the end, the written memory as lines\n"
    "                           \"AAAAAAAA: HEX\" (up to 32 bytes a line);\n"
    "                           bytes not listed read 0xFF\n"
    "  --help                   this text\n"
    "\n"
    "On standard output, a line each: when it is bound (naming the\n"
    "controller), when a host first configures it, when it stops and when it\n"
    "is unplugged; a script can wait for them.\n"
    "\n"
    "Exit status: 0 once stopped or unplugged and removed; 64 for a bad\n"
    "command line, 66 for an unreadable --load file, 69 without configfs,\n"
    "FunctionFS or a free device controller, 70 if the gadget could not be\n"
    "made or removed, 74 if --log or --dump could not be written, 77 without\n"
    "root.\n"
    "\n"
    "Examples:\n"
    "  modprobe dummy_hcd is_high_speed=0; mirel-gadget --serial 0x0042\n"
    "      a Mirel device on this machine's virtual bus, at full speed;\n"
    "      mirel-flash list shows it\n"
    "  mirel-gadget --udc musb-hdrc.0 --firmware-version 1.2 --log dev.log\n"
    "      a board's OTG port as a Mirel device for the host on the cable;\n"
    "      dev.log holds what that host sent, once it is stopped\n"
    "  mirel-gadget --unplug-after-block 5 --dump dev.mem\n"
    "      pulled out after its fifth block: does the station say so?\n";

// The gadget's own options, each with where its value goes.
struct GadgetOption {
  // Spelled with its dashes, since the parser compares it with the whole argument.
  const char* name;
  std::string GadgetOptions::*value;
};
// Each entry pairs an option with a pointer to the member it fills. An option with a text value
// needs only a new field and a line here to be parsed and listed; one without a value does not
// fit, as the parser takes a value for each entry.
const GadgetOption kGadgetOptions[] = {
    {"--udc", &GadgetOptions::controller},
    {"--log", &GadgetOptions::logFile},
    {"--dump", &GadgetOptions::dumpFile},
};
// Kept out of the table above because it takes no value and ends the parsing.
constexpr char kHelpOption[] = "--help";

}  // namespace

// Device options come first, in their table's order, then the gadget's own, then --help. Device
// options not marked onGadget are left out, just as the parser refuses them.
std::vector<std::string> GadgetOptionNames() {
  std::vector<std::string> names;
  for (const DeviceOption& option : DeviceOptions())
    if (option.onGadget) names.push_back(option.name);
  for (const GadgetOption& option : kGadgetOptions) names.push_back(option.name);
  names.push_back(kHelpOption);
  return names;
}

const char* GadgetHelp() {
  // Joined once, on the first call, and kept for the life of the program, so the returned pointer
  // stays valid.
  static const std::string help =
      std::string(kHelp) + kDeviceContentsHelp + kHelpAfterContents + kReplyFaultHelp + kHelpAfterFaults;
  return help.c_str();
}

GadgetOptions ParseGadgetOptions(int argc, char** argv) {
  GadgetOptions o;
  DeviceDraft draft;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next argument as the value and moves i onto it, so the loop's own ++i then steps
    // past it. With "--udc musb-hdrc.0" at 1 and 2, i becomes 2 here and 3 for the next round.
    // Call it once per option, or it swallows a further argument.
    auto valueOf = [&]() -> std::string {
      if (i + 1 >= argc) BadOption(arg + ": needs a value");
      return argv[++i];
    };
    if (arg == kHelpOption) {
      o.help = true;
      // Returns before Finish, so the draft gathered so far is dropped and o.device keeps its
      // default. Arguments after --help are not looked at, but a bad one before it has already
      // been refused.
      return o;
    }
    const auto own = std::find_if(std::begin(kGadgetOptions), std::end(kGadgetOptions),
                                  [&arg](const GadgetOption& g) { return arg == g.name; });
    if (own != std::end(kGadgetOptions)) {
      std::string& value = o.*(own->value);
      // Plain assignment: when an option is repeated, the last value wins.
      value = valueOf();
      // An empty field means "not given" (first free controller, no log, no dump), so an explicit
      // empty value such as --log "" is refused rather than taken for the default.
      if (value.empty()) BadOption(arg + ": needs a value");
      continue;
    }
    const DeviceOption* option = FindDeviceOption(arg);
    // An option that the device table knows but does not offer on the gadget gets the same message
    // as an unknown one. The null test has to come first.
    if (!option || !option->onGadget) BadOption("unknown option: " + arg);
    const std::string value = option->valued ? valueOf() : std::string();
    // parse turns the text into a change, which is applied to the draft at once, so device options
    // take effect in command line order.
    option->parse(arg, value)(draft);
  }
  // Done after the loop, when the draft holds the changes of all options, whatever order they came
  // in.
  o.device = Finish(draft);
  return o;
}

}  // namespace mirel
