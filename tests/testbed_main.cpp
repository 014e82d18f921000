// main() of the test binaries that talk to the emulated device. The
// emulated usbfs only exists under umockdev's preload library, so a binary
// started without it (by hand, or by ctest listing its tests) re-runs
// itself through umockdev-wrapper first.
#include "umockdev/Preload.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  mirel::EnsureUmockdevPreload(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
