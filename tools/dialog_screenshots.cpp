// Saves pictures of the update dialog on the X display it is started on:
// at rest, a third of the way through programming an image (the button
// reading "Cancel"), and the Info box. The emulated device lives in this
// process, so it runs under umockdev's preload (it re-runs itself through
// umockdev-wrapper when started without). Run it through scripts/screenshots.
//
// usage: dialog_screenshots IMAGE OUTPUT_FOLDER
#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"
#include "dialog_program.h"
#include "process_harness.h"
#include "toolkit.h"
#include "x11_windows.h"

#include <wx/gauge.h>
#include <wx/timer.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using x11win::ScreenRect;

const char kDialogTitle[] = "Mirel Firmware Update";
const char kDeviceVersion[] = "1.4.2 (build 77)";
const uint16_t kDeviceSerial = 4711;
const char kInfoText[] = "Version on device: ";
// The running picture is taken after this part of the image's blocks.
const int kShotFractionDenominator = 3;
// Time for the screen to catch up with the dialog before a picture.
const int kSettleMs = 400;
const int kShowWaitMs = 5000;
// Screen around the window kept in a cropped picture.
const int kCropMargin = 8;
const unsigned kWatchdogSeconds = 120;

const auto kHelperLimit = std::chrono::seconds(30);

int g_failures = 0;

// Runs a helper program, which must not run under umockdev's preload.
bool Run(const std::vector<std::string>& argv) {
  harness::Start how;
  how.withoutPreload = true;
  return harness::RunProgram(argv, kHelperLimit, how).status == 0;
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "dialog_screenshots: %s\n", what.c_str());
  ++g_failures;
}

// NAME-screen.png is the whole screen, NAME.png the window with a margin.
void Capture(const std::string& folder, const std::string& name, ScreenRect rect) {
  const std::string screen = folder + "/" + name + "-screen.png";
  const std::string crop = folder + "/" + name + ".png";
  const std::string geometry = std::to_string(rect.width + 2 * kCropMargin) + "x" +
                               std::to_string(rect.height + 2 * kCropMargin) + "+" +
                               std::to_string(rect.x - kCropMargin) + "+" + std::to_string(rect.y - kCropMargin);
  if (!Run({"import", "-window", "root", screen}) || !Run({"convert", screen, "-crop", geometry, "+repage", crop}))
    Fail("could not capture " + name);
  else
    std::printf("%s (%dx%d at %d,%d)\n", crop.c_str(), rect.width, rect.height, rect.x, rect.y);
}

ScreenRect DialogRect(wxWindow* dialog) {
  const wxRect r = dialog->GetScreenRect();
  return ScreenRect{r.x, r.y, r.width, r.height};
}

// The box's own top-level window: the shown one that is not the dialog.
Window FindBox(Display* display) {
  for (Window w : x11win::ShownToplevels(display))
    if (x11win::WindowTitle(display, w) != kDialogTitle) return w;
  return 0;
}

class OneShot : public wxTimer {
 public:
  explicit OneShot(std::function<void()> action) : m_action(std::move(action)) {}
  void Notify() override { m_action(); }

 private:
  std::function<void()> m_action;
};

}  // namespace

int main(int argc, char** argv) {
  harness::BeginProgram(argc, argv, 2, "dialog_screenshots IMAGE OUTPUT_FOLDER", kWatchdogSeconds);
  const std::string image = argv[1], folder = argv[2];
  mirel::DeviceConfig config;
  config.serial = kDeviceSerial;
  config.SetVersion(kDeviceVersion);
  mirel::MirelDevice model(config);
  mirel::UsbTestbed bed(model);
  harness::StartProgramToolkit(argc, argv);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "dialog_screenshots: no X display\n");
    return 1;
  }
  x11win::ParkPointer(display);

  {
    std::unique_ptr<kpUpdateDlg> dialog = harness::MakeDialog();
    // While the box is up: picture it, then close it as its close box would.
    OneShot boxShot([&] {
      const Window box = FindBox(display);
      if (!box) return Fail("the Info box is not on screen");
      Capture(folder, "info-box", x11win::WindowRect(display, box));
      x11win::SendClose(display, box);
    });
    harness::AnswerHook hook(image, [&](wxMessageDialog* box) {
      std::printf("box \"%s\": %s\n", box->GetCaption().utf8_str().data(), box->GetMessage().utf8_str().data());
      if (!box->GetMessage().StartsWith(kInfoText)) {
        Fail("unexpected box");
        return int(wxID_OK);
      }
      boxShot.StartOnce(kSettleMs);
      return int(wxID_NONE);
    });

    dialog->Show();
    for (int waited = 0; waited < kShowWaitMs && !dialog->IsShownOnScreen(); waited += kSettleMs)
      harness::Pump(kSettleMs);
    // The loop's idle events stop reaching the dialog: it programs a block
    // only for an idle event sent here, so the run stops where we say.
    wxIdleEvent::SetMode(wxIDLE_PROCESS_SPECIFIED);
    harness::Pump(kSettleMs);
    Capture(folder, "dialog-rest", DialogRect(dialog.get()));

    harness::Click(dialog.get(), ID_UPDATE);
    if (hook.PathRefused()) Fail("the file dialog was not answered");
    // The gauge's range is the image's length.
    wxGauge* gauge = wxDynamicCast(dialog->FindWindow(ID_GAUGE), wxGauge);
    const int blocks = gauge->GetRange() / kpUsbUpdateDevice::BLOCK_SIZE;
    for (int i = 0; i < blocks / kShotFractionDenominator; ++i) {
      wxIdleEvent idle;
      dialog->HandleWindowEvent(idle);
    }
    harness::Pump(kSettleMs);
    const wxString label = dialog->FindWindow(ID_UPDATE)->GetLabel();
    std::printf("gauge %d of %d, button \"%s\"\n", gauge->GetValue(), gauge->GetRange(), label.utf8_str().data());
    if (label != "Cancel" || gauge->GetValue() == 0) Fail("the run did not start");
    Capture(folder, "dialog-running", DialogRect(dialog.get()));

    harness::Click(dialog.get(), ID_UPDATE);  // Cancel
    harness::Pump(kSettleMs);
    harness::Click(dialog.get(), ID_INFO);
    wxIdleEvent::SetMode(wxIDLE_PROCESS_ALL);
  }
  XCloseDisplay(display);
  harness::StopToolkit();
  return g_failures == 0 ? 0 : 1;
}
