// Command line of mirel-emulator: what devices to present and what to run.
#pragma once

#include "MirelDevice.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

struct MemoryLoad {
  uint32_t address;
  std::string file;
};

// One emulated device as the command line describes it.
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

enum class BusLayout {
  Devices,          // the devices, in libusb's list order
  NoDevice,         // nothing on the bus
  UnopenableFirst,  // one device whose node is missing, then the device
};

struct LauncherOptions {
  std::vector<LaunchedDevice> devices;  // at least one
  BusLayout layout = BusLayout::Devices;
  std::string logFile;      // empty: no log
  std::string dumpFile;     // empty: no dump
  std::string traceFile;    // empty: no trace
  bool traceTimes = false;  // each trace line begins with when it happened
  std::vector<std::string> command;
  bool help = false;
};

// Throws std::invalid_argument with a one-line message on a bad command
// line. With --help, parsing stops there and help is set.
LauncherOptions ParseLauncherOptions(int argc, char** argv);

// The --log or --dump file of device `index`: the name itself for a
// single device, NAME.K for device K of several; empty (no report) stays
// empty.
std::string ReportFile(const std::string& name, size_t index, size_t count);

const char* LauncherHelp();

}  // namespace mirel
