// Command line of mirel-emulator: what device to present and what to run.
#pragma once

#include "MirelDevice.h"
#include "UsbTestbed.h"

#include <cstdint>
#include <string>
#include <vector>

namespace mirel {

struct MemoryLoad {
  uint32_t address;
  std::string file;
};

struct LauncherOptions {
  DeviceConfig device;
  TestbedOptions testbed;
  std::vector<MemoryLoad> loads;
  std::string logFile;   // empty: no log
  std::string dumpFile;  // empty: no dump
  std::vector<std::string> command;
  bool help = false;
};

// Throws std::invalid_argument with a one-line message on a bad command
// line. With --help, parsing stops there and help is set.
LauncherOptions ParseLauncherOptions(int argc, char** argv);

const char* LauncherHelp();

}  // namespace mirel
