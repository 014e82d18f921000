// The fuzz targets' stand-in for the USB transport (FuzzTransport.cpp,
// linked instead of src/kpUsbDevice.cpp): every transfer result comes from
// the fuzzer's bytes, so the protocol code above it runs unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz {

// The bytes the transport hands out for the next run. kpUsbDevice has no
// room for them, so they live here; one run at a time.
void FeedTransport(const uint8_t* data, size_t size);
// Bytes not consumed yet (the target's own choices are taken from them too).
size_t BytesLeft();
uint8_t TakeByte();  // 0 once the bytes are used up
uint16_t Take16();

// What the host sent and got in the last bulk transfers.
struct Traffic {
  size_t writes = 0;               // Write calls that reached an open transport
  std::vector<uint8_t> lastWrite;  // the frame of the last of them
  std::vector<uint8_t> lastRead;   // the bytes the last Read returned
};
const Traffic& SeenTraffic();

}  // namespace fuzz
