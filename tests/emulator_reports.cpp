/*
 * Reads back the emulator's text reports: a log with one event per line, and a memory dump with an
 * address and hex bytes per line. Log lines are split into a kind, key=value fields and bare
 * flags, whose values are turned into numbers or bytes only when asked for. A file that cannot be
 * opened reads as an empty report.
 */
#include "emulator_reports.h"

#include <fstream>
#include <sstream>

namespace reports {
namespace {

// Takes two digits per byte and drops an odd last one, so "0A1" gives the single byte 0A.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

// A missing key reads as 0, the same as a written 0. Base 0 follows the prefix: "0x10" is 16, "10"
// is ten and "010" is 8.
uint64_t LogLine::Number(const std::string& key) const {
  auto it = fields.find(key);
  return it == fields.end() ? 0 : std::stoull(it->second, nullptr, 0);
}

std::vector<uint8_t> LogLine::Payload() const {
  auto it = fields.find("payload");
  return it == fields.end() ? std::vector<uint8_t>{} : FromHex(it->second);
}

std::vector<LogLine> ReadLog(const std::string& path) {
  std::vector<LogLine> log;
  std::ifstream in(path);
  for (std::string text; std::getline(in, text);) {
    std::istringstream words(text);
    LogLine line;
    if (!(words >> line.kind)) continue;
    for (std::string word; words >> word;) {
      // Splits at the first equals sign, so "a=b=c" is the key "a" with the value "b=c".
      const size_t equals = word.find('=');
      if (equals == std::string::npos)
        line.flags.insert(word);
      else
        line.fields[word.substr(0, equals)] = word.substr(equals + 1);
    }
    log.push_back(line);
  }
  return log;
}

std::vector<LogLine> Frames(const std::vector<LogLine>& log) {
  std::vector<LogLine> frames;
  for (const LogLine& line : log)
    if (line.IsFrame()) frames.push_back(line);
  return frames;
}

Ranges ReadDump(const std::string& path) {
  Ranges ranges;
  std::ifstream in(path);
  std::string address, hex;
  while (in >> address >> hex) {
    const uint32_t at = uint32_t(std::stoul(address, nullptr, 16));  // "AAAAAAAA:"
    const std::vector<uint8_t> bytes = FromHex(hex);
    // Lines that follow on are joined: 16 bytes at 00000000 and a line at 00000010 make one range.
    // The sum is 64 bits wide so that a range ending at FFFFFFFF does not wrap and seem to
    // continue at 0.
    if (ranges.empty() || uint64_t{ranges.back().first} + ranges.back().second.size() != at)
      ranges.push_back({at, {}});
    ranges.back().second.insert(ranges.back().second.end(), bytes.begin(), bytes.end());
  }
  return ranges;
}

}  // namespace reports
