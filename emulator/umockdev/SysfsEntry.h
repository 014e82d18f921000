// The emulated device as umockdev builds it: its sysfs entry (with the
// descriptors of DeviceDescription.h) and its node.
#pragma once

#include <string>

namespace mirel::usb {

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
