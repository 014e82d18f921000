/*
 * Speaks a framed command protocol over the transport's bulk pipes. Opening runs the transport's
 * own open, then a vendor request, then an information command whose reply fills the kept values.
 * Later commands pack their fields low byte first and go through the same exchange function, which
 * frames the payload, sends it and checks the single reply.
 */
#include "kpUsbUpdateDevice.h"

#include <cstring>

namespace {

constexpr int kOutPipe = 2;        // second endpoint of the interface
constexpr int kInEndpoint = 0x81;  // first endpoint, IN
constexpr unsigned char kBlank = 0xFF;

void Put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Low byte first: 0x12345678 is stored as 78 56 34 12.
void Put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint16_t Get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

// Zero until the first successful Open gives them the device's values.
kpUsbUpdateDevice::kpUsbUpdateDevice()
    : kpUsbDevice(kOutPipe, kInEndpoint), m_serial(0), m_platform(0), m_infoHead{}, m_info{} {}

bool kpUsbUpdateDevice::Open(uint16_t vendorId, uint16_t productId, int which) {
  return kpUsbDevice::Open(vendorId, productId, which) && ReadInfo();
}

bool kpUsbUpdateDevice::Open(uint16_t vendorId, uint16_t productId, const Location& place) {
  return kpUsbDevice::Open(vendorId, productId, place) && ReadInfo();
}

bool kpUsbUpdateDevice::ReadInfo() {
  unsigned char reply[INFO_REPLY_SIZE];
  if (!Command(REQ_OPEN, 0, TIMEOUT_MS) ||
      SendCommand(CMD_GET_INFO, 0, nullptr, reply, INFO_REPLY_SIZE) != INFO_REPLY_SIZE) {
    // The transport's open has already set the reason to None, so it is replaced here. The kept
    // values are written only after a complete reply, so a failure leaves them unchanged.
    Close();
    m_failure = Failure::NoReply;
    return false;
  }
  m_platform = Get16(reply + INFO_PLATFORM_OFFSET);
  m_serial = Get16(reply + INFO_SERIAL_OFFSET);
  std::memcpy(m_infoHead, reply, SET_INFO_CALLER_BYTES);
  std::memcpy(m_info, reply + INFO_BLOCK_OFFSET, INFO_BLOCK_SIZE);
  return true;
}

int kpUsbUpdateDevice::SendCommand(uint16_t code, int length, const unsigned char* payload, unsigned char* reply,
                                   int capacity) {
  if (length < 0 || length > MAX_PAYLOAD || (length > 0 && payload == nullptr)) return ERR_WRITE;
  unsigned char frame[FRAME_SIZE];
  const int frameLength = length + HEADER_SIZE;
  // The length field counts the header too: an erase with 8 payload bytes sends 12.
  Put16(frame, static_cast<uint16_t>(frameLength));
  Put16(frame + 2, code);
  if (length > 0) std::memcpy(frame + HEADER_SIZE, payload, length);

  if (Write(frame, frameLength, TIMEOUT_MS) != static_cast<uint32_t>(frameLength)) return ERR_WRITE;
  const uint32_t n = Read(frame, FRAME_SIZE, TIMEOUT_MS);
  if (n < static_cast<uint32_t>(HEADER_SIZE)) return ERR_SHORT_REPLY;
  // The reply's own length field must equal the bytes received, which rejects a truncated frame.
  if (Get16(frame) != n) return ERR_REPLY_LENGTH;
  // A reply echoes the command with the flag set: erase, 4, must come back as 0x4004.
  if (Get16(frame + 2) != static_cast<uint16_t>(code | REPLY_FLAG)) return ERR_REPLY_CODE;

  int received = static_cast<int>(n) - HEADER_SIZE;
  if (reply != nullptr) {
    if (received > capacity) received = capacity < 0 ? 0 : capacity;
    std::memcpy(reply, frame + HEADER_SIZE, received);
  }
  return received;
}

int kpUsbUpdateDevice::Erase(uint32_t address, uint32_t length) {
  unsigned char payload[ERASE_PAYLOAD];
  Put32(payload, address);
  // Address 0x1000 with length 0x100 sends 0x10FF as the end.
  Put32(payload + 4, address + length - 1);  // inclusive end, wrapping
  return SendCommand(CMD_ERASE, ERASE_PAYLOAD, payload, nullptr, 0);
}

int kpUsbUpdateDevice::Program(uint32_t address, const unsigned char* data, uint32_t length) {
  unsigned char payload[PROGRAM_PAYLOAD];
  Put32(payload, address);
  // Filled before the copy, so whatever the data does not cover stays 0xFF. The frame has the same
  // size for a partial block.
  std::memset(payload + 4, kBlank, BLOCK_SIZE);
  if (length > static_cast<uint32_t>(BLOCK_SIZE)) return ERR_WRITE;  // one frame holds one block
  if (length > 0) std::memcpy(payload + 4, data, length);
  return SendCommand(CMD_PROGRAM, PROGRAM_PAYLOAD, payload, nullptr, 0);
}

int kpUsbUpdateDevice::SetInfo(uint16_t serial, const unsigned char* bytes) {
  unsigned char payload[SET_INFO_PAYLOAD];
  std::memset(payload, kBlank, sizeof payload);
  if (bytes != nullptr) std::memcpy(payload, bytes, SET_INFO_CALLER_BYTES);
  // The serial takes bytes 16 and 17; the rest of the payload stays 0xFF.
  Put16(payload + SET_INFO_CALLER_BYTES, serial);
  return SendCommand(CMD_SET_INFO, SET_INFO_PAYLOAD, payload, nullptr, 0);
}
