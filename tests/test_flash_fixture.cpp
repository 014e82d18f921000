/*
 * Runs mirel-flash as a child of mirel-emulator and turns what both leave behind into values a
 * test can compare. SetUp makes a folder per test and names the log, dump and trace in it; Command
 * hands those names to the emulator, so Log, Dump and TraceLines have something to read once a
 * command line built there has run. The free functions check JSON events, stderr lines and numbers
 * in text, and compare a device's frames with those the image calls for. Screen replays terminal
 * bytes, which RawTerminal collects in a thread until the terminal's other side has no user left.
 */
#include "test_flash_fixture.h"

#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <cstring>

namespace flashtest {
namespace {

// Least significant byte first, as the expected frame payloads carry addresses: 0x00010200 becomes
// 00 02 01 00.
std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// `text` holds `word` with no digit or letter of a number right before or after it.
bool HoldsNumber(const std::string& text, const std::string& word) {
  // A rejected hit does not end the search, which goes on one character later: for "12" in "0x12,
  // 12" the first hit follows an 'x' and is passed over, the second counts. The text must be in
  // lower case already, as a capital 'X' is not looked for.
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && (std::isxdigit(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == 'x');
    const size_t end = at + word.size();
    const bool after = end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]));
    if (!before && !after) return true;
  }
  return false;
}

}  // namespace

void FlashTest::SetUp() {
  // The process id keeps test programs running at the same time apart, the counter the tests
  // within one process; mkdir fails on a folder that already exists.
  static int made = 0;
  m_folder = testing::TempDir() + "mirel-flash-" + std::to_string(getpid()) + "-" + std::to_string(++made);
  ASSERT_EQ(mkdir(m_folder.c_str(), 0755), 0) << m_folder;
  chmod(m_folder.c_str(), 0755);  // whatever the umask: setpriv's user reads the images
  m_log = Path("device.log");
  m_dump = Path("device.dump");
  m_trace = Path("device.trace");
}

namespace {

constexpr char kWatchVariable[] = "MIREL_USB_WATCH";

}  // namespace

void FlashWatchTest::SetUp() {
  FlashTest::SetUp();
  if (GetParam().variable != nullptr) setenv(kWatchVariable, GetParam().variable, 1);
}

void FlashWatchTest::TearDown() {
  // The environment belongs to the whole test process, so a value left here would reach the
  // programs that later tests start.
  unsetenv(kWatchVariable);
  FlashTest::TearDown();
}

std::string WatchWayName(const testing::TestParamInfo<WatchWay>& info) {
  return info.param.name;
}

void FlashTest::TearDown() {
  // With an error code remove_all reports failure instead of throwing, so a folder that cannot be
  // removed does not fail the test.
  std::error_code ignored;
  std::filesystem::remove_all(m_folder, ignored);
}

std::string FlashTest::File(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = Path(name);
  EXPECT_TRUE(WriteBytes(path, bytes)) << path;
  chmod(path.c_str(), 0644);
  return path;
}

