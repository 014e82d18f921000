/*
 * Scrambles and descrambles image bytes by XOR with the low byte of a 32-bit state that runs
 * through eleven arithmetic steps in turn, and recognises an image by its header. PrepareImage
 * looks for the magic first, calls encrypt once if it is absent, and reads the header fields after
 * the magic has been found. No state outlives a call.
 */
#include "encryption.h"

namespace {

// Operands of the eleven scramble steps, by step counter value.
constexpr uint32_t kMul0 = 13;
constexpr uint32_t kSub1 = 0x1F3D5B79;
constexpr uint32_t kAdd2 = 0x2468ACE1;
constexpr uint32_t kDiv3 = 3;
constexpr uint32_t kShift4 = 3;
constexpr uint32_t kMul5 = 11;
constexpr uint32_t kSub6 = 0x0BADF00D;
constexpr uint32_t kAdd7 = 0x600DCAFE;
constexpr uint32_t kDiv8 = 5;
constexpr uint32_t kAdd9 = 0x13579BDF;
constexpr uint32_t kMul10 = 17;
constexpr int kSteps = 11;

uint32_t Step(uint32_t state, int counter) {
  switch (counter) {
    case 0:
      return state * kMul0;
    case 1:
      return state - kSub1;
    case 2:
      return state + kAdd2;
    case 3:
      return state / kDiv3;
    case 4:
      return state >> kShift4;
    case 5:
      return state * kMul5;
    case 6:
      return state - kSub6;
    case 7:
      return state + kAdd7;
    case 8:
      return state / kDiv8;
    case 9:
      return state + kAdd9;
    default:
      return state * kMul10;
  }
}

uint16_t LittleEndian16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t BigEndian32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

void encrypt(unsigned char* buffer, uint32_t length, uint32_t key) {
  uint32_t state = key + length;
  int counter = 0;
  for (uint32_t i = 0; i < length; ++i) {
    // The state steps before it is used: with key + length = 1, step 0 gives 13 and the first byte
    // is XORed with 13.
    state = Step(state, counter);
    counter = (counter + 1) % kSteps;
    buffer[i] ^= static_cast<unsigned char>(state);
  }
}

bool PrepareImage(unsigned char* image, uint32_t length, ImageInfo* info) {
  // A short file cannot hold the header; reading it would look at bytes
  // left over from an earlier image.
  if (length < kImageHeaderSize) return false;
  if (LittleEndian16(image) != kImageMagic) {
    // A refusal after this call leaves the caller's buffer changed.
    encrypt(image, length, kImageKey);
    if (LittleEndian16(image) != kImageMagic) return false;
  }
  // Subtracting avoids a sum that could wrap: base 0xFFFFFFD8 leaves room for 40 bytes (39 > 39 is
  // false), and 41 are refused.
  const uint32_t base = BigEndian32(image + kImageBaseAddressOffset);
  // The last byte must still have an address.
  if (length - 1 > UINT32_MAX - base) return false;
  info->baseAddress = base;
  info->platform = LittleEndian16(image + kImagePlatformOffset);
  return true;
}
