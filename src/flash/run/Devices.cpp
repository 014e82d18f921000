/*
 * Reads an attached device's serial, platform and firmware version into a DeviceRecord, and turns
 * such a record into a list line, an info text or a JSON event. Probe opens the device, has
 * RecordOf fill the record and closes it again; when opening fails, the record carries the failure
 * instead. The text forms pass the version through Printable, while the event keeps it as stored.
 * Watch copies the shared diagnostics pointer, so ShowLinkDiagnostics has to run before a device
 * is watched.
 */
#include "run/Devices.h"

#include "output/Text.h"

#include <cstring>

namespace flash {

namespace {

// Information block: byte 2 is 0xFF on a device without firmware, else a
// NUL-terminated version text starts there.
constexpr int kVersionOffset = 2;
constexpr unsigned char kEmptyMarker = 0xFF;
// What is left of the block from the version text on: the limit for a text that has no NUL.
constexpr size_t kVersionRoom = kpUsbUpdateDevice::INFO_BLOCK_SIZE - kVersionOffset;

constexpr char kTextEmpty[] = "Device empty";  // the dialog's texts
constexpr char kTextVersion[] = "Version on device: ";
constexpr char kTextSerial[] = "Serial: ";
constexpr char kTextPlatform[] = "Platform: ";
constexpr char kTextPort[] = "Port: ";
constexpr char kNoPort[] = "-";  // a device libusb gives no port numbers for

std::string PortText(const std::string& port) {
  return port.empty() ? kNoPort : port;
}

// Where the links' diagnostics go; null: nowhere. Written before any
// thread starts, only read after.
Output* g_linkDiagnostics = nullptr;

}  // namespace

void ShowLinkDiagnostics(Output* output) {
  g_linkDiagnostics = output;
}

void Watch(kpUsbDevice& device) {
  Output* output = g_linkDiagnostics;
  // The callback holds the pointer as it was when Watch ran, so the Output must live as long as
  // the callback can be called.
  device.SetDiagnostics([output](const std::string& line) {
    if (output != nullptr) output->Message(Printable(line));
  });
}

DeviceRecord RecordOf(const kpUsbDevice::Location& where, const kpUsbUpdateDevice& device) {
  DeviceRecord record;
  record.where = where;
  record.serial = device.GetSerial();
  record.platform = device.GetPlatform();
  const unsigned char* block = device.GetFirst128();
  // A NUL at byte 2 also leaves the version "", so the flag is what tells a device without
  // firmware from one with a blank version text.
  record.empty = block[kVersionOffset] == kEmptyMarker;
  if (!record.empty) {
    const char* text = reinterpret_cast<const char*>(block + kVersionOffset);
    record.version.assign(text, strnlen(text, kVersionRoom));
  }
  return record;
}

DeviceRecord Probe(const kpUsbDevice::Location& where) {
  kpUsbUpdateDevice device;
  // Before Open, so that the steps of opening are reported too.
  Watch(device);
  if (device.Open(kMirelVendorId, kMirelProductId, where)) {
    DeviceRecord record = RecordOf(where, device);
    device.Close();
    return record;
  }
  DeviceRecord record;
  record.where = where;
  record.failure = device.LastFailure();
  return record;
}

std::string UsbIdText() {
  return Format("%04x:%04x", kMirelVendorId, kMirelProductId);
}

const char* ReasonText(kpUsbDevice::Failure failure) {
  switch (failure) {
    case kpUsbDevice::Failure::None:
      return "";
    case kpUsbDevice::Failure::AccessDenied:
      return "access denied";
    case kpUsbDevice::Failure::Busy:
      return "busy";
    case kpUsbDevice::Failure::NoDriver:
      return "no driver";
    case kpUsbDevice::Failure::NoReply:
      return "no reply";
    case kpUsbDevice::Failure::NoConfiguration:
      return "no configuration";
    case kpUsbDevice::Failure::NoDevice:
      return "gone";
  }
  return "";
}

std::string DeviceLabel(int index, const std::string& port, const uint16_t* serial) {
  std::string label = "device " + std::to_string(index) + " at " + PortText(port);
  if (serial != nullptr) label += " (serial " + std::to_string(*serial) + ")";
  return label;
}

// A failed record ends after the address, as in "0  1-4.2  1:2  access denied", because its
// serial, platform and version were not read. A blank version is shown as a pair of quotes, to
// differ from "empty".
std::string ListLine(const DeviceRecord& r) {
  std::string line =
      Format("%d  %s  %u:%u  ", r.where.index, PortText(r.where.port).c_str(), r.where.bus, r.where.address);
  if (r.failure != kpUsbDevice::Failure::None) return line + ReasonText(r.failure);
  line += Format("serial %u  platform %s  ", r.serial, Hex(r.platform, kHex16).c_str());
  if (r.empty) return line + "empty";
  return line + (r.version.empty() ? std::string("\"\"") : Printable(r.version));
}

// Does not look at `failure`: give it a record whose device was opened, else it shows the
// defaults, serial 0 and a blank version.
std::string InfoText(const DeviceRecord& r) {
  const std::string first = r.empty ? kTextEmpty : kTextVersion + Printable(r.version);
  return first + "\n" + kTextSerial + std::to_string(r.serial) + "\n" + kTextPlatform + Hex(r.platform, kHex16) + "\n" +
         kTextPort + PortText(r.where.port);
}

// Values go out raw: an unknown port is "" and not "-", and the platform is a number, 258 where
// the texts show 0x0102.
Json DeviceEvent(const DeviceRecord& r) {
  Json event{{"event", "device"},
             {"index", r.where.index},
             {"port", r.where.port},
             {"bus", r.where.bus},
             {"address", r.where.address}};
  if (r.failure != kpUsbDevice::Failure::None) {
    event["error"] = ReasonText(r.failure);
    return event;
  }
  event["serial"] = r.serial;
  event["platform"] = r.platform;
  event["version"] = r.version;
  event["empty"] = r.empty;
  return event;
}

}  // namespace flash
