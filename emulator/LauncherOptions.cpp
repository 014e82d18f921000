/*
 * Turns the launcher's command line into a LauncherOptions, or throws at the first thing it cannot
 * accept. Two tables map option names to small handlers, one for bare flags and one for options
 * that take a value; the loop looks each argument up and runs its handler, which writes straight
 * into the result. Number, Fault and Pair check the values and report through Bad, with the
 * option's name in the message. The version and empty settings wait until the loop is over. Files
 * named on the command line are not opened here.
 */
#include "LauncherOptions.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>

namespace mirel {
namespace {

// The 16-bit length field has to hold the header and the payload together, so the payload can only
// use what the header leaves.
constexpr uint64_t kMaxInfoSize = 0xFFFF - kFrameHeaderSize;  // length field

// The defaults and report formats are spelled out by hand here, so a change to the device's
// defaults, WriteLog or WriteDump needs the same change in this text.
const char kHelp[] =
    "Usage: mirel-emulator [OPTIONS] -- COMMAND [ARGS...]\n"
    "\n"
    "Runs COMMAND with an emulated Mirel bootloader (USB 1781:0b40) on an\n"
    "emulated bus, through umockdev's preload library. COMMAND inherits\n"
    "LD_PRELOAD and UMOCKDEV_DIR, so any dynamically linked libusb-1.0\n"
    "program finds the device. Numbers are decimal or 0x-prefixed hex.\n"
    "\n"
    "Device:\n"
    "  --serial N               serial number (16 bit, default 0x1234)\n"
    "  --platform N             platform id (16 bit, default 0x0102)\n"
    "  --version TEXT           version text in the information block\n"
    "  --empty                  no firmware (block byte 2 = 0xFF)\n"
    "  --info-size N            GET_INFO payload size (default 192)\n"
    "  --load ADDRESS:FILE      preload memory with FILE's bytes at ADDRESS\n"
    "                           (may be repeated)\n"
    "Faults:\n"
    "  --refuse-open            stall the REQ_OPEN vendor request\n"
    "  --fail CODE:FAULT        spoil every reply to command CODE\n"
    "  --fail-nth N:FAULT       spoil the reply to the N-th frame (from 1)\n"
    "                           FAULT: none, no-reply, short (2 bytes),\n"
    "                           wrong-length, no-flag; --fail-nth wins\n"
    "  --unplug-after-command N unplug once the N-th frame is answered\n"
    "  --unplug-after-block N   unplug once the N-th PROGRAM is answered\n"
    "Bus:\n"
    "  --no-device              no device at all\n"
    "  --two-devices            two devices; the one listed first cannot\n"
    "                           be opened\n"
    "  --no-config              the device reports no configuration\n"
    "  --interface-busy         claiming the interface fails (EBUSY)\n"
    "Output (written when COMMAND has ended):\n"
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
    "  --help                   this text\n"
    "\n"
    "Exit status: COMMAND's, or 128+N if it was killed by signal N; 127 if\n"
    "it could not be run; 64 for a bad command line, 66 for an unreadable\n"
    "--load file, 70 if the bus could not be set up, 74 if --log or --dump\n"
    "could not be written.\n";

// Being noreturn, it lets callers carry on after a check as if the value were good, with no return
// of their own.
[[noreturn]] void Bad(const std::string& message) { throw std::invalid_argument(message); }

uint64_t Number(const std::string& option, const std::string& text, uint64_t max) {
  // strtoull would take "-1" and wrap it to the largest value, and would turn an empty text into 0
  // with nothing left over, so both are turned away first.
  if (text.empty() || text[0] == '-' || text[0] == '+') Bad(option + ": not a number: " + text);
  // strtoull sets errno on overflow but does not clear it on success, so an older error would look
  // like a bad number.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16, "10" is 10. The end pointer then shows trailing
  // characters, so "12x" is refused rather than read as 12.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') Bad(option + ": not a number: " + text);
  if (value > max) Bad(option + ": out of range: " + text);
  return value;
}

ReplyFault Fault(const std::string& option, const std::string& name) {
  static const std::map<std::string, ReplyFault> kFaults = {
      {"none", ReplyFault::None},
      {"no-reply", ReplyFault::NoReply},
      {"short", ReplyFault::Short},
      {"wrong-length", ReplyFault::WrongLength},
      {"no-flag", ReplyFault::NoFlag},
  };
  auto it = kFaults.find(name);
  if (it == kFaults.end()) Bad(option + ": unknown fault: " + name);
  return it->second;
}

// Splits "LEFT:RIGHT" at the first colon.
std::pair<std::string, std::string> Pair(const std::string& option, const std::string& text) {
  // Only the first colon splits, so a file name may hold more of them: "0x4000:a:b" gives "0x4000"
  // and "a:b". Neither half may be empty.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    Bad(option + ": expected X:Y, got " + text);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace

const char* LauncherHelp() { return kHelp; }

LauncherOptions ParseLauncherOptions(int argc, char** argv) {
  LauncherOptions o;
  bool empty = false;
  std::string version;
  // Tells an empty version text given on purpose from no --version at all.
  bool hasVersion = false;
  using Flag = std::function<void()>;
  using Valued = std::function<void(const std::string& option, const std::string& value)>;
  constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t kCount = std::numeric_limits<size_t>::max();
  // The handlers capture the locals by reference, so neither table may outlive this call.
  const std::map<std::string, Flag> flags = {
      {"--empty", [&] { empty = true; }},
      {"--refuse-open", [&] { o.device.refuseVendorRequest = true; }},
      {"--no-config", [&] { o.testbed.noConfiguration = true; }},
      {"--interface-busy", [&] { o.testbed.interfaceBusy = true; }},
      {"--no-device", [&] { o.testbed.devices = 0; }},
      {"--two-devices", [&] { o.testbed.devices = 2; }},
      {"--help", [&] { o.help = true; }},
  };
  const std::map<std::string, Valued> valued = {
      {"--serial", [&](auto& n, auto& v) { o.device.serial = uint16_t(Number(n, v, k16)); }},
      {"--platform", [&](auto& n, auto& v) { o.device.platform = uint16_t(Number(n, v, k16)); }},
      {"--version", [&](auto&, auto& v) { version = v; hasVersion = true; }},
      {"--info-size", [&](auto& n, auto& v) { o.device.infoPayloadSize = Number(n, v, kMaxInfoSize); }},
      {"--fail", [&](auto& n, auto& v) {
         // A repeated code replaces its earlier fault, so the last --fail for it counts;
         // --fail-nth does the same for a frame number.
         auto [code, fault] = Pair(n, v);
         o.device.faultByCode[uint16_t(Number(n, code, k16))] = Fault(n, fault);
       }},
      {"--fail-nth", [&](auto& n, auto& v) {
         auto [index, fault] = Pair(n, v);
         const uint64_t at = Number(n, index, kCount);
         if (at == 0) Bad(n + ": frames count from 1");
         o.device.faultByIndex[at] = Fault(n, fault);
       }},
      {"--unplug-after-command", [&](auto& n, auto& v) { o.device.unplugAfterCommand = Number(n, v, kCount); }},
      {"--unplug-after-block", [&](auto& n, auto& v) { o.device.unplugAfterProgramBlock = Number(n, v, kCount); }},
      {"--load", [&](auto& n, auto& v) {
         auto [address, file] = Pair(n, v);
         // Loads keep their command-line order.
         o.loads.push_back({uint32_t(Number(n, address, k32)), file});
       }},
      {"--log", [&](auto&, auto& v) { o.logFile = v; }},
      {"--dump", [&](auto&, auto& v) { o.dumpFile = v; }},
  };

  // Declared outside the loop because its final position, at "--" or at argc, is needed
  // afterwards.
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (auto flag = flags.find(arg); flag != flags.end()) {
      flag->second();
      // Help returns at once, so no COMMAND is needed and later arguments go unchecked; a bad
      // option before it still throws.
      if (o.help) return o;
      continue;
    }
    auto option = valued.find(arg);
    if (option == valued.end()) Bad("unknown option: " + arg);
    if (i + 1 >= argc) Bad(arg + ": needs a value");
    // The increment consumes the value, so it is not looked up as an option itself: a "--" right
    // after --log is the file name, not the separator.
    option->second(arg, argv[++i]);
  }
  // The first test catches a missing "--", the second a "--" with nothing behind it.
  if (i >= argc || i + 1 >= argc) Bad("missing -- COMMAND");
  // For "mirel-emulator --empty -- ls -l", i stops at 2 and the command becomes "ls" and "-l".
  // COMMAND's own options are left alone because the loop ended at the separator.
  o.command.assign(argv + i + 1, argv + argc);

  // Run after the loop, these see the final info size and keep this order, whichever way the
  // options were given.
  if (hasVersion) o.device.SetVersion(version);
  if (empty) o.device.SetEmpty();
  return o;
}

}  // namespace mirel
