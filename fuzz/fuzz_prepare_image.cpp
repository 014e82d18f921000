// libFuzzer target: any file the user may pick goes through PrepareImage
// in the dialog's fixed-size buffer. It must never read or write past the
// bytes given, and what it accepts must be programmable.
#include "encryption.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kImageMaxSize) return 0;  // the dialog refuses these unread
  // Exactly `size` bytes, so the sanitizer sees any access past them.
  std::vector<unsigned char> image(data, data + size);
  ImageInfo info;
  if (!PrepareImage(image.data(), uint32_t(size), &info)) return 0;

  // Accepted: a whole header, the magic in place, and a last byte that
  // still has an address.
  if (size < kImageHeaderSize || image[0] != (kImageMagic & 0xFF) || image[1] != (kImageMagic >> 8)) std::abort();
  if (uint64_t(info.baseAddress) + size - 1 > UINT32_MAX) std::abort();
  // Plain files are left as read; scrambled ones descramble to what they hold.
  const bool plain = size >= 2 && data[0] == image[0] && data[1] == image[1];
  if (plain && std::memcmp(image.data(), data, size) != 0) std::abort();
  if (!plain) {
    encrypt(image.data(), uint32_t(size), kImageKey);
    if (std::memcmp(image.data(), data, size) != 0) std::abort();
  }
  return 0;
}
