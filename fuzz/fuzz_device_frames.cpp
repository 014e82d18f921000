// libFuzzer target: the emulated device takes whatever a host writes. Any
// byte string, cut into frames, must neither crash the model nor leave it
// without a reply to give.
#include "device/MirelDevice.h"

#include <algorithm>
#include <cstdlib>

namespace {
constexpr size_t kMaxFrame = 1024;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mirel::MirelDevice device;
  size_t at = 0;
  while (at < size) {
    // The first byte of each piece says how long the piece is.
    const size_t length = std::min({size_t{data[at]} * 4, size - at - 1, kMaxFrame});
    device.HandleBulkOut(data + at + 1, length);
    if (!device.TakeReply()) std::abort();  // no fault set: every frame is answered
    at += 1 + length;
  }
  (void)device.WrittenRanges();
  return 0;
}
