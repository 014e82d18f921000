// Giving one board a serial number with set-info: connect at its place,
// send set-info with the 16 bytes the board reported and the number, close,
// connect again at the same place and read everything back.
#pragma once

#include "kpUsbUpdateDevice.h"

#include <array>
#include <cstdint>
#include <string>

namespace flash {

// What a board's information reply says, as far as set-info may touch it.
struct BoardInfo {
  uint16_t serial = 0;
  uint16_t platform = 0;
  std::array<unsigned char, kpUsbUpdateDevice::SET_INFO_CALLER_BYTES> head{};
  std::array<unsigned char, kpUsbUpdateDevice::INFO_BLOCK_SIZE> block{};
};
BoardInfo InfoOf(const kpUsbUpdateDevice& device);
// "A1B2...": the 16 bytes as hexadecimal digits.
std::string HeadHex(const BoardInfo& info);

struct SerialWrite {
  bool sent = false;    // set-info went out: the number may be on the board
  bool stored = false;  // read back as it should be
  BoardInfo before;     // what the board reported when set-info was sent
  // Why it was not stored: what was read back, or what failed.
  std::string context;
};

// The board open as `device`, found at `place`, given `number`; the device
// is closed after set-info.
SerialWrite WriteSerial(kpUsbUpdateDevice& device, const kpUsbDevice::Location& place, uint16_t number);
// The same on a new connection to the board at `place`; nothing is sent
// unless it opens.
SerialWrite WriteSerial(const kpUsbDevice::Location& place, uint16_t number);

extern const char kTextSerialNotStored[];

}  // namespace flash
