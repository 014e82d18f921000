// libFuzzer target: any file the user may pick goes through PrepareImage
// in the dialog's fixed-size buffer, and the run rules' check of it. Neither
// may read or write past the bytes given, and what they accept must be
// programmable.
#include "encryption.h"
#include "kpUpdateRules.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kImageMaxSize) return 0;  // the dialog refuses these unread
  // Exactly `size` bytes, so the sanitizer sees any access past them.
  std::vector<unsigned char> image(data, data + size);
  // The run rules over it, as both front ends take a file: what they
  // accept, PrepareImage accepts, and its last block, padded, still has
  // an address.
  std::vector<unsigned char> checked(data, data + size);
  kpImagePlan plan;
  const bool planned = kpPrepareImage(checked.data(), uint32_t(size), &plan) == kpVerdict::Ok;
  if (planned &&
      (plan.length != size ||
       uint64_t(plan.baseAddress) + uint64_t(plan.Blocks()) * kpUsbUpdateDevice::BLOCK_SIZE - 1 > UINT32_MAX))
    std::abort();

  ImageInfo info;
  if (!PrepareImage(image.data(), uint32_t(size), &info)) {
    if (planned) std::abort();
    return 0;
  }
  if (planned && (plan.baseAddress != info.baseAddress || plan.platform != info.platform ||
                  std::memcmp(image.data(), checked.data(), size) != 0))
    std::abort();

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
