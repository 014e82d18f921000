// What the dialog's idle-event path costs: one image programmed through the
// dialog in its modal loop (one block per idle event, as the program does
// it) against the same Program calls on the same addresses in a tight loop,
// alternating, against one emulated device in this process. The dialog's
// time runs from the end of the Update click (the image read, checked and
// erased) to its "Programing Done" box; the tight loop's covers its Program
// calls. The device answers each frame LATENCY_MS after it arrived (0: at
// the emulator's full speed; a real device spends milliseconds writing a
// block). Runs under umockdev's preload (re-runs itself through
// umockdev-wrapper) on an X display. Run it through bench/run-dialog.
//
// usage: bench_dialog_idle IMAGE LATENCY_MS
#include "MirelDevice.h"
#include "UsbTestbed.h"
#include "bench_dialog_util.h"
#include "dialog_program.h"
#include "toolkit.h"
#include "encryption.h"
#include "kpUpdateRules.h"

#include <wx/app.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kRounds = 16;  // of each way, after one warm-up run each
constexpr unsigned kWatchdogSeconds = 300;
constexpr long kMaxLatencyMs = 100;
constexpr uint32_t kBlock = kpUsbUpdateDevice::BLOCK_SIZE;
const char kDoneText[] = "Programing Done";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The image as the dialog programs it: descrambled, with its base address.
struct Image {
  std::vector<unsigned char> bytes;
  ImageInfo info;
  uint32_t Blocks() const { return uint32_t((bytes.size() + kBlock - 1) / kBlock); }
};

bool ReadImage(const std::string& path, Image* image) {
  std::ifstream file(path, std::ios::binary);
  image->bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !image->bytes.empty() && image->bytes.size() <= kImageMaxSize &&
         PrepareImage(image->bytes.data(), uint32_t(image->bytes.size()), &image->info);
}

size_t ProgramFrames(const mirel::MirelDevice& model) {
  const std::vector<mirel::LogEntry> log = model.Log();
  return size_t(std::count_if(log.begin(), log.end(), [](const mirel::LogEntry& e) {
    return e.kind == mirel::LogEntry::Kind::Frame && e.code == mirel::kCmdProgram;
  }));
}

// Runs the plan from inside the dialog's modal loop, one step after the
// other, and ends the loop after the last.
class Runner {
 public:
  enum class Way { Dialog, Tight };

  Runner(kpUpdateDlg& dialog, mirel::MirelDevice& model, const Image& image, const std::string& path)
      : m_dialog(dialog),
        m_model(model),
        m_image(image),
        m_hook(path, [this](wxMessageDialog* box) { return OnBox(box); }) {
    m_plan = {Way::Dialog, Way::Tight};  // warm-up
    for (int round = 0; round < kRounds; ++round) {
      // Alternate which goes first, so drift hits both alike.
      m_plan.push_back(round % 2 ? Way::Tight : Way::Dialog);
      m_plan.push_back(round % 2 ? Way::Dialog : Way::Tight);
    }
  }

  void Next() {
    if (m_failed || m_step == m_plan.size()) {
      m_dialog.EndModal(wxID_OK);
      return;
    }
    m_model.ClearLog();
    if (m_plan[m_step] == Way::Tight) {
      Record(Way::Tight, TightRun());
    } else {
      harness::Click(&m_dialog, ID_UPDATE);
      m_start = Clock::now();  // the idle events take it from here
      if (m_hook.PathRefused()) Fail();
    }
  }

  bool Failed() const { return m_failed; }
  const std::vector<double>& Times(Way way) const { return way == Way::Dialog ? m_dialogTimes : m_tightTimes; }

 private:
  // The hook's answer to every message box.
  int OnBox(wxMessageDialog* box) {
    if (box->GetMessage() == kDoneText && m_plan[m_step] == Way::Dialog) {
      Record(Way::Dialog, Seconds(m_start));
    } else {
      std::fprintf(stderr, "bench_dialog_idle: box \"%s\"\n", box->GetMessage().utf8_str().data());
      Fail();
    }
    return wxID_OK;
  }

