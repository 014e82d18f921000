/*
 * Builds an image's bytes in memory for a test, which may pass them through Scrambled and then to
 * WriteBytes.
 */
#include "test_images.h"

#include "encryption.h"

#include <fstream>

std::vector<uint8_t> MakeImage(size_t length, uint16_t platform, uint32_t base) {
  std::vector<uint8_t> image(length);
  // The remainder is at most 250, so 0xFF cannot occur.
  for (size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 7 % 251);
  // The platform goes low byte first and the base high byte first: 0x0102 becomes 02 01, 0x4000
  // becomes 00 00 40 00.
  const uint8_t header[][2] = {
      {0, 0x55},
      {1, 0xAA},
      {kImagePlatformOffset, uint8_t(platform)},
      {kImagePlatformOffset + 1, uint8_t(platform >> 8)},
      {kImageBaseAddressOffset, uint8_t(base >> 24)},
      {kImageBaseAddressOffset + 1, uint8_t(base >> 16)},
      {kImageBaseAddressOffset + 2, uint8_t(base >> 8)},
      {kImageBaseAddressOffset + 3, uint8_t(base)},
  };
  for (const auto& field : header)
    if (field[0] < length) image[field[0]] = field[1];
  return image;
}

std::vector<uint8_t> Scrambled(std::vector<uint8_t> image) {
  encrypt(image.data(), uint32_t(image.size()), kImageKey);
  return image;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(file);
}
