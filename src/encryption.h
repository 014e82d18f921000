// Firmware image files: recognition of the header and the scrambler with
// which image files may be stored. Pure functions over bytes.
#pragma once

#include <cstdint>

// Image file layout.
constexpr uint16_t kImageMagic = 0xAA55;          // little-endian at offset 0
constexpr uint32_t kImageHeaderSize = 40;         // bytes the header needs
constexpr uint32_t kImagePlatformOffset = 30;     // little-endian, 16 bits
constexpr uint32_t kImageBaseAddressOffset = 36;  // big-endian, 32 bits
constexpr uint32_t kImageMaxSize = 262144;        // largest image handled

// The key with which image files are scrambled (a build setting).
constexpr uint32_t kImageKey = MIREL_IMAGE_KEY;

// XORs `length` bytes at `buffer` in place with a keystream that depends
// only on key and length, so the same call scrambles and descrambles.
void encrypt(unsigned char* buffer, uint32_t length, uint32_t key);

// What PrepareImage learnt from a recognised image.
struct ImageInfo {
  uint16_t platform = 0;
  uint32_t baseAddress = 0;
};

// Recognises the `length` bytes read from an image file, descrambling them
// in place (with kImageKey) when they do not start with the image magic.
// Returns false for anything that is not a usable image: no magic even
// after descrambling, fewer than kImageHeaderSize bytes, or an image whose
// last byte would lie past address 0xFFFFFFFF. `info` is written only when
// the result is true.
bool PrepareImage(unsigned char* image, uint32_t length, ImageInfo* info);
