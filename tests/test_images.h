// Image files for the tests, made in the test rather than stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The platform that the standard emulated device reports, and a base
// address for test images.
constexpr uint16_t kDevicePlatform = 0x0102;
constexpr uint32_t kImageBase = 0x4000;

// A plain image: the magic, `platform` and `base` in the header (as far as
// `length` reaches), and a byte pattern with no 0xFF elsewhere.
std::vector<uint8_t> MakeImage(size_t length, uint16_t platform = kDevicePlatform, uint32_t base = kImageBase);
// The same bytes as an image file stores them scrambled.
std::vector<uint8_t> Scrambled(std::vector<uint8_t> image);
// Writes `bytes` to `path`; false if that failed.
bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
