// Writes a sample firmware image file for the demo and for trying the
// updater by hand: the header the updater reads, then a body whose bytes
// show their own offset, so a memory dump reveals any misplaced block.
#include "encryption.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kUsageError = 64;

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: mirel-mkimage [--platform ID] [--base ADDRESS] [--size BYTES] [--scramble] FILE\n"
               "  --platform ID     platform id in the header (default 0x0102)\n"
               "  --base ADDRESS    device address of byte 0 (default 0x4000)\n"
               "  --size BYTES      image length, 40 to %u (default 4096)\n"
               "  --scramble        store the file scrambled with the build's image key\n"
               "Numbers are decimal or 0x-prefixed hexadecimal.\n",
               kImageMaxSize);
}

// Parses a whole argument as a number no greater than max. *value is written only on success, so a
// rejected text leaves the default in place.
bool Number(const char* text, unsigned long long max, unsigned long long* value) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(text, &end, 0);
  // end == text means no digits were found, and a character left at end means trailing junk such
  // as "12k". The minus is refused by hand because strtoull accepts it and wraps the value.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long long platform = 0x0102, base = 0x4000, size = 4096;
  bool scramble = false;
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // An option given last has no value, so it matches no branch below and ends as a bad argument.
    const bool hasValue = i + 1 < argc;
    if (arg == "--help") {
      Usage(stdout);
      return 0;
    } else if (arg == "--scramble") {
      scramble = true;
    } else if (arg == "--platform" && hasValue && Number(argv[i + 1], 0xFFFF, &platform)) {
      ++i;
    } else if (arg == "--base" && hasValue && Number(argv[i + 1], 0xFFFFFFFF, &base)) {
      // Skips the value just read, so that the loop does not take it for the file name.
      ++i;
    } else if (arg == "--size" && hasValue && Number(argv[i + 1], kImageMaxSize, &size) && size >= kImageHeaderSize) {
      // Number has to run first, as the lower bound tests the size it has just stored.
      ++i;
    } else if (arg[0] != '-' && path == nullptr) {
      // Only one path is taken; a second one falls through to the error.
      path = argv[i];
    } else {
      std::fprintf(stderr, "mirel-mkimage: bad argument '%s' (see --help)\n", argv[i]);
      return kUsageError;
    }
  }
  if (path == nullptr) {
    std::fprintf(stderr, "mirel-mkimage: no output file given (see --help)\n");
    return kUsageError;
  }

  std::vector<unsigned char> image(size);
  // Mixing in the offset's second byte makes neighbouring 256-byte pages differ: offset 0x0023
  // holds 0x23, but 0x0123 holds 0x22.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i ^ (i >> 8));
  // The header fields overwrite the pattern, magic and platform with the low byte first: platform
  // 0x0102 is stored as 02 01.
  image[0] = kImageMagic & 0xFF;
  image[1] = kImageMagic >> 8;
  image[kImagePlatformOffset] = static_cast<unsigned char>(platform);
  image[kImagePlatformOffset + 1] = static_cast<unsigned char>(platform >> 8);
  // The base address goes high byte first, unlike the platform: 0x4000 becomes 00 00 40 00.
  for (int b = 0; b < 4; ++b) image[kImageBaseAddressOffset + b] = static_cast<unsigned char>(base >> (24 - 8 * b));
  // Comes last because it works in place on the whole image, header included.
  if (scramble) encrypt(image.data(), static_cast<uint32_t>(image.size()), kImageKey);

  FILE* out = std::fopen(path, "wb");
  // fclose is checked too, since buffered bytes may reach the disk only then and a full disk would
  // show up there.
  if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "mirel-mkimage: cannot write %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}