Args FlashTest::Command(const Args& emulator, const Args& args, const Args& wrapper) const {
  // What stands before "--" is for the emulator, what follows is the program it runs. The wrapper
  // goes in between, so that it starts mirel-flash and not the emulator.
  Args line = {MIREL_EMULATOR, "--log", m_log, "--dump", m_dump, "--trace", m_trace};
  line.insert(line.end(), emulator.begin(), emulator.end());
  line.push_back("--");
  line.insert(line.end(), wrapper.begin(), wrapper.end());
  line.push_back(MIREL_FLASH);
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

harness::Outcome FlashTest::Flash(const Args& emulator, const Args& args, const Args& wrapper) {
  return harness::RunProgram(Command(emulator, args, wrapper));
}

std::vector<mirel::reports::LogLine> FlashTest::Log(int k) const {
  // A negative k reads the plain path of a single device; k = 1 reads "device.log.1".
  return mirel::reports::ReadLog(k < 0 ? m_log : m_log + "." + std::to_string(k));
}

mirel::reports::Ranges FlashTest::Dump(int k) const {
  return mirel::reports::ReadDump(k < 0 ? m_dump : m_dump + "." + std::to_string(k));
}

void FlashTest::ExpectUpdated(const std::vector<uint8_t>& image, int k, uint32_t base) const {
  SCOPED_TRACE(k < 0 ? "the device" : "device " + std::to_string(k));
  // Rounded up to whole blocks: 20000 bytes give (20000 + 255) / 256 = 79.
  ExpectRunUpTo(Frames(k), image, (image.size() + kBlock - 1) / kBlock, base);
  EXPECT_EQ(Dump(k), Programmed(image, base));
}

// Looks for erase and program frames only, so a device that was merely asked for its information
// still passes.
void FlashTest::ExpectUntouched(int k) const {
  SCOPED_TRACE(k < 0 ? "the device" : "device " + std::to_string(k));
  const std::vector<mirel::reports::LogLine> frames = Frames(k);
  EXPECT_EQ(Count(frames, kErase), 0u);
  EXPECT_EQ(Count(frames, kProgram), 0u);
  EXPECT_TRUE(Dump(k).empty());
}

std::vector<std::string> FlashTest::TraceLines() const {
  return harness::Lines(harness::Slurp(m_trace));
}

bool FlashTest::WaitUntil(harness::Child& child, const std::function<bool()>& ready) const {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < end) {
    // Asked before the child is looked at, so a condition that already holds counts even if the
    // child has ended. The 10 ms wait for the child is also the pause between two looks.
    if (ready()) return true;
    if (child.Wait(std::chrono::milliseconds(10)) != harness::kNotEnded) return false;
  }
  return false;
}

