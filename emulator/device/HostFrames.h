// Building and reading command frames the way a host does, for the
// emulator's own clients (the probe and the emulator's tests). The device
// link in src/ has its own encoder; keeping these apart means a fault in
// one cannot hide the same fault in the other.
#pragma once

#include "device/DeviceDescription.h"
#include "device/MirelDevice.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mirel::host {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

inline uint16_t Get16(const uint8_t* p) {
  return usb::ReadLe16(p);
}
inline uint16_t Get16(const Bytes& b, size_t at) {
  b.at(at + 1);  // both bytes there, or out_of_range
  return usb::ReadLe16(b.data() + at);
}

// A command frame: length field, code, payload.
inline Bytes Frame(uint16_t code, const Bytes& payload = {}) {
  Bytes frame;
  Put16(frame, static_cast<uint16_t>(kFrameHeaderSize + payload.size()));
  Put16(frame, code);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace mirel::host
