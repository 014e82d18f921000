// What the emulated Mirel device looks like on the bus: its descriptors and
// the sysfs entry umockdev builds from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mirel::usb {

constexpr uint16_t kVendorId = 0x1781;
constexpr uint16_t kProductId = 0x0B40;
constexpr uint16_t kDeviceRelease = 0x0100;  // bcdDevice
constexpr uint8_t kConfigurationValue = 1;
constexpr uint8_t kInterfaceNumber = 0;
constexpr uint8_t kEndpointIn = 0x81;
constexpr uint8_t kEndpointOut = 0x02;
constexpr uint16_t kMaxPacketSize = 64;
constexpr unsigned kBusNumber = 1;
constexpr unsigned kSpeedMbps = 12;  // full speed, as sysfs says it

// The device descriptor; without a configuration it claims none.
std::vector<uint8_t> DeviceDescriptor(bool withConfiguration);
// Configuration, interface and both endpoint descriptors.
std::vector<uint8_t> ConfigurationDescriptor();

// umockdev's text description of one device at /sys/devices/usb1/<name>
// with node /dev/bus/usb/001/<devnum>.
std::string SysfsDescription(const std::string& name, unsigned devnum, bool withConfiguration);
// The same for a hub that the devices of a port chain sit behind ("1-4"
// for "1-4.2"): libusb finds a device's parent by that name. It is only
// listed, never opened.
std::string HubSysfsDescription(const std::string& name, unsigned devnum);
std::string SysfsPath(const std::string& name);
std::string DeviceNode(unsigned devnum);

}  // namespace mirel::usb
