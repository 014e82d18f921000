// Finding the devices a command works on: the one device of info and
// update (by serial, by port, or the only one attached), or every attached
// device, waiting for them when asked to. Devices are known by their place
// (bus, address, port) from the moment they are listed; a stop request
// ends every look at once.
#pragma once

#include "run/Devices.h"
#include "run/Request.h"
#include "platform/StopSignals.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flash {

using platform::StopSignals;

struct Wanted {
  std::optional<uint16_t> serial;       // without it (and a port), the only attached device
  std::optional<std::string> port;      // the device at this port
  std::optional<uint32_t> waitSeconds;  // without it, look once
  // The options of the command that pick among several devices
  // ("--serial", "--port", "--all"): a hint names only these.
  std::vector<std::string> pickers;
};

// The device chosen, open, or why there is none.
struct Choice {
  int status = 0;    // kExitOk when `device` is open
  std::string text;  // the message for the failure
  std::string context;
  bool absent = false;  // no device (with that serial, at that port) was attached at all
  std::string port;     // of the device a failure is about, if one
  DeviceRecord record;
  std::unique_ptr<kpUsbUpdateDevice> device;
};

// The chosen device is the one kept open from the moment its serial was
// read, so exactly that device is the one worked on, whatever happens to
// the order of the list meanwhile.
Choice ChooseDevice(const Wanted& wanted, const StopSignals& stop);
// What info and update want, from their options.
Wanted WantedBy(const Options& options, std::vector<std::string> pickers);

// Which attached devices a command takes, and how long it waits for them.
struct Gathering {
  std::optional<uint32_t> waitSeconds;  // without it, look once
  std::optional<unsigned> count;        // exactly this many devices
  std::vector<std::string> ports;       // only these ports, a device at each
  // After the first device, go on until no new one has come for a while
  // (update --all with a wait, where boards enumerate one after another).
  bool settle = false;
};

// The attached devices, in list order: with a wait, once there is at least
// one (or the count, or one at each port). `status` is kExitOk,
// kExitNoDevice (too few, none at a port, or the wait ran out), kExitUsage
// (more than the count) or kExitInterrupted; nothing is opened.
struct Attached {
  int status = 0;
  std::string text;  // the message for the failure
  std::string context;
  std::vector<kpUsbDevice::Location> devices;
};
Attached AttachedDevices(const Gathering& gathering, const StopSignals& stop);

// The text for an interruption before any device was touched.
extern const char kTextInterrupted[];

}  // namespace flash
