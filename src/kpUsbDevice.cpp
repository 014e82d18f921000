/*
 * Finds, opens and drives one USB device through libusb. Both ways of opening reset the recorded
 * reason and position, then share one path: list the bus, pick a match, open and configure it,
 * resolve its endpoints and claim its interface. Steps on that path record why a device was
 * refused, and only complete success clears the reason. Transfers first test the handle and the
 * claimed interface number, so they fail outside an open connection. Close undoes a finished
 * connection and a half-made one alike.
 */
#include "kpUsbDevice.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace {

constexpr uint8_t kVendorOut = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_OUT;
constexpr uint8_t kVendorIn = LIBUSB_REQUEST_TYPE_VENDOR | LIBUSB_RECIPIENT_DEVICE | LIBUSB_ENDPOINT_IN;
constexpr uint8_t REQ_PLATFORM = 2;
constexpr int kPlatformLength = 2;
constexpr unsigned kControlTimeoutMs = 1000;  // for requests that carry none
constexpr int kFirstConfiguration = 0;        // configuration index
constexpr int kMaxPortDepth = 7;              // hub tiers USB allows below the root

constexpr size_t kDiagnosticRoom = 128;  // the longest step text and eight digits

}  // namespace

// The cast lets a negative libusb code print as eight hex digits: LIBUSB_ERROR_NOT_FOUND, -5,
// shows as fffffffb.
void kpUsbDevice::Report(const char* format, int status) const {
  if (!m_diagnostics) {
    std::printf(format, static_cast<unsigned>(status));
    std::fflush(stdout);
    return;
  }
  char line[kDiagnosticRoom];
  const int length = std::snprintf(line, sizeof line, format, static_cast<unsigned>(status));
  if (length <= 0) return;
  // snprintf returns the length the full text would have had, so it is clamped to what the buffer
  // holds.
  std::string text(line, std::min(static_cast<size_t>(length), sizeof line - 1));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  m_diagnostics(text);
}

kpUsbDevice::kpUsbDevice(int outPipe, int inEndpoint) : m_outPipe(outPipe), m_inPipe(inEndpoint & kPipeMask) {}

kpUsbDevice::~kpUsbDevice() {
  Close();
}

bool kpUsbDevice::Open(uint32_t vendorId, uint32_t productId, int which) {
  Close();
  m_vendorId = static_cast<uint16_t>(vendorId);
  m_productId = static_cast<uint16_t>(productId);
  // A search that matches nothing sets no reason of its own, so this starting value is what the
  // caller then reads.
  m_failure = Failure::NoDevice;
  m_where = Location{};
  // Any other value of which still closes the old connection and leaves NoDevice.
  return which == kFirstThatOpens && OpenListed(nullptr);
}

bool kpUsbDevice::Open(uint32_t vendorId, uint32_t productId, const Location& place) {
  Close();
  m_vendorId = static_cast<uint16_t>(vendorId);
  m_productId = static_cast<uint16_t>(productId);
  m_failure = Failure::NoDevice;
  m_where = Location{};
  return OpenListed(&place);
}

bool kpUsbDevice::OpenListed(const Location* place) {
  // A context per connection: libusb then enumerates the bus anew, and no
  // state is shared between objects.
  if (libusb_init(&m_context) != 0) {
    // Null keeps a later Close from handing libusb_exit a context that was never made.
    m_context = nullptr;
    return false;
  }
  libusb_device** list = nullptr;
  if (libusb_get_device_list(m_context, &list) < 0) {
    Close();
    return false;
  }
  const int found = place ? FindDeviceAt(*place, list) : FindDevice(kFirstThatOpens, list);
  libusb_free_device_list(list, 1);  // an opened handle keeps its own reference
  if (found == 0 || m_deviceInterface == nullptr) {
    Close();
    return false;
  }
  // On failure m_interface is still -1, so Close closes the handle without releasing an unclaimed
  // interface. Close leaves m_failure alone, so the reason survives it.
  if (FindInterfaces(m_deviceInterface, &m_interface) != 0) {
    Close();
    return false;
  }
  // Also wipes a reason left by an earlier candidate that was refused before this one opened.
  m_failure = Failure::None;
  return true;
}

namespace {

// A device whose descriptor cannot be read counts as no match.
bool Matches(libusb_device* device, uint16_t vendorId, uint16_t productId) {
  libusb_device_descriptor descriptor;
  return libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.idVendor == vendorId &&
         descriptor.idProduct == productId;
}

// The port as Linux names the device in sysfs: "1-4.2". Empty for a root
// hub, which has no port.
std::string PortText(libusb_device* device) {
  uint8_t ports[kMaxPortDepth];
  const int depth = libusb_get_port_numbers(device, ports, kMaxPortDepth);
  if (depth <= 0) return "";
  std::string text = std::to_string(libusb_get_bus_number(device)) + "-";
  // Bus 1 with ports 4 and 2 grows from "1-" to "1-4" to "1-4.2"; the dot goes only before later
  // ports.
  for (int i = 0; i < depth; ++i) text += (i > 0 ? "." : "") + std::to_string(ports[i]);
  return text;
}

kpUsbDevice::Location LocationOf(libusb_device* device, int index) {
  return {index, libusb_get_bus_number(device), libusb_get_device_address(device), PortText(device)};
}

// Addresses can be reused after a replug, so a given port must match too; an empty one skips that
// test.
bool IsAt(libusb_device* device, const kpUsbDevice::Location& place) {
  return libusb_get_bus_number(device) == place.bus && libusb_get_device_address(device) == place.address &&
         (place.port.empty() || PortText(device) == place.port);
}

}  // namespace

