// libFuzzer target: mirel-flash's reading of its command line. The input,
// cut at NUL bytes, is the argument vector; parsing it must neither throw
// nor exit, and what it accepts must hold together. The first argument
// also goes through the number reader and the filter for printed text.
#include "cli/Options.h"
#include "output/Text.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxArguments = 16;  // more adds nothing to what CLI11 sees
constexpr uint32_t kLargestSerial = 0xFFFF;
constexpr uint32_t kLongestWaitSeconds = 24 * 60 * 60;

// No C0, DEL or C1 control left: what Printable promises a terminal.
bool SafeToPrint(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls are U+0080..U+009F: C2 80..C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

void CheckNumber(const std::string& text) {
  const auto small = flash::ParseNumber(text, kLargestSerial);
  const auto large = flash::ParseNumber(text, UINT32_MAX);
  if (small && *small > kLargestSerial) std::abort();
  // A number within the smaller limit reads the same under the larger one.
  if (small && (!large || *large != *small)) std::abort();
  // What is read is the text: written back, it parses to the same value.
  if (large && flash::ParseNumber(std::to_string(*large), UINT32_MAX) != large) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> arguments{"mirel-flash"};
  const std::string input(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= input.size() && arguments.size() < kMaxArguments;) {
    const size_t end = std::min(input.find('\0', at), input.size());
    arguments.push_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  argv.push_back(nullptr);  // as main gets it

  CheckNumber(arguments[1]);
  if (!SafeToPrint(flash::Printable(arguments[1]))) std::abort();

  const flash::ParsedCommandLine parsed = flash::ParseCommandLine(static_cast<int>(arguments.size()), argv.data());
  // main prints an error's text through the filter; it may quote any argument.
  if (parsed.kind == flash::ParsedCommandLine::Kind::Error && !SafeToPrint(flash::Printable(parsed.text))) std::abort();
  if (parsed.kind != flash::ParsedCommandLine::Kind::Run) return 0;
  const flash::Options& o = parsed.options;
  if (o.waitSeconds && *o.waitSeconds > kLongestWaitSeconds) std::abort();
  if (o.all && (o.serial || o.command != flash::Command::Update)) std::abort();
  if (o.dryRun && o.command != flash::Command::Update) std::abort();
  if (parsed.json != o.json) std::abort();
  return 0;
}
