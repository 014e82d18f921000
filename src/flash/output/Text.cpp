/*
 * Parses what the command line gives and shapes what the output shows. ParseNumber and IsPortName
 * accept a text only as a whole, so trailing characters refuse it. Printable decodes its input one
 * UTF-8 sequence at a time and replaces what must not reach a terminal. WithContext, Detail and
 * FirstLine share one convention: the first line of a text is the message, and later lines are a
 * hint.
 */
#include "output/Text.h"

#include <cstdarg>
#include <cstdio>

namespace flash {

namespace {

constexpr size_t kHexPrefixLength = 2;  // "0x" or "0X"
constexpr int kHexBase = 16;
constexpr int kDecimalBase = 10;
constexpr char kReplacement = '?';
constexpr unsigned char kFirstPrintable = 0x20;
constexpr uint32_t kDelete = 0x7F;
constexpr uint32_t kLastC1Control = 0x9F;
constexpr uint32_t kSurrogateFirst = 0xD800;
constexpr uint32_t kSurrogateLast = 0xDFFF;
constexpr uint32_t kLastCodePoint = 0x10FFFF;

constexpr uint32_t kLargestBusOrPort = 255;  // each is a byte
constexpr int kMaxPortDepth = 7;             // hub tiers USB allows

// A decimal number from 1 to 255 without leading zero, ending before `*at`
// reaches `end` or a character that is not a digit; moves `*at` past it.
bool TakePortNumber(const std::string& text, size_t* at) {
  const size_t start = *at;
  uint32_t value = 0;
  // The test on `value` ends the loop once the limit is passed, so a long run of digits cannot
  // overflow: "99999999999" stops at 999 and is refused below.
  while (*at < text.size() && text[*at] >= '0' && text[*at] <= '9' && value <= kLargestBusOrPort)
    value = value * kDecimalBase + static_cast<uint32_t>(text[(*at)++] - '0');
  // `*at > start` comes first because without a digit `start` may be the end of the text. The test
  // for '0' refuses both "0" and "04".
  return *at > start && text[start] != '0' && value <= kLargestBusOrPort;
}

// Unicode's format characters (general category Cf, Unicode 15), and the
// line and paragraph separators: invisible, yet they reorder a line (the
// bidirectional controls), hide text or break it, as control characters do.
struct CodePointRange {
  uint32_t first, last;
};
// Both ends of a range are included, so a single character is written as a range with equal ends.
constexpr CodePointRange kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormatCharacter(uint32_t codePoint) {
  for (const CodePointRange& range : kFormatCharacters)
    if (codePoint >= range.first && codePoint <= range.last) return true;
  return false;
}

// The value, or -1 for a character that is no digit in `base`: 'a' gives 10, which is refused in
// base 10 and accepted in base 16.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'f')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F')
    value = c - 'A' + 10;
  return value < base ? value : -1;
}

// The length of the well-formed UTF-8 sequence at `p` (of `left` bytes)
// and its code point; 0 when there is none.
size_t Utf8Sequence(const unsigned char* p, size_t left, uint32_t* codePoint) {
  // The caller must pass at least one byte, as `p[0]` is read before `left` is looked at.
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;  // the smallest value of this length: shorter forms are overlong
  if (p[0] < 0x80) {
    *codePoint = p[0];
    return 1;
  } else if ((p[0] & 0xE0) == 0xC0) {
    length = 2, value = p[0] & 0x1F, least = 0x80;
  } else if ((p[0] & 0xF0) == 0xE0) {
    length = 3, value = p[0] & 0x0F, least = 0x800;
  } else if ((p[0] & 0xF8) == 0xF0) {
    length = 4, value = p[0] & 0x07, least = 0x10000;
  } else {
    // A continuation byte cannot start a sequence, nor can 0xF8 and above.
    return 0;
  }
  if (length > left) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    value = value << 6 | (p[i] & 0x3F);
  }
  if (value < least || value > kLastCodePoint || (value >= kSurrogateFirst && value <= kSurrogateLast)) return 0;
  *codePoint = value;
  return length;
}

}  // namespace

std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t max) {
  const bool hex = text.size() > 1 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int base = hex ? kHexBase : kDecimalBase;
  const size_t first = hex ? kHexPrefixLength : 0;
  // Refuses the empty text and a bare "0x", which would otherwise come out as 0.
  if (text.size() <= first) return std::nullopt;
  uint64_t value = 0;
  for (size_t i = first; i < text.size(); ++i) {
    const int digit = DigitValue(text[i], base);
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Checked after every digit, so `value` is within 32 bits before the next multiplication and
    // the 64-bit sum cannot overflow, however long the text.
    if (value > max) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

bool IsPortName(const std::string& text) {
  size_t at = 0;
  if (!TakePortNumber(text, &at) || at >= text.size() || text[at++] != '-') return false;
  // Each round takes one port number and then needs either the end or a '.'. For "1-4.2", the
  // first round takes 4 and the dot, the second takes 2 and ends. After a trailing dot the next
  // round finds no digit and fails.
  for (int depth = 1;; ++depth) {
    if (depth > kMaxPortDepth || !TakePortNumber(text, &at)) return false;
    if (at == text.size()) return true;
    if (text[at++] != '.') return false;
  }
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The measuring call uses up `args`, so the second pass needs its own copy.
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  // The extra byte is for the terminating null, which lands on the string's own terminator. An
  // empty result or a format error leaves the text empty.
  if (length > 0) std::vsnprintf(&text[0], text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string Hex(uint64_t value, int digits) {
  // The width pads with zeros but never cuts: 0x1F with 4 digits gives "0x001f", and a longer
  // value is shown whole.
  return Format("0x%0*llx", digits, static_cast<unsigned long long>(value));
}

std::string Printable(const std::string& text) {
  std::string shown;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t at = 0;
  while (at < text.size()) {
    uint32_t codePoint = 0;
    const size_t length = Utf8Sequence(bytes + at, text.size() - at, &codePoint);
    // Line breaks and tabs count as controls too, so the result is always a single line.
    const bool control = codePoint < kFirstPrintable || (codePoint >= kDelete && codePoint <= kLastC1Control) ||
                         IsFormatCharacter(codePoint);
    if (length == 0 || control) {
      shown += kReplacement;
      // A broken sequence is skipped one byte at a time, so a valid character right after it
      // survives. A well-formed control is skipped whole and gives one '?'.
      at += length == 0 ? 1 : length;
    } else {
      shown.append(text, at, length);
      at += length;
    }
  }
  return shown;
}

std::string WithContext(const std::string& text, const std::string& context) {
  if (context.empty()) return text;
  const size_t end = text.find('\n');
  const std::string first = text.substr(0, end);
  // `rest` keeps its leading line break, so the hint still starts on its own line.
  const std::string rest = end == std::string::npos ? "" : text.substr(end);
  return first + " (" + context + ")" + rest;
}

std::string Detail(const std::string& text, const std::string& context) {
  const size_t end = text.find('\n');
  // Here the line break is dropped, as the hint may stand alone. "Denied\nTry again" with context
  // "port 1" gives "port 1\nTry again", and without context just "Try again".
  const std::string rest = end == std::string::npos ? "" : text.substr(end + 1);
  if (context.empty()) return rest;
  return rest.empty() ? context : context + "\n" + rest;
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace flash