// Uses its own context and copies plain values out, so the result outlives the libusb list and an
// open connection is not disturbed. A libusb failure gives an empty result, the same as no device.
std::vector<kpUsbDevice::Location> kpUsbDevice::List(uint16_t vendorId, uint16_t productId) {
  std::vector<Location> found;
  libusb_context* context = nullptr;
  if (libusb_init(&context) != 0) return found;
  libusb_device** list = nullptr;
  if (libusb_get_device_list(context, &list) >= 0) {
    for (libusb_device** entry = list; *entry != nullptr; ++entry)
      if (Matches(*entry, vendorId, productId)) found.push_back(LocationOf(*entry, static_cast<int>(found.size())));
    libusb_free_device_list(list, 1);
  }
  libusb_exit(context);
  return found;
}

int kpUsbDevice::FindDevice(int which, libusb_device** list) {
  if (which != kFirstThatOpens) return 0;
  int index = -1;
  for (libusb_device** entry = list; *entry != nullptr; ++entry) {
    if (!Matches(*entry, m_vendorId, m_productId)) continue;
    // Refused matches are counted too, as in List: if the first match is refused and the second
    // opens, the index is 1.
    ++index;
    if (OpenEntry(*entry, LocationOf(*entry, index))) return 1;
  }
  return 0;
}

int kpUsbDevice::FindDeviceAt(const Location& place, libusb_device** list) {
  for (libusb_device** entry = list; *entry != nullptr; ++entry)
    if (Matches(*entry, m_vendorId, m_productId) && IsAt(*entry, place)) {
      Location where = LocationOf(*entry, place.index);
      // A refusal ends the search here, so no other device is opened in its place.
      return OpenEntry(*entry, where) ? 1 : 0;
    }
  return 0;  // gone: Failure::NoDevice
}

// Opens and configures one listed device; a refusal remembers the most
// telling reason, so that a search may go on to the next.
bool kpUsbDevice::OpenEntry(libusb_device* entry, const Location& where) {
  // Set before the attempt, so after a refusal Where() names the device last tried.
  m_where = where;
  libusb_device_handle* handle = nullptr;
  const int opened = libusb_open(entry, &handle);
  if (opened != 0) {
    // During a search AccessDenied outranks the other reasons: if one device denies access and the
    // next has no driver, AccessDenied stays. Other libusb errors leave the reason as it stood.
    if (opened == LIBUSB_ERROR_ACCESS) m_failure = Failure::AccessDenied;
    // What libusb's Windows backend says of a device without WinUSB bound.
    if (opened == LIBUSB_ERROR_NOT_SUPPORTED && m_failure != Failure::AccessDenied) m_failure = Failure::NoDriver;
    return false;
  }
  // The handle becomes the object's only once configured; until then it is owned here and closed
  // below on refusal.
  if (ConfigureDevice(handle) == 0) {
    m_deviceInterface = handle;
    return true;
  }
  libusb_close(handle);
  return false;
}

int kpUsbDevice::ConfigureDevice(libusb_device_handle* device) {
  libusb_device* dev = libusb_get_device(device);
  libusb_device_descriptor descriptor;
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_device_descriptor(dev, &descriptor) != 0 || descriptor.bNumConfigurations == 0 ||
      libusb_get_config_descriptor(dev, kFirstConfiguration, &config) != 0) {
    if (m_failure != Failure::AccessDenied) m_failure = Failure::NoConfiguration;
    return -1;
  }
  // libusb_set_configuration wants this value, not the index used to fetch the descriptor, and it
  // must be copied before the descriptor is freed.
  const int value = config->bConfigurationValue;
  libusb_free_config_descriptor(config);
  const int status = libusb_set_configuration(device, value);
  if (status == 0) return 0;
  if (m_failure != Failure::AccessDenied)
    m_failure = status == LIBUSB_ERROR_BUSY ? Failure::Busy : Failure::NoConfiguration;
  return -1;
}

