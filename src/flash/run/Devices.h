// What mirel-flash tells about an attached device: the record read from
// it (or why it could not be opened), as a list line or a "device" event.
#pragma once

#include "output/Output.h"
#include "kpUpdateRules.h"

#include <cstdint>
#include <optional>
#include <string>

namespace flash {

struct DeviceRecord {
  kpUsbDevice::Location where{};
  kpUsbDevice::Failure failure = kpUsbDevice::Failure::None;  // None: the fields below hold
  uint16_t serial = 0;
  uint16_t platform = 0;
  bool empty = false;   // no firmware on the device
  std::string version;  // as stored, not yet made printable
};

// The device link's own diagnostics (interface steps, libusb codes): with
// --verbose they become messages, else they are dropped. Set once in main
// before any device is opened; every link the program makes is watched.
void ShowLinkDiagnostics(Output* output);
void Watch(kpUsbDevice& device);

// The record of an open device found at `where`.
DeviceRecord RecordOf(const kpUsbDevice::Location& where, const kpUsbUpdateDevice& device);
// Opens the device at `where` (no other), reads its record and closes it
// again; a device no longer there is "gone" (Failure::NoDevice).
DeviceRecord Probe(const kpUsbDevice::Location& where);

// The USB vendor and product id of the device, as lsusb writes them.
std::string UsbIdText();

// Why a device could not be opened, in a few words ("access denied").
const char* ReasonText(kpUsbDevice::Failure failure);
// "device 1 at 1-4.2 (serial 4711)", without the serial when it is unknown.
std::string DeviceLabel(int index, const std::string& port, const std::optional<std::string>& serial);

// A `list` line, e.g. "0  1-4.2  1:2  serial 4711  platform 0x0102  Mirel 1.0.3".
std::string ListLine(const DeviceRecord& record);
// The `info` text: the dialog's lines, the platform and the port.
std::string InfoText(const DeviceRecord& record);
// The "device" event.
Json DeviceEvent(const DeviceRecord& record);

}  // namespace flash
