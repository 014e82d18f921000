// The dialog as a window: its layout, the application that shows it, and a
// click through real X input.
#include "dialog_fixture.h"
#include "gui_environment.h"
#include "kpApp.h"
#include "kpPacedGauge.h"

#include "encryption.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <atomic>
#include <chrono>
#include <new>

namespace {

::testing::Environment* const kGui =
    ::testing::AddGlobalTestEnvironment(new guitest::GuiEnvironment([] { return new kpApp; }));

// While set, allocating an image buffer fails, as it would when memory has
// run out. Replacing the nothrow array new is the seam: the dialog asks
// for its buffer with it.
std::atomic<bool> g_noImageMemory{false};

}  // namespace

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  if (g_noImageMemory && size == kImageMaxSize) return nullptr;
  try {
    return ::operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

const int kBorder = 5;
const int kGaugeWidth = 200;
const int kWiden = 120;
const int kTaller = 40;

using WindowTest = DialogTest;

TEST_F(WindowTest, ShowsCaptionIconButtonsInOrderAndGaugeBelow) {
  EXPECT_EQ(Dialog().GetTitle(), "Mirel Firmware Update");
  EXPECT_TRUE(Dialog().GetIcon().IsOk());
  EXPECT_EQ(Dialog().GetIcon().GetWidth(), 32);

  const int ids[] = {ID_UPDATE, ID_INFO, wxID_OK};
  const char* labels[] = {"Update", "Info", "Exit"};
  int right = 0;
  int bottom = 0;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(labels[i]);
    ASSERT_NE(Button(ids[i]), nullptr);
    EXPECT_EQ(Label(ids[i]), labels[i]);
    const wxRect r = Button(ids[i])->GetRect();
    EXPECT_EQ(r.y, kBorder);
    if (i > 0) {
      EXPECT_EQ(r.x, right + kBorder);  // 5 px between neighbours
    }
    right = r.GetRight() + 1;
    bottom = std::max(bottom, r.GetBottom() + 1);
  }
  const wxRect gauge = Gauge()->GetRect();
  EXPECT_EQ(gauge.y, bottom + kBorder);
  EXPECT_EQ(gauge.x, kBorder);
  EXPECT_EQ(gauge.GetRight() + 1, Dialog().GetClientSize().x - kBorder);
  EXPECT_EQ(gauge.GetBottom() + 1, Dialog().GetClientSize().y - kBorder);
  EXPECT_GE(gauge.width, kGaugeWidth);
  EXPECT_EQ(Gauge()->GetRange(), 100);
  EXPECT_EQ(Gauge()->GetValue(), 0);
  EXPECT_FALSE(Gauge()->IsVertical());
}

// The gauge takes values faster than its bar repaints: every value reads
// back at once, the bar follows at its own pace and always catches up with
// the last one, and the ends and a new range show at once.
TEST_F(WindowTest, GaugeKeepsEveryValueAndItsBarCatchesUp) {
  wxGauge* gauge = Gauge();
  gauge->SetRange(1000);
  EXPECT_EQ(BarValue(), 0);
  const auto start = std::chrono::steady_clock::now();
  for (int value = 1; value < 1000; ++value) {
    gauge->SetValue(value);
    ASSERT_EQ(gauge->GetValue(), value);
  }
  // A burst well inside one interval repaints nothing; a starved machine
  // may have let an interval pass meanwhile.
  if (std::chrono::steady_clock::now() - start < kpPacedGauge::kRepaintInterval) {
    EXPECT_EQ(BarValue(), 0);
  }
  EXPECT_TRUE(WaitForBar(999));

  gauge->SetValue(998);
  gauge->SetValue(1000);
  EXPECT_EQ(BarValue(), 1000);
  gauge->SetValue(0);
  EXPECT_EQ(BarValue(), 0);
  gauge->SetValue(700);
  gauge->SetRange(500);  // the value is held at the new range
  EXPECT_EQ(gauge->GetValue(), 500);
  EXPECT_EQ(BarValue(), 500);
}

