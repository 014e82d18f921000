// The Mirel bootloader's command protocol over the USB transport: opening a
// connection (transport, vendor request, information command), the values
// kept from it, and the erase, program and set-info commands.
#pragma once

#include "kpUsbDevice.h"

#include <cstdint>

class kpUsbUpdateDevice : public kpUsbDevice {
 public:
  // Wire values of the protocol.
  static constexpr uint16_t CMD_GET_INFO = 2;
  static constexpr uint16_t CMD_ERASE = 4;
  static constexpr uint16_t CMD_PROGRAM = 5;
  static constexpr uint16_t CMD_SET_INFO = 6;
  static constexpr uint16_t REPLY_FLAG = 0x4000;
  static constexpr uint8_t REQ_OPEN = 1;
  static constexpr int TIMEOUT_MS = 1000;  // every transfer
  static constexpr int HEADER_SIZE = 4;    // length and code fields
  static constexpr int FRAME_SIZE = 516;   // largest frame either way
  static constexpr int MAX_PAYLOAD = FRAME_SIZE - HEADER_SIZE;
  static constexpr int BLOCK_SIZE = 256;  // data bytes per program frame
  static constexpr int PROGRAM_PAYLOAD = 4 + BLOCK_SIZE;
  static constexpr int ERASE_PAYLOAD = 8;
  static constexpr int SET_INFO_PAYLOAD = 256;
  static constexpr int SET_INFO_CALLER_BYTES = 16;
  static constexpr int INFO_REPLY_SIZE = 192;
  static constexpr int INFO_SERIAL_OFFSET = 16;
  static constexpr int INFO_PLATFORM_OFFSET = 18;
  static constexpr int INFO_BLOCK_OFFSET = 64;
  static constexpr int INFO_BLOCK_SIZE = 128;

  // Results of an exchange below 0.
  static constexpr int ERR_WRITE = -1;
  static constexpr int ERR_READ = -2;
  static constexpr int ERR_SHORT_REPLY = -3;
  static constexpr int ERR_REPLY_LENGTH = -4;
  static constexpr int ERR_REPLY_CODE = -5;

  kpUsbUpdateDevice();

  // True when the device answered the information command; the kept values
  // then belong to it. A failed Open leaves them as they were (zero before
  // the first successful one) and says why in LastFailure. `which` as for
  // kpUsbDevice::Open.
  bool Open(uint16_t vendorId, uint16_t productId, int which);
  // Exactly the device at `place`, as for kpUsbDevice::Open.
  bool Open(uint16_t vendorId, uint16_t productId, const Location& place);

  // One exchange: the frame out, one reply in. The payload length (0 or
  // more, capped at `capacity` when a reply buffer is given) or ERR_*.
  // A payload over MAX_PAYLOAD is refused with ERR_WRITE, unsent.
  int SendCommand(uint16_t code, int length, const unsigned char* payload, unsigned char* reply, int capacity);
  // Erases `length` bytes from `address` (inclusive end, modulo 2^32).
  int Erase(uint32_t address, uint32_t length);
  // Programs up to BLOCK_SIZE bytes at `address`; the rest of the block
  // is sent as 0xFF. A longer block is refused with ERR_WRITE, unsent.
  int Program(uint32_t address, const unsigned char* data, uint32_t length);
  // Stores the serial number behind 16 caller bytes (0xFF when null).
  int SetInfo(uint16_t serial, const unsigned char* bytes);

  uint16_t GetPlatform() const { return m_platform; }
  uint16_t GetSerial() const { return m_serial; }
  // Bytes 0-15 of the information reply: what set-info stores ahead of the
  // serial, for a caller that gives a device a new serial and keeps the rest.
  const unsigned char* GetInfoHead() const { return m_infoHead; }
  const unsigned char* GetFirst128() const { return m_info; }

 private:
  // The opening exchange on a transport just opened.
  bool ReadInfo();

  uint16_t m_serial;
  uint16_t m_platform;
  unsigned char m_infoHead[SET_INFO_CALLER_BYTES];
  unsigned char m_info[INFO_BLOCK_SIZE];
};
