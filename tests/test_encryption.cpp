/*
 * Checks the scrambling of firmware images against fixed byte strings, then checks the routine
 * that recognises an image and reads its header. Scrambling works in place and depends on both key
 * and buffer length, and a second identical call restores the data, so the same function serves
 * both directions. The image tests build a plain image, scramble a copy where needed, and compare
 * the outcome, the whole buffer and the header fields. Expected values that depend on the
 * configured key are computed at run time, so the tests also hold for a build with another key.
 */
#include "encryption.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Hex(const std::vector<unsigned char>& bytes) {
  std::string out;
  char digits[3];
  for (unsigned char b : bytes) {
    // An unsigned char is at most 0xff, so two digits and the terminator fill the three bytes
    // exactly.
    std::snprintf(digits, sizeof digits, "%02x", b);
    out += digits;
  }
  return out;
}

// The keystream: encrypt over zero bytes.
std::string Keystream(uint32_t key, uint32_t length) {
  std::vector<unsigned char> bytes(length, 0);
  encrypt(bytes.data(), length, key);
  return Hex(bytes);
}

TEST(Encrypt, MatchesTheCheckValues) {
  struct Case {
    uint32_t key;
    uint32_t length;
    const char* keystream;
  };
  // The same key with lengths 12 and 16 gives streams that differ from the first byte (29 against
  // 5d), so a shorter stream is not a prefix of a longer one.
  const Case cases[] = {
      {0x5EED1781, 12, "29b0913026a29593b796f67e"},
      {0x5EED1781, 16, "5de4c54128b8aba9bb9a3af2795a1e23"},
      {0, 16, "d05738686dafa2a08665b531b899dd1b"},
      {0x5EED1781, 1, "9a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Keystream(c.key, c.length), c.keystream) << "key " << c.key << " length " << c.length;
  }
}

// The key is a build setting (MIREL_IMAGE_KEY): its keystream is known
// here only when it is the default one.
TEST(Encrypt, TheBuildKeyIsTheOneConfigured) {
  constexpr uint32_t kDefaultKey = 0x5EED1781;
  if (kImageKey != kDefaultKey) {
    RecordProperty("image_key", std::to_string(kImageKey));
    // No fixed string can be listed for an arbitrary key, so this branch only checks that the
    // configured key changes the stream.
    EXPECT_NE(Keystream(kImageKey, 16), Keystream(kDefaultKey, 16));
    return;
  }
  EXPECT_EQ(Keystream(kImageKey, 16), "5de4c54128b8aba9bb9a3af2795a1e23");
}

TEST(Encrypt, RoundTripsAndLeavesAnEmptyBufferAlone) {
  std::vector<unsigned char> data(1000);
  // The values wrap at 256: index 36 gives 255 and index 37 gives 6.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + 3);
  const std::vector<unsigned char> original = data;

  encrypt(data.data(), static_cast<uint32_t>(data.size()), kImageKey);
  EXPECT_NE(data, original);
  encrypt(data.data(), static_cast<uint32_t>(data.size()), kImageKey);
  EXPECT_EQ(data, original);

  // The length seeds the stream: descrambling with another length fails.
  encrypt(data.data(), 1000, kImageKey);
  encrypt(data.data(), 999, kImageKey);
  // Only the first 999 bytes are compared, because the last one was scrambled once and could
  // differ on its own.
  EXPECT_NE(std::vector<unsigned char>(data.begin(), data.begin() + 999),
            std::vector<unsigned char>(original.begin(), original.begin() + 999));

  unsigned char guard = 0xA5;
  encrypt(&guard, 0, kImageKey);
  EXPECT_EQ(guard, 0xA5);
}

// An image of `length` bytes with the magic, platform 0x0102 and the base
// address given, its body a recognisable pattern.
std::vector<unsigned char> PlainImage(uint32_t length, uint32_t base = 0x4000) {
  std::vector<unsigned char> image(length);
  for (uint32_t i = 0; i < length; ++i) image[i] = static_cast<unsigned char>(i ^ 0x5A);
  // The header writes below reach index 39, so a shorter image keeps just the pattern.
  if (length < kImageHeaderSize) return image;
  image[0] = 0x55;
  image[1] = 0xAA;
  image[30] = 0x02;
  image[31] = 0x01;
  image[36] = static_cast<unsigned char>(base >> 24);
  image[37] = static_cast<unsigned char>(base >> 16);
  image[38] = static_cast<unsigned char>(base >> 8);
  image[39] = static_cast<unsigned char>(base);
  return image;
}

// Takes its argument by value, so the caller's plain bytes stay as they were.
std::vector<unsigned char> Scrambled(std::vector<unsigned char> bytes) {
  encrypt(bytes.data(), static_cast<uint32_t>(bytes.size()), kImageKey);
  return bytes;
}

TEST(PrepareImage, RecognisesPlainAndScrambledImagesAndRefusesTheRest) {
  const std::vector<unsigned char> plain = PlainImage(600);

  // A file whose stored bytes start with the magic by chance: taken as
  // plain, header read from the stored bytes.
  std::vector<unsigned char> lookalike = Scrambled(plain);
  lookalike[0] = 0x55;
  lookalike[1] = 0xAA;

  std::vector<unsigned char> text(600, 'x');
  const std::string words = "this is a text file, not firmware\n";
  std::copy(words.begin(), words.end(), text.begin());

  struct Case {
    const char* name;
    std::vector<unsigned char> file;
    bool recognised;
    std::vector<unsigned char> after;  // the buffer afterwards: short files untouched
    uint16_t platform;
    uint32_t base;
  };
  // The refused text is expected in scrambled form: the buffer is transformed before the magic is
  // looked for and is not restored. The last two cases sit on the address limit: 0xFFFFFF00 plus
  // 256 bytes ends at 0xFFFFFFFF, and one byte more no longer fits in 32 bits.
  const Case cases[] = {
      {"plain", plain, true, plain, 0x0102, 0x4000},
      {"scrambled", Scrambled(plain), true, plain, 0x0102, 0x4000},
      {"stored magic", lookalike, true, lookalike, static_cast<uint16_t>(lookalike[30] | lookalike[31] << 8),
       uint32_t{lookalike[36]} << 24 | uint32_t{lookalike[37]} << 16 | uint32_t{lookalike[38]} << 8 | lookalike[39]},
      {"text", text, false, Scrambled(text), 0, 0},
      {"39 bytes", Scrambled(std::vector<unsigned char>(plain.begin(), plain.begin() + 39)), false,
       Scrambled(std::vector<unsigned char>(plain.begin(), plain.begin() + 39)), 0, 0},
      {"empty", {}, false, {}, 0, 0},
      {"last byte at 0xFFFFFFFF", PlainImage(256, 0xFFFFFF00), true, PlainImage(256, 0xFFFFFF00), 0x0102, 0xFFFFFF00},
      {"last byte past 0xFFFFFFFF", PlainImage(257, 0xFFFFFF00), false, PlainImage(257, 0xFFFFFF00), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> buffer = c.file;
    // Recognisable starting values show whether a refused image wrote to the result.
    ImageInfo info{0xBEEF, 0xDEADBEEF};
    EXPECT_EQ(PrepareImage(buffer.data(), static_cast<uint32_t>(buffer.size()), &info), c.recognised);
    EXPECT_EQ(Hex(buffer), Hex(c.after));
    if (c.recognised) {
      EXPECT_EQ(info.platform, c.platform);
      EXPECT_EQ(info.baseAddress, c.base);
    } else {
      EXPECT_EQ(info.platform, 0xBEEF) << "left alone";
      EXPECT_EQ(info.baseAddress, 0xDEADBEEFu) << "left alone";
    }
  }
}

TEST(PrepareImage, ReadsPlatformLittleEndianAndBaseAddressBigEndian) {
  std::vector<unsigned char> image(64, 0);
  image[0] = 0x55;
  image[1] = 0xAA;
  image[30] = 0x02;
  image[31] = 0x01;
  image[36] = 0x00;
  image[37] = 0x00;
  image[38] = 0x40;
  image[39] = 0x00;
  ImageInfo info;
  ASSERT_TRUE(PrepareImage(image.data(), static_cast<uint32_t>(image.size()), &info));
  EXPECT_EQ(info.platform, 0x0102);
  EXPECT_EQ(info.baseAddress, 0x4000u);

  // Four different bytes expose any swap in the base address. The buffer can be used again because
  // a plain image is left unchanged.
  image[36] = 0x12;
  image[37] = 0x34;
  image[38] = 0x56;
  image[39] = 0x78;
  ASSERT_TRUE(PrepareImage(image.data(), static_cast<uint32_t>(image.size()), &info));
  EXPECT_EQ(info.baseAddress, 0x12345678u);
}

}  // namespace
