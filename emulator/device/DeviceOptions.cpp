#include "device/DeviceOptions.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <vector>
#include <stdexcept>
#include <utility>

namespace mirel {
namespace {

constexpr uint64_t kMaxInfoSize = 0xFFFF - kFrameHeaderSize;  // length field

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
  if (text.size() != 2 * kInfoHeadSize || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
    BadOption(option + ": expected " + std::to_string(2 * kInfoHeadSize) + " hex digits, got " + text);
  std::array<uint8_t, kInfoHeadSize> head{};
  for (size_t i = 0; i < kInfoHeadSize; ++i)
    head[i] = static_cast<uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, kHexBase));
  return head;
}

template <typename Apply>
DeviceOption Flag(const char* name, bool onGadget, Apply apply) {
  return {name, false, onGadget, [apply](const std::string&, const std::string&) { return DeviceAction(apply); }};
}

// An option whose value `read` checks and converts once, as it is given;
// `apply` gives it to each device it is for.
template <typename Read, typename Apply>
DeviceOption Valued(const char* name, bool onGadget, Read read, Apply apply) {
  return {name, true, onGadget, [read, apply](const std::string& option, const std::string& text) {
            const auto value = read(option, text);
            return DeviceAction([apply, value](DeviceDraft& d) { apply(d, value); });
          }};
}

uint16_t Number16(const std::string& option, const std::string& text) {
  return static_cast<uint16_t>(OptionNumber(option, text, k16));
}

size_t Count(const std::string& option, const std::string& text) {
  return OptionNumber(option, text, kCount);
}

std::string Text(const std::string&, const std::string& text) {
  return text;
}

// N:FAULT with N counted from 1; `what` is what N counts.
template <typename Fault, typename Named>
std::pair<size_t, Fault> Nth(const std::string& option, const std::string& text, const char* what, Named named) {
  auto [index, name] = Pair(option, text);
  const size_t at = OptionNumber(option, index, kCount);
  if (at == 0) BadOption(option + ": " + what + " count from 1");
  return {at, named(option, name)};
}

// CODE:VALUE, a command code and what goes with it.
template <typename Read>
auto ByCode(const std::string& option, const std::string& text, Read read) {
  auto [code, value] = Pair(option, text);
  const uint16_t command = Number16(option, code);
  return std::make_pair(command, read(option, value));
}

constexpr bool kGadget = true;    // a device on a real bus has it too
constexpr bool kBusOnly = false;  // only the emulated bus can show it

