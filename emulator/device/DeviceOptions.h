// The device options that mirel-emulator and mirel-gadget share: what the
// device is, what it holds and how it misbehaves, parsed one option at a
// time so that each program keeps its own command line around them.
#pragma once

#include "device/MirelDevice.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

struct MemoryLoad {
  uint32_t address;
  std::string file;
};

// One device as a command line describes it. The fields after `loads`
// are for the emulated bus only, apart from leaveAfter.
struct LaunchedDevice {
  DeviceConfig device;
  std::vector<MemoryLoad> loads;
  bool noConfiguration = false;
  bool interfaceBusy = false;
  bool failSetConfiguration = false;
  bool denyAccess = false;
  std::chrono::milliseconds appearAfter{0};                      // 0: on the bus from the start
  std::string port;                                              // empty: the bus chooses
  std::chrono::milliseconds leaveAfter{0};                       // 0: stays; else taken out then
  std::optional<std::chrono::milliseconds> leaveAfterLastBlock;  // taken out once done, after this
  std::optional<std::chrono::milliseconds> leaveAfterReadBack;   // the same once its serial was read back
};

// A device being described: the options for all devices first, then the
// ones for this device; Finish() makes the device of it.
struct DeviceDraft {
  LaunchedDevice device;
  std::optional<std::string> version;
  bool empty = false;
  bool serialSet = false;
};
using DeviceAction = std::function<void(DeviceDraft&)>;

// Parses one device option; throws std::invalid_argument with a one-line
// message for a bad value.
using DeviceParser = std::function<DeviceAction(const std::string& option, const std::string& value)>;
struct DeviceOption {
  const char* name;  // on mirel-emulator's command line
  bool valued;
  bool onGadget;  // mirel-gadget takes it too: it means the same on a real bus
  DeviceParser parse;
};
// Every device option, one row each.
const std::vector<DeviceOption>& DeviceOptions();
const DeviceOption* FindDeviceOption(const std::string& name);

LaunchedDevice Finish(DeviceDraft draft);

// A number on the command line: decimal or 0x hex, at most max.
uint64_t OptionNumber(const std::string& option, const std::string& text, uint64_t max);

// Puts each --load file into the device's memory. Empty when all were
// read, else what went wrong.
std::string LoadFiles(MirelDevice& device, const std::vector<MemoryLoad>& loads);

[[noreturn]] void BadOption(const std::string& message);

// --help lines of the options that both programs describe alike: the
// device's contents (--empty to --latency) and its reply faults
// (--refuse-open to --fail-nth).
extern const char kDeviceContentsHelp[];
extern const char kReplyFaultHelp[];

}  // namespace mirel
