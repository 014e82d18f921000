/*
 * Writes a device's log and memory as text lines and parses those lines back into maps and byte
 * ranges. WriteReports feeds both writers from what the device hands out; ReadLog and ReadDump
 * take the files apart again. The two halves depend on each other: log words are split at white
 * space and at their first equals sign, so a written value mustn't contain a space.
 */
#include "device/DeviceReport.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace mirel {
namespace {

constexpr uint64_t kWholeSpace = uint64_t{1} << 32;  // an erase length of 0

std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * length);
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xF];
  }
  return text;
}

std::string Address(uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", address);
  return text;
}

void WriteFrame(std::ostream& out, const LogEntry& e) {
  out << "frame code=" << e.code << " length=" << e.frameLength << " field=" << e.lengthField;
  // Address and count are printed only when the frame was carried out. An erase from 0 to
  // 0xFFFFFFFF covers 2^32 bytes, which is logged as 0 and printed here as 4294967296.
  if (!e.malformed && (e.code == kCmdErase || e.code == kCmdProgram)) {
    const uint64_t count = e.code == kCmdErase && e.length == 0 ? kWholeSpace : e.length;
    out << " address=0x" << Address(e.address) << " count=" << count;
  }
  out << " payload=" << Hex(e.payload.data(), e.payload.size());
  if (e.malformed) out << " malformed";
  out << '\n';
}

}  // namespace

void WriteLog(std::ostream& out, const std::vector<LogEntry>& log) {
  for (const LogEntry& e : log) {
    if (e.kind == LogEntry::Kind::Frame) {
      WriteFrame(out, e);
      continue;
    }
    char type[8];
    std::snprintf(type, sizeof type, "0x%02X", e.requestType);
    // The request is widened because a uint8_t would go out as a character.
    out << "vendor type=" << type << " request=" << unsigned{e.request} << " value=" << e.value << " index=" << e.index
        << " length=" << e.dataLength << " stall=" << (e.refused ? "yes" : "no") << '\n';
  }
}

std::string LogLineText(const LogEntry& entry) {
  std::ostringstream line;
  WriteLog(line, {entry});
  std::string text = line.str();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void WriteDump(std::ostream& out, const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& ranges) {
  for (const auto& [start, bytes] : ranges) {
    for (size_t offset = 0; offset < bytes.size(); offset += kDumpLineBytes) {
      // The last line of a range may be shorter: 70 bytes make lines of 32, 32 and 6.
      const size_t n = std::min(kDumpLineBytes, bytes.size() - offset);
      out << Address(start + static_cast<uint32_t>(offset)) << ": " << Hex(bytes.data() + offset, n) << '\n';
    }
  }
}

std::vector<std::string> WriteReports(const MirelDevice& device, const std::string& logFile,
                                      const std::string& dumpFile) {
  std::vector<std::string> failed;
  auto write = [&](const std::string& file, auto fill) {
    if (file.empty()) return;
    std::ofstream out(file);
    fill(out);
    // Closing flushes what is still buffered, so a write error at the end shows up before fail()
    // is asked. A file that couldn't be opened is caught here too.
    out.close();
    if (out.fail()) failed.push_back(file);
  };
  write(logFile, [&](std::ostream& out) { WriteLog(out, device.Log()); });
  write(dumpFile, [&](std::ostream& out) { WriteDump(out, device.WrittenRanges()); });
  return failed;
}

namespace reports {
namespace {

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // An odd digit at the end is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

}  // namespace

uint64_t LogLine::Number(const std::string& key) const {
  auto it = fields.find(key);
  // A missing key and a stored 0 look alike; Has tells them apart. A value such as yes makes
  // std::stoull throw.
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
    // A line that starts where the last range ends extends it: 32 bytes at 0x1000 are continued by
    // a line at 0x1020. The sum is 64 bits wide, so that a range reaching the end of the address
    // space doesn't wrap to 0.
    if (ranges.empty() || uint64_t{ranges.back().first} + ranges.back().second.size() != at) ranges.push_back({at, {}});
    ranges.back().second.insert(ranges.back().second.end(), bytes.begin(), bytes.end());
  }
  return ranges;
}

}  // namespace reports

}  // namespace mirel