int kpUsbDevice::FindInterfaces(libusb_device_handle* device, int* interfaceNumber) {
  libusb_config_descriptor* config = nullptr;
  const int status = libusb_get_config_descriptor(libusb_get_device(device), kFirstConfiguration, &config);
  // The status test comes first because config is still null when the fetch fails.
  if (status != 0 || config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0) {
    Report("unable to create a plugin (%08x)\n", status);
    m_failure = Failure::NoConfiguration;
    if (config) libusb_free_config_descriptor(config);
    return -1;
  }
  const libusb_interface_descriptor& interface = config->interface[0].altsetting[0];
  const int number = interface.bInterfaceNumber;
  // Pipe reference n is the interface's n-th endpoint.
  const auto endpoint = [&](int pipe) -> int {
    // An out-of-range pipe gives -1, which cannot be an endpoint address.
    return pipe >= 1 && pipe <= interface.bNumEndpoints ? interface.endpoint[pipe - 1].bEndpointAddress : -1;
  };
  const int out = endpoint(m_outPipe);
  const int in = endpoint(m_inPipe);
  // The interface reference points into this descriptor, so the number and both addresses are
  // copied out beforehand.
  libusb_free_config_descriptor(config);
  // The sign tests are needed besides the direction tests: -1 has every bit set and would pass as
  // an IN endpoint.
  if (out < 0 || in < 0 || (out & LIBUSB_ENDPOINT_IN) != 0 || (in & LIBUSB_ENDPOINT_IN) == 0) {
    Report("couldn't create an IOUSBInterfaceInterface (%08x)\n", LIBUSB_ERROR_NOT_FOUND);
    m_failure = Failure::NoConfiguration;
    return -1;
  }
  const int claim = libusb_claim_interface(device, number);
  if (claim != 0) {
    Report("unable to open interface (%08x)\n", claim);
    m_failure = claim == LIBUSB_ERROR_BUSY ? Failure::Busy : Failure::NoConfiguration;
    return -1;
  }
  // Stored only after the claim succeeds. The interface number then enables transfers and tells
  // Close what to release.
  m_outEndpoint = static_cast<unsigned char>(out);
  m_inEndpoint = static_cast<unsigned char>(in);
  *interfaceNumber = number;
  return 0;
}

// The order matters: the interface is released through the open handle, and the context goes last
// because the handle belongs to it. Resetting the members makes a second call do nothing.
void kpUsbDevice::Close() {
  if (m_deviceInterface != nullptr) {
    if (m_interface >= 0) libusb_release_interface(m_deviceInterface, m_interface);
    libusb_close(m_deviceInterface);
  }
  m_deviceInterface = nullptr;
  m_interface = -1;
  if (m_context != nullptr) libusb_exit(m_context);
  m_context = nullptr;
}

bool kpUsbDevice::Command(uint8_t request, int16_t value, int timeoutMs) {
  if (m_deviceInterface == nullptr || m_interface < 0) return false;
  // The cast keeps the bits of a negative value, so -1 travels as 0xFFFF. A negative time-out
  // becomes 0, which libusb takes as no limit.
  const int result = libusb_control_transfer(m_deviceInterface, kVendorOut, request, static_cast<uint16_t>(value), 0,
                                             nullptr, 0, timeoutMs < 0 ? 0 : static_cast<unsigned>(timeoutMs));
  return result == 0;
}

uint16_t kpUsbDevice::Platform() {
  if (m_deviceInterface == nullptr || m_interface < 0) return 0;
  unsigned char bytes[kPlatformLength] = {};
  const int result = libusb_control_transfer(m_deviceInterface, kVendorIn, REQ_PLATFORM, 0, 0, bytes, kPlatformLength,
                                             kControlTimeoutMs);
  // A short answer counts as failure; the caller cannot tell that 0 from a device that reports 0.
  if (result != kPlatformLength) return 0;
  // Low byte first: 0x34, 0x12 gives 0x1234.
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t kpUsbDevice::Write(const unsigned char* data, uint32_t length, uint32_t timeoutMs) {
  if (m_deviceInterface == nullptr || m_interface < 0 || length > INT_MAX) return 0;
  int sent = 0;
  // libusb takes a non-const buffer for both directions; an OUT transfer
  // only reads it.
  const int result = libusb_bulk_transfer(m_deviceInterface, m_outEndpoint, const_cast<unsigned char*>(data),
                                          static_cast<int>(length), &sent, timeoutMs);
  // A partial transfer also returns 0, although some bytes may already have reached the device.
  return result == 0 && sent == static_cast<int>(length) ? length : 0;
}

uint32_t kpUsbDevice::Read(unsigned char* buffer, uint32_t capacity, uint32_t timeoutMs) {
  if (m_deviceInterface == nullptr || m_interface < 0 || capacity > INT_MAX) return 0;
  int received = 0;
  const int result =
      libusb_bulk_transfer(m_deviceInterface, m_inEndpoint, buffer, static_cast<int>(capacity), &received, timeoutMs);
  // Bytes that arrived before an error or time-out are not reported.
  if (result != 0 || received < 0 || static_cast<uint32_t>(received) > capacity) return 0;
  return static_cast<uint32_t>(received);
}