  double TightRun() {
    kpUsbUpdateDevice device;
    const uint32_t base = m_image.info.baseAddress, length = uint32_t(m_image.bytes.size());
    if (!device.Open(kMirelVendorId, kMirelProductId, 0) || device.Erase(base, length) < 0) return Fail();
    const Clock::time_point start = Clock::now();
    for (uint32_t offset = 0; offset < length; offset += kBlock) {
      if (device.Program(base + offset, m_image.bytes.data() + offset, std::min(kBlock, length - offset)) < 0)
        return Fail();
    }
    const double seconds = Seconds(start);
    device.Close();
    return seconds;
  }

  void Record(Way way, double seconds) {
    if (m_failed) return;
    if (ProgramFrames(m_model) != m_image.Blocks()) {
      std::fprintf(stderr, "bench_dialog_idle: %zu blocks programmed, not %u\n", ProgramFrames(m_model),
                   m_image.Blocks());
      Fail();
      return;
    }
    // The warm-up runs are the first of each way.
    if (m_step >= 2) (way == Way::Dialog ? m_dialogTimes : m_tightTimes).push_back(seconds);
    ++m_step;
    wxTheApp->CallAfter([this] { Next(); });
  }

  double Fail() {
    if (!m_failed) wxTheApp->CallAfter([this] { Next(); });
    m_failed = true;
    return 0;
  }

  kpUpdateDlg& m_dialog;
  mirel::MirelDevice& m_model;
  const Image& m_image;
  harness::AnswerHook m_hook;
  std::vector<Way> m_plan;
  size_t m_step = 0;
  bool m_failed = false;
  Clock::time_point m_start;
  std::vector<double> m_dialogTimes, m_tightTimes;
};

void Report(const char* name, const std::vector<double>& times, uint32_t blocks) {
  const double median = dialogbench::Median(times);
  std::printf("%-22s %u blocks in %.3f s, %.0f blocks/s (median of %zu: %.3f-%.3f s)\n", name, blocks, median,
              blocks / median, times.size(), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()));
}

}  // namespace

int main(int argc, char** argv) {
  harness::BeginProgram(argc, argv, 2, "bench_dialog_idle IMAGE LATENCY_MS", kWatchdogSeconds);
  Image image;
  if (!ReadImage(argv[1], &image)) {
    std::fprintf(stderr, "bench_dialog_idle: %s is not a usable image\n", argv[1]);
    return 1;
  }
  char* end = nullptr;
  const long latency = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || latency < 0 || latency > kMaxLatencyMs) {
    std::fprintf(stderr, "bench_dialog_idle: latency %s is not 0 to %ld ms\n", argv[2], kMaxLatencyMs);
    return 1;
  }
  mirel::DeviceConfig config;
  config.replyLatency = std::chrono::milliseconds(latency);
  mirel::MirelDevice model(config);
  mirel::UsbTestbed bed(model);
  harness::StartProgramToolkit(argc, argv);
  bool failed = false;
  {
    std::unique_ptr<kpUpdateDlg> dialog = harness::MakeDialog();
    Runner runner(*dialog, model, image, argv[1]);
    wxTheApp->CallAfter([&] { runner.Next(); });
    dialog->ShowModal();
    failed = runner.Failed();
    if (!failed) {
      const uint32_t blocks = image.Blocks();
      const std::vector<double>& viaDialog = runner.Times(Runner::Way::Dialog);
      const std::vector<double>& tight = runner.Times(Runner::Way::Tight);
      Report("dialog idle loop:", viaDialog, blocks);
      Report("tight Program loop:", tight, blocks);
      // Each round's two runs came back to back, so a machine busy with
      // other work slows both alike: the ratio is the median of the rounds'.
      std::vector<double> ratios;
      for (size_t round = 0; round < viaDialog.size() && round < tight.size(); ++round)
        ratios.push_back(viaDialog[round] / tight[round]);
      std::printf("ratio of each round from %.2f to %.2f\n", *std::min_element(ratios.begin(), ratios.end()),
                  *std::max_element(ratios.begin(), ratios.end()));
      std::printf("idle-loop ratio: %.2f\n", dialogbench::Median(ratios));
    }
  }
  harness::StopToolkit();
  return failed ? 1 : 0;
}
