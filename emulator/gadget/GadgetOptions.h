// Command line of mirel-gadget: the device it serves and where.
#pragma once

#include "device/DeviceOptions.h"

#include <string>
#include <vector>

namespace mirel {

struct GadgetOptions {
  LaunchedDevice device;
  std::string controller;  // empty: the first free one
  std::string logFile;     // empty: no log
  std::string dumpFile;    // empty: no dump
  bool help = false;
};

// Throws std::invalid_argument with a one-line message on a bad command
// line. With --help, parsing stops there and help is set.
GadgetOptions ParseGadgetOptions(int argc, char** argv);

const char* GadgetHelp();
// Every option mirel-gadget takes, by name.
std::vector<std::string> GadgetOptionNames();

}  // namespace mirel
