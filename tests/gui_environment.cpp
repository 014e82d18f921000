/*
 * Brings up what GUI tests share in the order it depends on: watchdog, X server, then toolkit, and
 * takes it down in reverse. Toolkit asserts are turned into gtest failures at the place that
 * raised them.
 */
#include "gui_environment.h"

#include "process_harness.h"
#include "toolkit.h"

#include <wx/app.h>

#include <cstdlib>
#include <string>

namespace guitest {
namespace {

const char kScreen[] = "1024x768x24";
const char kWatchdogMessage[] = "watchdog: a GUI test ran too long (a dialog left open?)\n";

void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond, const wxString& msg) {
  ADD_FAILURE_AT(file.utf8_str().data(), line) << "wx assert in " << func << ": " << cond << " " << msg;
}

}  // namespace

void ArmWatchdog() {
  harness::ArmWatchdog(kWatchdogSeconds, kWatchdogMessage);
}

GuiEnvironment::GuiEnvironment(std::function<wxApp*()> makeApp) : m_makeApp(std::move(makeApp)) {}

// Defined here because the header only declares harness::Child, and unique_ptr needs the whole
// type to delete it.
GuiEnvironment::~GuiEnvironment() = default;

void GuiEnvironment::SetUp() {
  ArmWatchdog();
  if (!getenv("DISPLAY")) {
    std::string display;
    m_xserver = harness::StartPrivateXServer(kScreen, &display);
    ASSERT_TRUE(m_xserver) << "could not start Xvfb";
    // Must be set before the toolkit starts, since that is when it connects to the display.
    setenv("DISPLAY", display.c_str(), 1);
  }
  // Static, so that they outlive this call for a toolkit that keeps pointers to them.
  static int argc = 1;
  static char name[] = "gui-test";
  static char* argv[] = {name, nullptr};
  ASSERT_TRUE(harness::StartToolkit(m_makeApp(), argc, argv, OnAssert)) << "the toolkit did not start";
}

void GuiEnvironment::TearDown() {
  harness::StopToolkit();
  harness::StopPrivateXServer(m_xserver);
}

}  // namespace guitest
