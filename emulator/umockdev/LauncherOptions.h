// Command line of mirel-emulator: what devices to present and what to run.
#pragma once

#include "device/DeviceOptions.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirel {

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
  bool version = false;               // -V, or --version with nothing after it
  std::vector<std::string> warnings;  // for standard error: old spellings used
};

// Throws std::invalid_argument with a one-line message on a bad command
// line. With --help or the version asked for, parsing stops there and
// help or version is set.
LauncherOptions ParseLauncherOptions(int argc, char** argv);

// The --log or --dump file of device `index`: the name itself for a
// single device, NAME.K for device K of several; empty (no report) stays
// empty.
std::string ReportFile(const std::string& name, size_t index, size_t count);

const char* LauncherHelp();
// Every option mirel-emulator takes, by name.
std::vector<std::string> LauncherOptionNames();

}  // namespace mirel
