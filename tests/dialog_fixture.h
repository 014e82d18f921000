// A shown update dialog over one emulated Mirel device, with helpers to
// click its buttons, run idle rounds and write image files.
#pragma once

#include "device_fixture.h"
#include "gui_expect.h"
#include "kpUpdateDlg.h"
#include "test_images.h"

#include <linux/capability.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class kpPacedGauge;
class wxButton;
class wxGauge;

// While it lives, this thread runs without the capabilities that let root
// open any file, so a file or node that only its owner could open, and
// nobody may, is refused as it is for a user without the right. A user
// without those capabilities is refused by the permissions alone.
// Capabilities are per thread, and the dialog opens files and the device
// on this one.
class WithoutFileAccessOverride {
 public:
  WithoutFileAccessOverride();
  ~WithoutFileAccessOverride();
  WithoutFileAccessOverride(const WithoutFileAccessOverride&) = delete;
  WithoutFileAccessOverride& operator=(const WithoutFileAccessOverride&) = delete;
  bool Ok() const { return m_ok; }

 private:
  __user_cap_header_struct m_header{};
  __user_cap_data_struct m_saved[2]{};
  bool m_ok = false;
};

class DialogTest : public EmulatedDevice {
 protected:
  void SetUp() override;
  void TearDown() override;

  kpUpdateDlg& Dialog() { return *m_dialog; }
  wxButton* Button(int id) const;
  wxGauge* Gauge() const;
  // The value the gauge's bar shows, which may trail its value by up to
  // one repaint interval.
  int BarValue() const;
  // Runs the event loop until the bar shows `value`; false if it does not
  // within a few seconds.
  bool WaitForBar(int value);
  wxString Label(int id) const;

  // Sends the button's click event, as a click on it would.
  void Click(int id);
  // Runs `rounds` idle rounds of the application.
  void Idle(int rounds = 1);
  // Clicks Update and answers the file dialog with `path`; no message
  // box may come.
  void StartRun(const std::string& path);

  // Writes `bytes` into a file in this test's own folder; returns its path.
  std::string WriteFile(const std::string& name, const std::vector<uint8_t>& bytes);
  std::string Folder() const { return m_folder; }

  // True while this process holds the emulated device's node open.
  static bool DeviceNodeOpen();
  // The frames of `code` that the device received.
  std::vector<mirel::LogEntry> Frames(uint16_t code) const;
  using EmulatedDevice::Frames;

 private:
  std::unique_ptr<kpUpdateDlg> m_dialog;
  // Fails the test for a dialog shown outside wxTEST_DIALOG, instead of
  // blocking on it.
  std::unique_ptr<GTestModalHook> m_noOtherDialogs;
  std::string m_folder;
};
