// The rules of a run that both front ends share: which files are read,
// which images are taken, what a run erases and how it cuts the blocks.
// No device here; the device-side effects are in the dialog and
// mirel-flash tests.
#include "kpUpdateRules.h"

#include "encryption.h"
#include "test_images.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "mirel-rules-" + std::to_string(getpid()) + "-" + name;
}

TEST(FileLimits, LengthAndReadCount) {
  struct Case {
    int64_t length, read;
    kpVerdict expected;
  };
  const Case cases[] = {
      {0, 0, kpVerdict::Ok},  // recognition refuses it later
      {kImageMaxSize, kImageMaxSize, kpVerdict::Ok},
      {kImageMaxSize + 1, 0, kpVerdict::TooBig},
      {-1, -1, kpVerdict::Unreadable},  // the length could not be found
      {1000, 999, kpVerdict::Unreadable},
      {1000, -1, kpVerdict::Unreadable},  // the read failed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    kpVerdict v = kpCheckFileLength(c.length);
    if (v == kpVerdict::Ok) v = kpCheckFileRead(c.length, c.read);
    EXPECT_EQ(v, c.expected);
  }
}

TEST(ReadImageFile, ReadsOnlyWholeRegularFilesWithoutBlocking) {
  const std::string plain = TempPath("plain.dfu"), big = TempPath("big.dfu"), empty = TempPath("empty.dfu"),
                    fifo = TempPath("fifo.dfu"), socketPath = TempPath("sock"), dir = TempPath("dir.dfu"),
                    missing = TempPath("missing.dfu");
  ASSERT_TRUE(WriteBytes(plain, MakeImage(1000)));
  ASSERT_TRUE(WriteBytes(big, std::vector<uint8_t>(kImageMaxSize + 1, 0x55)));
  ASSERT_TRUE(WriteBytes(empty, {}));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    std::string path;
    kpVerdict expected;
    int error;
    uint32_t length;
  };
  const Case cases[] = {
      // Its length says 0 bytes, yet it reads more: not taken as empty.
      {"/proc/self/status", kpVerdict::Unreadable, 0, 0},
      // Its length says 4096 bytes; a read gives a few (first: they land
      // in the buffer).
      {"/sys/devices/system/cpu/online", kpVerdict::Unreadable, 0, 0},
      {plain, kpVerdict::Ok, 0, 1000},
      {empty, kpVerdict::Ok, 0, 0},
      {big, kpVerdict::TooBig, 0, 0},
      {missing, kpVerdict::Missing, ENOENT, 0},
      {dir, kpVerdict::Unreadable, EISDIR, 0},
      {fifo, kpVerdict::Unreadable, EINVAL, 0},       // nobody writes to it: it must not wait
      {socketPath, kpVerdict::Unreadable, ENXIO, 0},  // a socket cannot be opened at all
      {"/dev/null", kpVerdict::Unreadable, EINVAL, 0},
  };
  std::vector<unsigned char> buffer(kImageMaxSize, 0xEE);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t length = 12345;
    int error = -1;
    EXPECT_EQ(kpReadImageFile(c.path.c_str(), buffer.data(), &length, &error), c.expected);
    EXPECT_EQ(error, c.error);
    if (c.expected == kpVerdict::Ok)
      EXPECT_EQ(length, c.length);
    else
      EXPECT_EQ(length, 12345u) << "the length is set only for a file that was read";
  }
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 1000), MakeImage(1000));
  EXPECT_EQ(buffer[1000], 0xEE) << "nothing past the file is written";

  close(sock);
  for (const std::string& p : {plain, big, empty, fifo, socketPath}) unlink(p.c_str());
  rmdir(dir.c_str());
}

TEST(PrepareImagePlan, SaysWhatTheImageWouldDo) {
  struct Case {
    const char* name;
    size_t length;
    uint32_t base;
    bool scramble;
    kpVerdict expected;
    uint32_t blocks;
    kpWrongReason reason = kpWrongReason::None;  // which check found it Wrong
  };
  using Why = kpWrongReason;
  const Case cases[] = {
      {"one block", 256, kImageBase, false, kpVerdict::Ok, 1},
      {"partial last block", 513, kImageBase, false, kpVerdict::Ok, 3},
      {"scrambled", 1000, kImageBase, true, kpVerdict::Ok, 4},
      {"largest", kImageMaxSize, kImageBase, false, kpVerdict::Ok, 1024},
      {"shorter than the header", 39, kImageBase, false, kpVerdict::Wrong, 0, Why::TooShort},
      {"scrambled, shorter than the header", 39, kImageBase, true, kpVerdict::Wrong, 0, Why::TooShort},
      // The padded last block ends exactly at the top of the address space.
      {"last block ends at the top", 300, 0xFFFFFE00, false, kpVerdict::Ok, 2},
      // The last byte has an address, but the padding of its block would
      // wrap to address 0, where nothing was erased.
      {"padding would wrap", 300, 0xFFFFFE01, false, kpVerdict::Wrong, 0, Why::PastAddressSpace},
      {"last byte past the top", 300, 0xFFFFFFF0, false, kpVerdict::Wrong, 0, Why::PastAddressSpace},
      {"scrambled, last byte past the top", 300, 0xFFFFFFF0, true, kpVerdict::Wrong, 0, Why::PastAddressSpace},
      {"scrambled, padding would wrap", 300, 0xFFFFFE01, true, kpVerdict::Wrong, 0, Why::PastAddressSpace},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> image = MakeImage(c.length, 0x0203, c.base);
    if (c.scramble) image = Scrambled(image);
    std::vector<uint8_t> again = image;
    kpImagePlan plan;
    plan.length = 77;
    ASSERT_EQ(kpPrepareImage(image.data(), uint32_t(image.size()), &plan), c.expected);
    kpImagePlan alike;
    kpWrongReason reason = kpWrongReason::NotAnImage;
    EXPECT_EQ(kpPrepareImage(again.data(), uint32_t(again.size()), &alike, &reason), c.expected);
    EXPECT_EQ(reason, c.reason);
    if (c.expected != kpVerdict::Ok) {
      EXPECT_EQ(plan.length, 77u) << "a refused image leaves the plan alone";
      continue;
    }
    EXPECT_EQ(plan.scrambled, c.scramble);
    EXPECT_EQ(plan.platform, 0x0203);
    EXPECT_EQ(plan.baseAddress, c.base);
    EXPECT_EQ(plan.length, c.length);
    EXPECT_EQ(plan.Blocks(), c.blocks);
    EXPECT_EQ(image, MakeImage(c.length, 0x0203, c.base)) << "descrambled in place";
    EXPECT_EQ(kpCheckPlatform(plan, 0x0203), kpVerdict::Ok);
    EXPECT_EQ(kpCheckPlatform(plan, 0x0302), kpVerdict::OtherPlatform);
  }
  // No header, plain or scrambled.
  std::vector<uint8_t> text(200, 'x');
  kpImagePlan plan;
  kpWrongReason reason = kpWrongReason::None;
  EXPECT_EQ(kpPrepareImage(text.data(), uint32_t(text.size()), &plan, &reason), kpVerdict::Wrong);
  EXPECT_EQ(reason, kpWrongReason::NotAnImage);
}

}  // namespace
