/*
 * Turns command-line options into changes on a DeviceDraft, in two steps. FindDeviceOption looks a
 * name up in a table whose parsers check the value at once and throw through BadOption when it is
 * bad; what they return is an action holding the parsed value, which can be run later and on more
 * than one draft. Finish must come after the actions, since it writes the version and the empty
 * marker in a fixed order. LoadFiles reads the files that the --load actions only noted.
 */
#include "device/DeviceOptions.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>
#include <utility>

namespace mirel {
namespace {

// The 16-bit length field counts the header too, so a payload may be at most 65535 less the
// header.
constexpr uint64_t kMaxInfoSize = 0xFFFF - kFrameHeaderSize;  // length field

// Matches the name exactly, case included. BadOption doesn't return, so the end iterator is never
// dereferenced; WriteFaultNamed relies on the same.
ReplyFault Fault(const std::string& option, const std::string& name) {
  static const std::map<std::string, ReplyFault> kFaults = {
      {"none", ReplyFault::None},
      {"no-reply", ReplyFault::NoReply},
      {"short", ReplyFault::Short},
      {"wrong-length", ReplyFault::WrongLength},
      {"small-length", ReplyFault::SmallLength},
      {"no-flag", ReplyFault::NoFlag},
      {"other-code", ReplyFault::OtherCode},
  };
  auto it = kFaults.find(name);
  if (it == kFaults.end()) BadOption(option + ": unknown fault: " + name);
  return it->second;
}

WriteFault WriteFaultNamed(const std::string& option, const std::string& name) {
  static const std::map<std::string, WriteFault> kFaults = {
      {"none", WriteFault::None},
      {"stall", WriteFault::Stall},
      {"partial", WriteFault::Partial},
  };
  auto it = kFaults.find(name);
  if (it == kFaults.end()) BadOption(option + ": unknown fault: " + name);
  return it->second;
}

// Splits "LEFT:RIGHT" at the first colon.
std::pair<std::string, std::string> Pair(const std::string& option, const std::string& text) {
  // Only the first colon splits, so the right part may hold more of them: 0x100:a:b gives 0x100
  // and a:b. An empty side is refused, as in :x or 5:.
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    BadOption(option + ": expected X:Y, got " + text);
  return {text.substr(0, colon), text.substr(colon + 1)};
}

constexpr uint64_t k16 = std::numeric_limits<uint16_t>::max();
constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kCount = std::numeric_limits<size_t>::max();
constexpr uint64_t kMaxMilliseconds = 24 * 60 * 60 * 1000;  // a day

std::chrono::milliseconds Milliseconds(const std::string& option, const std::string& text) {
  return std::chrono::milliseconds(OptionNumber(option, text, kMaxMilliseconds));
}

// 32 hex digits, two a byte.
std::array<uint8_t, kInfoHeadSize> HeadBytes(const std::string& option, const std::string& text) {
  constexpr int kHexBase = 16;
  // Checking length and digits first matters because std::stoul alone would take a sign or stop
  // early at a bad character. Each pair then fits a byte: 0A1F... gives head[0] = 0x0A and head[1]
  // = 0x1F.
  if (text.size() != 2 * kInfoHeadSize || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    BadOption(option + ": expected " + std::to_string(2 * kInfoHeadSize) + " hex digits, got " + text);
  std::array<uint8_t, kInfoHeadSize> head{};
  for (size_t i = 0; i < kInfoHeadSize; ++i)
    head[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, kHexBase));
  return head;
}

template <typename Apply>
DeviceOption Flag(Apply apply) {
  return {false, [apply](const std::string&, const std::string&) { return DeviceAction(apply); }};
}

// Built on the first call and kept until the program ends, so pointers into it stay valid. Actions
// capture their values by copy and don't refer to the command line. Where an action assigns a
// single field, the last option given wins, as with the two --set-info faults that share
// setInfoFault.
const std::map<std::string, DeviceOption>& Table() {
  static const std::map<std::string, DeviceOption> options = {
      {"--serial",
       {true,
        [](auto& n, auto& v) {
          const auto serial = static_cast<uint16_t>(OptionNumber(n, v, k16));
          // serialSet tells a serial given here from one left at its default, even when both
          // numbers are equal.
          return DeviceAction([serial](DeviceDraft& d) {
            d.device.device.serial = serial;
            d.serialSet = true;
          });
        }}},
      {"--platform",
       {true,
        [](auto& n, auto& v) {
          const auto platform = static_cast<uint16_t>(OptionNumber(n, v, k16));
          return DeviceAction([platform](DeviceDraft& d) { d.device.device.platform = platform; });
        }}},
      {"--firmware-version",
       {true, [](auto&, auto& v) { return DeviceAction([v](DeviceDraft& d) { d.version = v; }); }}},
      // The old spelling, kept for a release (mirel-emulator warns).
      {"--version", {true, [](auto&, auto& v) { return DeviceAction([v](DeviceDraft& d) { d.version = v; }); }}},
      {"--info-size",
       {true,
        [](auto& n, auto& v) {
          const size_t size = OptionNumber(n, v, kMaxInfoSize);
          return DeviceAction([size](DeviceDraft& d) { d.device.device.infoPayloadSize = size; });
        }}},
      {"--load",
       {true,
        [](auto& n, auto& v) {
          auto [address, file] = Pair(n, v);
          // The file is only named here; it isn't opened until LoadFiles runs. Loads are appended,
          // so they are kept in the order given.
          const MemoryLoad load{static_cast<uint32_t>(OptionNumber(n, address, k32)), file};
          return DeviceAction([load](DeviceDraft& d) { d.device.loads.push_back(load); });
        }}},
      {"--latency",
       {true,
        [](auto& n, auto& v) {
          const auto latency = Milliseconds(n, v);
          return DeviceAction([latency](DeviceDraft& d) { d.device.device.replyLatency = latency; });
        }}},
      {"--slow",
       {true,
        [](auto& n, auto& v) {
          auto [code, ms] = Pair(n, v);
          const auto command = static_cast<uint16_t>(OptionNumber(n, code, k16));
          const auto latency = Milliseconds(n, ms);
          // The entry replaces the general latency for this command instead of adding to it: with
          // --latency 100 and --slow 5:0, command 5 is answered at once.
          return DeviceAction([command, latency](DeviceDraft& d) { d.device.device.latencyByCode[command] = latency; });
        }}},
      {"--info-head",
       {true,
        [](auto& n, auto& v) {
          const std::array<uint8_t, kInfoHeadSize> head = HeadBytes(n, v);
          return DeviceAction([head](DeviceDraft& d) { d.device.device.infoHead = head; });
        }}},
      {"--fail",
       {true,
        [](auto& n, auto& v) {
          auto [code, name] = Pair(n, v);
          const auto command = static_cast<uint16_t>(OptionNumber(n, code, k16));
          const ReplyFault fault = Fault(n, name);
          return DeviceAction([command, fault](DeviceDraft& d) { d.device.device.faultByCode[command] = fault; });
        }}},
      {"--fail-nth",
       {true,
        [](auto& n, auto& v) {
          auto [index, name] = Pair(n, v);
          const size_t at = OptionNumber(n, index, kCount);
          if (at == 0) BadOption(n + ": frames count from 1");
          const ReplyFault fault = Fault(n, name);
          // This entry is looked up before the one by code, so none is of use here: --fail 5:short
          // with --fail-nth 3:none leaves the reply to the third frame unspoiled.
          return DeviceAction([at, fault](DeviceDraft& d) { d.device.device.faultByIndex[at] = fault; });
        }}},
      {"--fail-write",
       {true,
        [](auto& n, auto& v) {
          auto [index, name] = Pair(n, v);
          const size_t at = OptionNumber(n, index, kCount);
          // Transfers are counted apart from frames: a stalled transfer takes a transfer number
          // but no frame number, so the two indexes drift apart after a stall.
          if (at == 0) BadOption(n + ": transfers count from 1");
          const WriteFault fault = WriteFaultNamed(n, name);
          return DeviceAction([at, fault](DeviceDraft& d) { d.device.device.writeFaultByIndex[at] = fault; });
        }}},
      {"--unplug-after-command",
       {true,
        [](auto& n, auto& v) {
          const size_t count = OptionNumber(n, v, kCount);
          return DeviceAction([count](DeviceDraft& d) { d.device.device.unplugAfterCommand = count; });
        }}},
      {"--unplug-after-block",
       {true,
        [](auto& n, auto& v) {
          const size_t count = OptionNumber(n, v, kCount);
          return DeviceAction([count](DeviceDraft& d) { d.device.device.unplugAfterProgramBlock = count; });
        }}},
      {"--appear-after",
       {true,
        [](auto& n, auto& v) {
          const auto delay = Milliseconds(n, v);
          return DeviceAction([delay](DeviceDraft& d) { d.device.appearAfter = delay; });
        }}},
      {"--leave-after",
       {true,
        [](auto& n, auto& v) {
          const auto delay = Milliseconds(n, v);
          // 0 in leaveAfter stands for a device that stays, so it can't be asked for as a delay.
          if (delay.count() == 0) BadOption(n + ": at least 1");
          return DeviceAction([delay](DeviceDraft& d) { d.device.leaveAfter = delay; });
        }}},
      {"--leave-after-last-block",
       {true,
        [](auto& n, auto& v) {
          const auto delay = Milliseconds(n, v);
          // The field is optional, so a delay of 0 is kept apart from not leaving at all.
          return DeviceAction([delay](DeviceDraft& d) { d.device.leaveAfterLastBlock = delay; });
        }}},
      {"--leave-after-read-back",
       {true,
        [](auto& n, auto& v) {
          const auto delay = Milliseconds(n, v);
          return DeviceAction([delay](DeviceDraft& d) { d.device.leaveAfterReadBack = delay; });
        }}},
      {"--empty", Flag([](DeviceDraft& d) { d.empty = true; })},
      {"--refuse-open", Flag([](DeviceDraft& d) { d.device.device.refuseVendorRequest = true; })},
      {"--unplug-at-open", Flag([](DeviceDraft& d) { d.device.device.unplugAtOpen = true; })},
      {"--no-config", Flag([](DeviceDraft& d) { d.device.noConfiguration = true; })},
      {"--interface-busy", Flag([](DeviceDraft& d) { d.device.interfaceBusy = true; })},
      {"--fail-set-config", Flag([](DeviceDraft& d) { d.device.failSetConfiguration = true; })},
      {"--deny-access", Flag([](DeviceDraft& d) { d.device.denyAccess = true; })},
      {"--set-info-keeps-serial",
       Flag([](DeviceDraft& d) { d.device.device.setInfoFault = SetInfoFault::KeepsSerial; })},
      {"--set-info-takes-platform",
       Flag([](DeviceDraft& d) { d.device.device.setInfoFault = SetInfoFault::TakesPlatform; })},
      {"--set-info-stores",
       {true,
        [](auto& n, auto& v) {
          const auto serial = static_cast<uint16_t>(OptionNumber(n, v, k16));
          // StoreInfo applies this serial last, so it wins over the one sent and over
          // --set-info-keeps-serial.
          return DeviceAction([serial](DeviceDraft& d) { d.device.device.setInfoStoresSerial = serial; });
        }}},
  };
  return options;
}

}  // namespace

const char kDeviceContentsHelp[] =
    "  --empty                  no firmware (block byte 2 = 0xFF)\n"
    "  --info-size N            GET_INFO payload size (default 192)\n"
    "  --load ADDRESS:FILE      preload memory with FILE's bytes at ADDRESS\n"
    "                           (may be repeated)\n"
    "  --latency MS             each bulk reply is ready MS after its frame\n"
    "                           arrived, as while a device writes flash\n";

const char kReplyFaultHelp[] =
    "  --refuse-open            stall the REQ_OPEN vendor request\n"
    "  --fail CODE:FAULT        spoil every reply to command CODE\n"
    "  --fail-nth N:FAULT       spoil the reply to the N-th frame (from 1)\n"
    "                           FAULT: none, no-reply, short (2 bytes),\n"
    "                           wrong-length (field 1 more than sent),\n"
    "                           small-length (field 1 less than sent),\n"
    "                           no-flag, other-code (another command's\n"
    "                           code with the reply flag); --fail-nth wins\n";

[[noreturn]] void BadOption(const std::string& message) {
  throw std::invalid_argument(message);
}

uint64_t OptionNumber(const std::string& option, const std::string& text, uint64_t max) {
  // std::strtoull accepts a minus sign and wraps the value, so -1 would come out as the largest
  // number; a leading sign is refused beforehand. Empty text has to go too, for it would parse as
  // 0.
  if (text.empty() || text[0] == '-' || text[0] == '+') BadOption(option + ": not a number: " + text);
  errno = 0;
  char* end = nullptr;
  // Base 0 picks the base from the prefix: 0x10 is 16, 10 is 10 and 010 is octal 8. Overflow shows
  // in errno, hence its reset above, and trailing text in end.
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') BadOption(option + ": not a number: " + text);
  if (value > max) BadOption(option + ": out of range: " + text);
  return value;
}

const DeviceOption* FindDeviceOption(const std::string& name) {
  const auto& options = Table();
  auto it = options.find(name);
  return it == options.end() ? nullptr : &it->second;
}

// Takes the draft by value, so the caller's own isn't changed. The order counts: SetVersion fills
// the field from kVersionOffset on and SetEmpty then overwrites its first byte; the other way
// round the version would wipe out the marker.
LaunchedDevice Finish(DeviceDraft draft) {
  if (draft.version) draft.device.device.SetVersion(*draft.version);
  if (draft.empty) draft.device.device.SetEmpty();
  return draft.device;
}

// Stops at the first file that fails; those before it are in the device's memory already.
std::string LoadFiles(MirelDevice& device, const std::vector<MemoryLoad>& loads) {
  for (const auto& load : loads) {
    std::ifstream in(load.file, std::ios::binary);
    if (!in.is_open()) return "cannot open " + load.file + ": " + std::strerror(errno);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read " + load.file;
    device.LoadMemory(load.address, bytes);
  }
  return {};
}

}  // namespace mirel