TEST_F(WindowTest, StartsAtItsMinimumSizeAndWideningWidensOnlyTheGauge) {
  const wxSize start = Dialog().GetSize();
  EXPECT_EQ(start, Dialog().GetMinSize());
  const wxRect gauge = Gauge()->GetRect();
  const wxRect update = Button(ID_UPDATE)->GetRect();
  const wxRect exit = Button(wxID_OK)->GetRect();
  // The button row is centred.
  EXPECT_EQ(update.x, Dialog().GetClientSize().x - (exit.GetRight() + 1));

  Dialog().SetSize(start.x + kWiden, start.y + kTaller);
  Dialog().Layout();
  EXPECT_EQ(Gauge()->GetSize(), wxSize(gauge.width + kWiden, gauge.height));
  EXPECT_EQ(Gauge()->GetPosition(), gauge.GetPosition());
  EXPECT_EQ(Button(ID_UPDATE)->GetSize(), update.GetSize());
  EXPECT_EQ(Button(ID_UPDATE)->GetPosition(), update.GetPosition() + wxPoint(kWiden / 2, 0));
  EXPECT_EQ(Button(wxID_OK)->GetPosition(), exit.GetPosition() + wxPoint(kWiden / 2, 0));

  Dialog().SetSize(start.x - kWiden, start.y - kTaller);
  EXPECT_EQ(Dialog().GetSize(), start);
}

TEST_F(WindowTest, IsCentredOnTheScreen) {
  int width = 0;
  int height = 0;
  wxDisplaySize(&width, &height);
  const wxRect r = Dialog().GetScreenRect();
  EXPECT_NEAR(r.x, (width - r.width) / 2, 1);
  EXPECT_NEAR(r.y, (height - r.height) / 2, 1);
}

// Real X input: the pointer moves onto "Info" and clicks it.
TEST_F(WindowTest, RealClickOnInfoShowsTheVersion) {
  Attach();
  bool shown = false;
  wxTEST_DIALOG(
      {
        wxUIActionSimulator input;
        input.MouseMove(Button(ID_INFO)->GetScreenRect().GetPosition() + wxPoint(10, 10));
        input.MouseClick();
        for (int i = 0; i < 500 && !shown; ++i) {
          wxYield();
          wxMilliSleep(10);
        }
      },
      ExpectBox::Message("Version on device: 1.4.2 (build 77)\nSerial: 4711", [&] { shown = true; }));
  EXPECT_TRUE(shown);
}

// The application object, outside a fixture dialog.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { guitest::ArmWatchdog(); }
  // The toolkit deletes what OnInit leaves; here that is done by hand.
  void TearDown() override {
    while (!wxTopLevelWindows.empty()) delete wxTopLevelWindows.GetFirst()->GetData();
    g_noImageMemory = false;
  }
  kpApp& App() { return *static_cast<kpApp*>(wxTheApp); }
};

// ShowModal is answered as "Exit" would end it.
class ExpectUpdateDialog : public wxExpectModalBase<kpUpdateDlg, ExpectUpdateDialog> {
 protected:
  int OnInvoked(kpUpdateDlg* dialog) const override {
    EXPECT_EQ(dialog->GetTitle(), "Mirel Firmware Update");
    EXPECT_EQ(dialog->GetParent(), nullptr);
    EXPECT_EQ(dialog->GetWindowStyleFlag() &
                  (wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER | wxMINIMIZE_BOX | wxMAXIMIZE_BOX),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER);
    return wxID_OK;
  }
};

TEST_F(AppTest, OnInitRunsTheDialogModallyAndReportsFailureSoTheProgramEnds) {
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectUpdateDialog());
  EXPECT_FALSE(result);
  EXPECT_EQ(wxTopLevelWindows.size(), 1u);  // left for the toolkit to delete
}

TEST_F(AppTest, WithoutImageMemoryOnInitSaysSoAndShowsNoDialog) {
  g_noImageMemory = true;
  bool result = true;
  wxTEST_DIALOG(result = App().OnInit(), ExpectBox::Error("Not enough memory for a Firmware File"));
  EXPECT_FALSE(result);
}

}  // namespace
