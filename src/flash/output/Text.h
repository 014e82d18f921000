// Small text helpers: numbers as the command line takes them, numbers as
// the output shows them, and texts from a device made safe to print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace flash {

// Decimal, or hexadecimal after "0x" or "0X"; no sign, blank or other base. Empty
// when the text is not such a number or the value exceeds `max`.
std::optional<uint32_t> ParseNumber(const std::string& text, uint32_t max);

// A USB port as Linux names it: the bus, '-', then 1 to 7 port numbers
// joined by '.' ("1-4.2"); every number decimal, 1 to 255.
bool IsPortName(const std::string& text);

// printf into a string of any length. MinGW's C++ library formats as GNU
// does (%zu included), which its compiler checks only as gnu_printf.
#ifdef __MINGW32__
#define MIREL_PRINTF_LIKE gnu_printf
#else
#define MIREL_PRINTF_LIKE printf
#endif
std::string Format(const char* format, ...) __attribute__((format(MIREL_PRINTF_LIKE, 1, 2)));

// "0x" and at least `digits` lower-case hexadecimal digits.
constexpr int kHex16 = 4;  // digits of a 16-bit value
constexpr int kHex32 = 8;  // digits of a 32-bit value
std::string Hex(uint64_t value, int digits);

// The text with every control character (C0, C1, and the format characters
// such as the bidirectional overrides), and every byte that is not part of
// well-formed UTF-8, replaced by '?', so that a device cannot move the
// cursor, recolour the terminal or reorder a line.
std::string Printable(const std::string& text);

// "text (context)"; a second line of `text` stays after the context.
std::string WithContext(const std::string& text, const std::string& context);
// What WithContext adds to the first line of `text`: the context, then any
// line after the first (a hint). A JSON event's "detail".
std::string Detail(const std::string& text, const std::string& context);
// The text up to its first line break.
std::string FirstLine(const std::string& text);

}  // namespace flash
