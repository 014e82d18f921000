// Finding the devices a command works on: the one device of info and
// update (by serial, or the only one attached), or every attached device,
// waiting for them when asked to.
#pragma once

#include "Devices.h"
#include "StopSignals.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flash {

struct Wanted {
  std::optional<uint16_t> serial;       // without it, the only attached device
  std::optional<uint32_t> waitSeconds;  // without it, look once
};

// The device chosen, open, or why there is none.
struct Choice {
  int status = 0;    // kExitOk when `device` is open
  std::string text;  // the message for the failure
  std::string context;
  bool absent = false;  // no device (with that serial) was attached at all
  DeviceRecord record;
  std::unique_ptr<kpUsbUpdateDevice> device;
};

// The chosen device is the one kept open from the moment its serial was
// read, so exactly that device is the one worked on, whatever happens to
// the order of the list meanwhile.
Choice ChooseDevice(const Wanted& wanted, const StopSignals& stop);

// Every attached device, in list order; with a wait, once there is at least
// one. `status` is kExitOk, kExitNoDevice or kExitInterrupted.
struct Attached {
  int status = 0;
  std::string context;
  std::vector<kpUsbDevice::Location> devices;
};
Attached AttachedDevices(std::optional<uint32_t> waitSeconds, const StopSignals& stop);

// The text for an interruption before any device was touched.
extern const char kTextInterrupted[];

}  // namespace flash
