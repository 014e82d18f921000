/*
 * Turns the device's log and written memory into line-based text, with nothing kept between calls.
 * WriteLog prints vendor requests itself and hands frames to WriteFrame; both reports share the
 * hex helpers.
 */
#include "DeviceReport.h"

#include <cstdio>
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
  out << "frame code=" << e.code << " length=" << e.frameLength
      << " field=" << e.lengthField;
  // A malformed frame was not acted on, so it gets no address or count, only its payload and the
  // closing mark.
  if (!e.malformed && (e.code == kCmdErase || e.code == kCmdProgram)) {
    // Only an erase reads length 0 as everything; a PROGRAM of 0 prints 0. The count is 64 bits
    // wide because 4294967296 does not fit in 32.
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
    out << "vendor type=" << type << " request=" << unsigned{e.request}
        << " value=" << e.value << " index=" << e.index << " length=" << e.dataLength
        << " stall=" << (e.refused ? "yes" : "no") << '\n';
  }
}

void WriteDump(std::ostream& out,
               const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& ranges) {
  for (const auto& [start, bytes] : ranges) {
    for (size_t offset = 0; offset < bytes.size(); offset += kDumpLineBytes) {
      // The last line of a range may be short: 40 bytes from 0x4000 give 32 at 00004000 and 8 at
      // 00004020.
      const size_t n = std::min(kDumpLineBytes, bytes.size() - offset);
      out << Address(start + static_cast<uint32_t>(offset)) << ": "
          << Hex(bytes.data() + offset, n) << '\n';
    }
  }
}

}  // namespace mirel
