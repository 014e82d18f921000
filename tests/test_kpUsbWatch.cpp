// The hotplug watcher against the emulated bus: it wakes its caller when a
// device is plugged in or taken out, both with libusb's hotplug events and
// with its looks at intervals, and the list it wakes the caller for then
// shows the change.
#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"
#include "kpUpdateRules.h"
#include "kpUsbWatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kGenerous = std::chrono::seconds(20);  // never reached unless it is broken

size_t Listed() {
  return kpUsbDevice::List(kMirelVendorId, kMirelProductId).size();
}

// Waits for changes until the list has `count` devices; false when the
// watcher stopped waking the caller, or the list never got there.
bool WokenUntil(kpUsbWatch& watch, size_t count) {
  const Clock::time_point end = Clock::now() + kGenerous;
  while (Clock::now() < end) {
    if (!watch.WaitForChange(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()))) return false;
    if (Listed() == count) return true;
  }
  return false;
}

class Watch : public testing::TestWithParam<kpUsbWatch::Mode> {};

TEST_P(Watch, WakesForADevicePluggedInAndTakenOut) {
  mirel::MirelDevice model;
  mirel::BusDevice later;
  later.model = &model;
  later.later = true;
  mirel::UsbTestbed bed({later});
  kpUsbWatch watch(kMirelVendorId, kMirelProductId, GetParam());
  // With hotplug events a wait ends for nothing else, so this shows that they come.
  EXPECT_EQ(watch.Hotplug(), GetParam() == kpUsbWatch::Mode::Auto);
  ASSERT_EQ(Listed(), 0u);

  bed.PlugIn(0);
  EXPECT_TRUE(WokenUntil(watch, 1));
  bed.Unplug(0);
  EXPECT_TRUE(WokenUntil(watch, 0));
}

TEST_P(Watch, WakeEndsAWaitAtOnce) {
  kpUsbWatch watch(kMirelVendorId, kMirelProductId, GetParam());
  watch.Wake();
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(watch.WaitForChange(std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous)));
  EXPECT_LT(Clock::now() - start, kpUsbWatch::kLookInterval);
}

INSTANTIATE_TEST_SUITE_P(Modes, Watch, testing::Values(kpUsbWatch::Mode::Auto, kpUsbWatch::Mode::Look),
                         [](const testing::TestParamInfo<kpUsbWatch::Mode>& info) {
                           return info.param == kpUsbWatch::Mode::Auto ? std::string("Hotplug") : std::string("Looks");
                         });

// With hotplug events, a quiet bus wakes nobody: the caller lists the
// devices only when something happened.
TEST(WatchHotplug, AQuietBusWakesNobody) {
  mirel::MirelDevice model;
  mirel::BusDevice plugged;
  plugged.model = &model;
  mirel::UsbTestbed bed({plugged});
  kpUsbWatch watch(kMirelVendorId, kMirelProductId);
  ASSERT_TRUE(watch.Hotplug()) << "libusb gives no hotplug events on the emulated bus";
  EXPECT_FALSE(watch.WaitForChange(kpUsbWatch::kLookInterval * 2));
}

// Looks asked for in the environment (how the programs' tests take the
// path that Windows has): no hotplug events, yet a board plugged in and
// taken out is seen within a look or two.
TEST(WatchAsked, LooksAskedForInTheEnvironmentReplaceHotplugEvents) {
  mirel::MirelDevice model;
  mirel::BusDevice later;
  later.model = &model;
  later.later = true;
  mirel::UsbTestbed bed({later});
  setenv("MIREL_USB_WATCH", "look", 1);
  kpUsbWatch watch(kMirelVendorId, kMirelProductId);
  unsetenv("MIREL_USB_WATCH");
  EXPECT_FALSE(watch.Hotplug());
  bed.PlugIn(0);
  EXPECT_TRUE(WokenUntil(watch, 1));
  bed.Unplug(0);
  EXPECT_TRUE(WokenUntil(watch, 0));
}

}  // namespace
