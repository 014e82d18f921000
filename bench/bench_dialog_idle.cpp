// What the dialog's idle-event path costs: one image programmed through the
// dialog in its modal loop (one block per idle event, as the program does
// it) against the same Program calls on the same addresses in a tight loop,
// alternating, against one emulated device in this process. The dialog's
// time runs from the end of the Update click (the image read, checked and
// erased) to its "Programing Done" box; the tight loop's covers its Program
// calls. Beside the wall-clock time, each run's CPU time (user plus system,
// of the whole process: the device's side is the same in both ways). The
// runs are paired rounds (bench_rounds.h), as many as it takes for two runs
// of the benchmark to agree within 0.02. The device answers each frame LATENCY_MS after it arrived (0: at
// the emulator's full speed; a real device spends milliseconds writing a
// block). Runs under umockdev's preload (re-runs itself through
// umockdev-wrapper) on an X display. Run it through bench/run-dialog.
//
// usage: bench_dialog_idle IMAGE LATENCY_MS
#include "device/MirelDevice.h"
#include "umockdev/UsbTestbed.h"
#include "bench_rounds.h"
#include "dialog_program.h"
#include "toolkit.h"
#include "encryption.h"
#include "kpUpdateRules.h"

#include <wx/app.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr unsigned kWatchdogSeconds = 900;
constexpr long kMaxLatencyMs = 100;
constexpr uint32_t kBlock = kpUsbUpdateDevice::BLOCK_SIZE;
const char kDoneText[] = "Programing Done";

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system time of this process so far.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// What one run took.
struct Took {
  double wall = 0, cpu = 0;
};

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
        m_hook(path, [this](wxMessageDialog* box) { return OnBox(box); }) {}

  void Next() {
    if (m_failed || Done()) {
      m_dialog.EndModal(wxID_OK);
      return;
    }
    m_model.ClearLog();
    if (WayOf(m_step) == Way::Tight) {
      Record(Way::Tight, TightRun());
    } else {
      harness::Click(&m_dialog, ID_UPDATE);
      m_start = Clock::now();  // the idle events take it from here
      m_startCpu = CpuSeconds();
      if (m_hook.PathRefused()) Fail();
    }
  }

  bool Failed() const { return m_failed; }
  const std::vector<Took>& Times(Way way) const { return way == Way::Dialog ? m_dialogTimes : m_tightTimes; }
  // Each round's ratio of the dialog's run over the tight loop's.
  std::vector<double> Ratios(double Took::*field) const {
    std::vector<double> ratios;
    for (size_t round = 0; round < m_dialogTimes.size() && round < m_tightTimes.size(); ++round)
      ratios.push_back(m_dialogTimes[round].*field / m_tightTimes[round].*field);
    return ratios;
  }

 private:
  // The hook's answer to every message box.
  // One warm-up run of each way, then the rounds, each with the way that
  // went second in the round before going first.
  static Way WayOf(size_t step) {
    if (step < 2) return step == 0 ? Way::Dialog : Way::Tight;
    const bool dialogFirst = benchrounds::OursFirst((step - 2) / 2);
    return (step % 2 == 0) == dialogFirst ? Way::Dialog : Way::Tight;
  }

  bool Done() const { return m_step >= 2 && m_step % 2 == 0 && benchrounds::Enough(Ratios(&Took::wall), m_plan); }

  int OnBox(wxMessageDialog* box) {
    if (box->GetMessage() == kDoneText && WayOf(m_step) == Way::Dialog) {
      Record(Way::Dialog, {Seconds(m_start), CpuSeconds() - m_startCpu});
    } else {
      std::fprintf(stderr, "bench_dialog_idle: box \"%s\"\n", box->GetMessage().utf8_str().data());
      Fail();
    }
    return wxID_OK;
  }

  Took TightRun() {
    kpUsbUpdateDevice device;
    const uint32_t base = m_image.info.baseAddress, length = uint32_t(m_image.bytes.size());
    if (!device.Open(kMirelVendorId, kMirelProductId, 0) || device.Erase(base, length) < 0) return Fail();
    const Clock::time_point start = Clock::now();
    const double startCpu = CpuSeconds();
    for (uint32_t offset = 0; offset < length; offset += kBlock) {
      if (device.Program(base + offset, m_image.bytes.data() + offset, std::min(kBlock, length - offset)) < 0)
        return Fail();
    }
    const Took took = {Seconds(start), CpuSeconds() - startCpu};
    device.Close();
    return took;
  }

  void Record(Way way, Took took) {
    if (m_failed) return;
    if (ProgramFrames(m_model) != m_image.Blocks()) {
      std::fprintf(stderr, "bench_dialog_idle: %zu blocks programmed, not %u\n", ProgramFrames(m_model),
                   m_image.Blocks());
      Fail();
      return;
    }
    // The warm-up runs are the first of each way.
    if (m_step >= 2) (way == Way::Dialog ? m_dialogTimes : m_tightTimes).push_back(took);
    ++m_step;
    wxTheApp->CallAfter([this] { Next(); });
  }

  Took Fail() {
    if (!m_failed) wxTheApp->CallAfter([this] { Next(); });
    m_failed = true;
    return {};
  }

  kpUpdateDlg& m_dialog;
  mirel::MirelDevice& m_model;
  const Image& m_image;
  harness::AnswerHook m_hook;
  benchrounds::Plan m_plan;
  size_t m_step = 0;
  bool m_failed = false;
  Clock::time_point m_start;
  double m_startCpu = 0;
  std::vector<Took> m_dialogTimes, m_tightTimes;
};

void Report(const char* name, const std::vector<Took>& took, uint32_t blocks) {
  std::vector<double> times, cpu;
  for (const Took& t : took) {
    times.push_back(t.wall);
    cpu.push_back(t.cpu);
  }
  const double median = benchrounds::Median(times);
  std::printf("%-22s %u blocks in %.3f s, %.0f blocks/s (median of %zu: %.3f-%.3f s), CPU %.3f s\n", name, blocks,
              median, blocks / median, times.size(), *std::min_element(times.begin(), times.end()),
              *std::max_element(times.begin(), times.end()), benchrounds::Median(cpu));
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
      const std::vector<Took>& viaDialog = runner.Times(Runner::Way::Dialog);
      const std::vector<Took>& tight = runner.Times(Runner::Way::Tight);
      Report("dialog idle loop:", viaDialog, blocks);
      Report("tight Program loop:", tight, blocks);
      // Each round's two runs came back to back, so a machine busy with
      // other work slows both alike: the ratio is the median of the rounds'.
      const std::vector<double> ratios = runner.Ratios(&Took::wall);
      std::printf(
          "%zu rounds, their ratios %.2f-%.2f, the median known to +-%.3f (95 %%); CPU time ratio %.2f +-%.3f\n",
          ratios.size(), *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end()), benchrounds::MedianHalfWidth(ratios),
          benchrounds::Median(runner.Ratios(&Took::cpu)), benchrounds::MedianHalfWidth(runner.Ratios(&Took::cpu)));
      const auto cpu = [](const std::vector<Took>& took) {
        std::vector<double> values;
        for (const Took& t : took) values.push_back(t.cpu);
        return benchrounds::Median(values);
      };
      std::printf("idle-loop ratio: %.2f (CPU %.3f s dialog, %.3f s tight loop)\n", benchrounds::Median(ratios),
                  cpu(viaDialog), cpu(tight));
    }
  }
  harness::StopToolkit();
  return failed ? 1 : 0;
}