const std::vector<DeviceOption>& Table() {
  using D = DeviceDraft;
  static const std::vector<DeviceOption> options = {
      Valued("--serial", kGadget, Number16,
             [](D& d, uint16_t serial) {
               d.device.device.serial = serial;
               d.serialSet = true;
             }),
      Valued("--platform", kGadget, Number16, [](D& d, uint16_t platform) { d.device.device.platform = platform; }),
      Valued("--firmware-version", kGadget, Text, [](D& d, const std::string& v) { d.version = v; }),
      // The old spelling, kept for a release (mirel-emulator warns).
      Valued("--version", kBusOnly, Text, [](D& d, const std::string& v) { d.version = v; }),
      Valued(
          "--info-size", kGadget, [](auto& n, auto& v) { return size_t(OptionNumber(n, v, kMaxInfoSize)); },
          [](D& d, size_t size) { d.device.device.infoPayloadSize = size; }),
      Valued(
          "--load", kGadget,
          [](auto& n, auto& v) {
            auto [address, file] = Pair(n, v);
            return MemoryLoad{static_cast<uint32_t>(OptionNumber(n, address, k32)), file};
          },
          [](D& d, const MemoryLoad& load) { d.device.loads.push_back(load); }),
      Valued("--latency", kGadget, Milliseconds,
             [](D& d, std::chrono::milliseconds ms) { d.device.device.replyLatency = ms; }),
      Valued(
          "--slow", kBusOnly, [](auto& n, auto& v) { return ByCode(n, v, Milliseconds); },
          [](D& d, auto slow) { d.device.device.latencyByCode[slow.first] = slow.second; }),
      Valued("--info-head", kBusOnly, HeadBytes,
             [](D& d, const std::array<uint8_t, kInfoHeadSize>& head) { d.device.device.infoHead = head; }),
      Valued(
          "--fail", kGadget, [](auto& n, auto& v) { return ByCode(n, v, Fault); },
          [](D& d, auto fault) { d.device.device.faultByCode[fault.first] = fault.second; }),
      Valued(
          "--fail-nth", kGadget, [](auto& n, auto& v) { return Nth<ReplyFault>(n, v, "frames", Fault); },
          [](D& d, auto fault) { d.device.device.faultByIndex[fault.first] = fault.second; }),
      Valued(
          "--fail-write", kGadget, [](auto& n, auto& v) { return Nth<WriteFault>(n, v, "transfers", WriteFaultNamed); },
          [](D& d, auto fault) { d.device.device.writeFaultByIndex[fault.first] = fault.second; }),
      Valued("--unplug-after-command", kGadget, Count,
             [](D& d, size_t count) { d.device.device.unplugAfterCommand = count; }),
      Valued("--unplug-after-block", kGadget, Count,
             [](D& d, size_t count) { d.device.device.unplugAfterProgramBlock = count; }),
      Valued("--appear-after", kBusOnly, Milliseconds,
             [](D& d, std::chrono::milliseconds ms) { d.device.appearAfter = ms; }),
      Valued(
          "--leave-after", kGadget,
          [](auto& n, auto& v) {
            const auto delay = Milliseconds(n, v);
            if (delay.count() == 0) BadOption(n + ": at least 1");
            return delay;
          },
          [](D& d, std::chrono::milliseconds ms) { d.device.leaveAfter = ms; }),
      Valued("--leave-after-last-block", kBusOnly, Milliseconds,
             [](D& d, std::chrono::milliseconds ms) { d.device.leaveAfterLastBlock = ms; }),
      Valued("--leave-after-read-back", kBusOnly, Milliseconds,
             [](D& d, std::chrono::milliseconds ms) { d.device.leaveAfterReadBack = ms; }),
      Flag("--empty", kGadget, [](D& d) { d.empty = true; }),
      Flag("--refuse-open", kGadget, [](D& d) { d.device.device.refuseVendorRequest = true; }),
      Flag("--unplug-at-open", kGadget, [](D& d) { d.device.device.unplugAtOpen = true; }),
      Flag("--no-config", kBusOnly, [](D& d) { d.device.noConfiguration = true; }),
      Flag("--interface-busy", kBusOnly, [](D& d) { d.device.interfaceBusy = true; }),
      Flag("--fail-set-config", kBusOnly, [](D& d) { d.device.failSetConfiguration = true; }),
      Flag("--deny-access", kBusOnly, [](D& d) { d.device.denyAccess = true; }),
      Flag("--set-info-keeps-serial", kBusOnly, [](D& d) { d.device.device.setInfoFault = SetInfoFault::KeepsSerial; }),
      Flag("--set-info-takes-platform", kBusOnly,
           [](D& d) { d.device.device.setInfoFault = SetInfoFault::TakesPlatform; }),
      Valued("--set-info-stores", kBusOnly, Number16,
             [](D& d, uint16_t serial) { d.device.device.setInfoStoresSerial = serial; }),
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
  if (text.empty() || text[0] == '-' || text[0] == '+') BadOption(option + ": not a number: " + text);
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0') BadOption(option + ": not a number: " + text);
  if (value > max) BadOption(option + ": out of range: " + text);
  return value;
}

const DeviceOption* FindDeviceOption(const std::string& name) {
  for (const DeviceOption& option : Table())
    if (name == option.name) return &option;
  return nullptr;
}

const std::vector<DeviceOption>& DeviceOptions() {
  return Table();
}

LaunchedDevice Finish(DeviceDraft draft) {
  if (draft.version) draft.device.device.SetVersion(*draft.version);
  if (draft.empty) draft.device.device.SetEmpty();
  return draft.device;
}

std::string LoadFiles(MirelDevice& device, const std::vector<MemoryLoad>& loads) {
  for (const auto& load : loads) {
    std::ifstream in(load.file, std::ios::binary);
    if (!in.is_open()) return "cannot open " + load.file + ": " + std::strerror(errno);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "cannot read " + load.file;
    device.LoadMemory(load.address, bytes);
  }
  return {};
}

}  // namespace mirel
