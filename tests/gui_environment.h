// What every GUI test binary needs: an X server (a private Xvfb when
// DISPLAY is unset, so the binary runs the same under ctest and by hand),
// the toolkit started once, asserts that fail the test instead of opening a
// dialog, and a watchdog against a dialog that would block forever.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

class wxApp;

namespace harness {
class Child;
}

namespace guitest {

// Longest a single test may run before the watchdog ends the binary.
constexpr unsigned kWatchdogSeconds = 90;

// Arms the watchdog afresh; fixtures call it for each test. When it fires
// it ends the binary with the private X server and every child started
// through the harness.
void ArmWatchdog();

class GuiEnvironment : public ::testing::Environment {
 public:
  // `makeApp` creates the application object the toolkit runs with.
  explicit GuiEnvironment(std::function<wxApp*()> makeApp);
  ~GuiEnvironment() override;
  void SetUp() override;
  void TearDown() override;

 private:
  std::function<wxApp*()> m_makeApp;
  std::unique_ptr<harness::Child> m_xserver;
};

}  // namespace guitest