std::string HostName() {
  // One byte more than gethostname is told of, and zeroed: a name cut to fit may come without its
  // terminator, and the last byte then supplies it.
  char name[HOST_NAME_MAX + 1] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

std::vector<json> JsonLines(const std::string& out) {
  std::vector<json> lines;
  for (const std::string& line : harness::Lines(out)) {
    // Without exceptions a bad line parses to a discarded value, which is no object: the test
    // fails with the line shown, and the remaining lines are still read.
    json object = json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << "not a JSON object on stdout: " << line;
    if (object.is_object()) lines.push_back(object);
  }
  return lines;
}

std::vector<std::string> EventNames(const std::vector<json>& lines) {
  std::vector<std::string> names;
  for (const json& line : lines) names.push_back(line.value("event", std::string("(none)")));
  return names;
}

std::vector<json> EventsOf(const std::vector<json>& lines, const std::string& name) {
  std::vector<json> events;
  for (const json& line : lines)
    if (line.value("event", std::string()) == name) events.push_back(line);
  return events;
}

void ExpectFields(const json& object, const std::set<std::string>& names) {
  std::set<std::string> found;
  for (const auto& item : object.items()) found.insert(item.key());
  EXPECT_EQ(found, names) << object.dump();
}

void ExpectProgressPaced(const std::vector<json>& progress, const json& result) {
  ASSERT_FALSE(progress.empty()) << "no progress at all: " << result.dump();
  for (size_t k = 1; k < progress.size(); ++k)
    EXPECT_GT(progress[k].value("done", int64_t{-1}), progress[k - 1].value("done", int64_t{-1}))
        << "event " << k << " is no news: " << progress[k].dump();
  // The two defaults differ on purpose: were "done" and "bytes" both missing, equal defaults would
  // let the check pass.
  EXPECT_EQ(progress.back().value("done", int64_t{-1}), result.value("bytes", int64_t{-2})) << result.dump();
  // Samples 100 ms apart while the device programs, and the one at the
  // end: a bound that holds however busy the machine is, as the run's
  // seconds only grow with it.
  constexpr double kSamplesPerSecond = 10;
  const double seconds = result.value("seconds", -1.0);
  constexpr double kRounding = 0.01;  // of the seconds to milliseconds, and of the product
  // For 0.35 s the product is 3.51, cut to 3, so at most 5 events: samples at 0, 100, 200 and 300
  // ms, and the one at the end.
  EXPECT_LE(progress.size(), size_t(seconds * kSamplesPerSecond + kRounding) + 2) << seconds << " s: " << result.dump();
}

bool SaysWithDetail(const std::string& err, const std::string& message, const std::string& detail) {
  const std::string line = "mirel-flash: " + message + (detail.empty() ? "" : " (" + detail + ")");
  const std::vector<std::string> lines = harness::Lines(err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool Says(const std::string& err, const std::string& text) {
  for (const std::string& line : harness::Lines(err))
    if (line.rfind("mirel-flash: ", 0) == 0 && line.find(text) != std::string::npos) return true;
  return false;
}

bool Names(const std::string& text, uint64_t value) {
  const std::string lower = Lower(text);
  char hex[32];
  std::snprintf(hex, sizeof hex, "%" PRIx64, value);
  // Decimal comes first, and HoldsNumber keeps it apart from hex: 102 is not found in "0x102" or
  // "0x0102", because an 'x' or a digit stands right before it.
  if (HoldsNumber(lower, std::to_string(value))) return true;
  // 0x102, 0x0102, 0x00000102 ...
  for (size_t at = lower.find("0x"); at != std::string::npos; at = lower.find("0x", at + 1)) {
    size_t digits = at + 2;
    while (digits < lower.size() && lower[digits] == '0') ++digits;
    const std::string rest = lower.substr(digits);
    // Leading zeros are gone by now, so 258 matches "0x0102" through "102". The character after it
    // must not be a hex digit, or "0x1023" would match too.
    if (rest.rfind(hex, 0) == 0 &&
        (rest.size() == std::strlen(hex) || !std::isxdigit(static_cast<unsigned char>(rest[std::strlen(hex)]))))
      return true;
  }
  return false;
}

mirel::reports::Ranges Programmed(const std::vector<uint8_t>& image, uint32_t base, size_t blocks) {
  const size_t whole = (image.size() + kBlock - 1) / kBlock;
  std::vector<uint8_t> held(image);
  // Cuts or pads in one step. An image of 300 bytes has 2 blocks: by default it grows to 512
  // bytes, the last 212 of them 0xFF; with `blocks` 1 it is cut to 256. Taking the smaller count
  // first keeps the default SIZE_MAX out of the multiplication.
  held.resize(std::min(blocks, whole) * kBlock, 0xFF);
  if (held.empty()) return {};
  return {{base, held}};
}

size_t Count(const std::vector<mirel::reports::LogLine>& frames, uint64_t code) {
  return size_t(std::count_if(frames.begin(), frames.end(),
                              [&](const mirel::reports::LogLine& f) { return f.Number("code") == code; }));
}

void ExpectRunUpTo(const std::vector<mirel::reports::LogLine>& frames, const std::vector<uint8_t>& image, size_t blocks,
                   uint32_t base) {
  size_t at = 0;
  while (at < frames.size() && frames[at].Number("code") == kGetInfo) ++at;
  ASSERT_GE(at, 1u) << "the device was not asked for its information first";
  // Must end the function on failure: the erase and the blocks below are indexed without further
  // checks.
  ASSERT_EQ(frames.size(), at + 1 + blocks) << "frames: GET_INFO x" << at << ", then " << frames.size() - at << " more";
  const mirel::reports::LogLine& erase = frames[at];
  EXPECT_EQ(erase.Number("code"), kErase);
  EXPECT_EQ(erase.Number("address"), base);
  EXPECT_EQ(erase.Number("count"), image.size());
  std::vector<uint8_t> range = Le32(base);
  // The erase names its last byte, not the one after, and leaves the padding out: 300 bytes at
  // 0x1000 give 0x1000 and 0x112B. An image that ends at the top of the address space thus still
  // fits 32 bits.
  const std::vector<uint8_t> end = Le32(uint32_t(base + image.size() - 1));
  range.insert(range.end(), end.begin(), end.end());
  EXPECT_EQ(erase.Payload(), range);

  // Holds the whole padded image even when the run stopped early. `blocks` must not exceed the
  // image's own count, as the slices below would run past the end, and the image must not be
  // empty, as it would have no range.
  const std::vector<uint8_t> held = Programmed(image, base).at(0).second;
  for (size_t k = 0; k < blocks; ++k) {
    const mirel::reports::LogLine& frame = frames[at + 1 + k];
    SCOPED_TRACE("block " + std::to_string(k));
    const uint32_t address = uint32_t(base + k * kBlock);
    EXPECT_EQ(frame.Number("code"), kProgram);
    EXPECT_EQ(frame.Number("address"), address);
    EXPECT_FALSE(frame.flags.count("malformed"));
    std::vector<uint8_t> payload = Le32(address);
    payload.insert(payload.end(), held.begin() + k * kBlock, held.begin() + (k + 1) * kBlock);
    EXPECT_EQ(frame.Payload(), payload);
  }
}

std::vector<std::string> Screen(const std::string& text) {
  std::vector<std::string> rows(1);
  size_t row = 0, column = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      column = 0;
    } else if (c == '\n') {
      // A row is added only below the last one. After a move up, a line feed goes to a row that
      // exists and keeps its text.
      if (++row == rows.size()) rows.emplace_back();
      column = 0;
    } else if (c == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t end = i + 2;
      while (end < text.size() && !std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
      if (end == text.size()) break;
      const std::string digits = text.substr(i + 2, end - i - 2);
      // A sequence without a number counts as 1, so ESC[A moves up one row.
      const size_t n = digits.empty() ? 1 : std::stoul(digits);
      switch (text[end]) {
        case 'A':
          // Stops at the top row; the unsigned subtraction would otherwise wrap round.
          row = n > row ? 0 : row - n;
          break;
        case 'B':
          row += n;
          rows.resize(std::max(rows.size(), row + 1));
          break;
        case 'G':
          // The sequence counts columns from 1, `column` from 0.
          column = n - 1;
          break;
        case 'K':
          // Erases from the cursor to the end of the row. The smaller size is taken because resize
          // would lengthen a row that ends before the cursor.
          rows[row].resize(std::min(rows[row].size(), column));
          break;
        case 'J':
          rows[row].resize(std::min(rows[row].size(), column));
          rows.resize(row + 1);
          break;
      }
      i = end;
    } else {
      std::string& line = rows[row];
      // Fills the gap when the cursor stands past the row's end. Otherwise the byte replaces what
      // was there: "ab\rc" shows "cb". Columns count bytes, so a UTF-8 character beyond ASCII
      // takes several.
      if (line.size() <= column) line.resize(column + 1, ' ');
      line[column++] = c;
    }
  }
  return rows;
}

RawTerminal::RawTerminal() {
  if (openpty(&m_terminal, &m_side, nullptr, nullptr, nullptr) != 0) {
    ADD_FAILURE() << "no terminal: " << std::strerror(errno);
    return;
  }
  termios raw;
  EXPECT_EQ(tcgetattr(m_side, &raw), 0);
  cfmakeraw(&raw);
  // Has to be set before the program opens the terminal: by default a line feed written there
  // would arrive as carriage return and line feed.
  EXPECT_EQ(tcsetattr(m_side, TCSANOW, &raw), 0);
  m_name = ttyname(m_side);
  // The thread alone writes m_shown, which is read only after the join. The side held open in
  // m_side keeps the read from failing before the program has opened the terminal.
  m_reader = std::thread([this] {
    char buffer[4096];
    for (ssize_t n; (n = read(m_terminal, buffer, sizeof buffer)) > 0;) m_shown.append(buffer, size_t(n));
  });
}

RawTerminal::~RawTerminal() {
  Release();
  // Release comes first, since the reader ends only when no one has the other side open; this join
  // therefore also waits for a program still using it. m_terminal is closed last, as the thread
  // reads from it.
  if (m_reader.joinable()) m_reader.join();
  if (m_terminal >= 0) close(m_terminal);
}

void RawTerminal::Release() {
  if (m_side >= 0) close(m_side);
  // Marks the side as closed, so that Shown and the destructor can call Release again without
  // closing a descriptor number that may have been reused.
  m_side = -1;
}

std::string RawTerminal::Shown() {
  Release();
  if (m_reader.joinable()) m_reader.join();  // the terminal's last user is gone: the read fails
  return m_shown;
}

}  // namespace flashtest
