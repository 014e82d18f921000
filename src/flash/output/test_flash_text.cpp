// The text helpers that stand between user or device input and the
// terminal: numbers from the command line, version texts from a device.
#include "output/Text.h"

#include <gtest/gtest.h>

#include <limits>

namespace flash {
namespace {

TEST(FlashText, NumbersAreDecimalOrHexAndWithinTheirLimit) {
  const struct {
    const char* text;
    uint32_t max;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0xFFFF, 0u},
      {"4711", 0xFFFF, 4711u},
      {"65535", 0xFFFF, 65535u},
      {"65536", 0xFFFF, std::nullopt},
      {"0x1234", 0xFFFF, 0x1234u},
      {"0XaBc", 0xFFFF, 0xABCu},
      {"0xffff", 0xFFFF, 0xFFFFu},
      {"0x10000", 0xFFFF, std::nullopt},
      {"010", 0xFFFF, 10u},  // decimal, not octal
      {"99999999999999999999999", std::numeric_limits<uint32_t>::max(), std::nullopt},
      {"4294967295", std::numeric_limits<uint32_t>::max(), 4294967295u},
      {"", 0xFFFF, std::nullopt},
      {"0x", 0xFFFF, std::nullopt},
      {"-1", 0xFFFF, std::nullopt},
      {"+1", 0xFFFF, std::nullopt},
      {" 1", 0xFFFF, std::nullopt},
      {"1 ", 0xFFFF, std::nullopt},
      {"12a", 0xFFFF, std::nullopt},
      {"0x12g", 0xFFFF, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("'") + c.text + "'");
    EXPECT_EQ(ParseNumber(c.text, c.max), c.value);
  }
}

TEST(FlashText, PrintableKeepsUtf8AndReplacesControlsFormatCharactersAndBrokenBytes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Mirel 1.0.3", "Mirel 1.0.3"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80",
       "Gr\xC3\xBC\xC3\x9F"
       "e \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x1B[2J\x1B]0;title\x07", "?[2J?]0;title?"},
      {"a\nb\rc\td", "a?b?c?d"},
      {"del\x7F", "del?"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 ?31m"},  // CSI as a code point
      {"raw \x9B"
       "31m",
       "raw ?31m"},  // CSI as a bare byte
      {"\xFF\xFE", "??"},
      {"\xC0\xAF", "??"},            // overlong '/'
      {"\xED\xA0\x80", "???"},       // a surrogate
      {"\xF4\x90\x80\x80", "????"},  // past U+10FFFF
      {"cut \xE2\x82", "cut ??"},    // sequence cut short
      // Format characters: the bidirectional marks, embeddings, overrides
      // and isolates reorder what follows; others hide text.
      {"1.0\xE2\x80\xAE"
       "3.2",
       "1.0?3.2"},                                                   // U+202E right-to-left override
      {"\xE2\x80\x8E\xE2\x80\x8F", "??"},                            // U+200E, U+200F marks
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "????"},  // U+202A-U+202D
      {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "????"},  // U+2066-U+2069 isolates
      {"\xD8\x9C", "?"},                                             // U+061C Arabic letter mark
      {"zero\xE2\x80\x8Bwidth \xEF\xBB\xBF", "zero?width ?"},        // U+200B, U+FEFF
      {"soft\xC2\xAD", "soft?"},                                     // U+00AD
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "line?para?"},            // U+2028, U+2029
      {"tag \xF3\xA0\x80\x81\xF3\xA0\x81\xBF", "tag ??"},            // U+E0001, U+E007F
      // Their neighbours are ordinary text.
      {"\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0 \xD8\x9B", "\xE2\x80\x90\xE2\x80\xAF\xE2\x81\xB0 \xD8\x9B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Printable(c.in), c.out);
  }
}

TEST(FlashText, ContextGoesAfterTheFirstLine) {
  EXPECT_EQ(WithContext("Unable to find device", ""), "Unable to find device");
  EXPECT_EQ(WithContext("Unable to find device", "no device with serial 7"),
            "Unable to find device (no device with serial 7)");
  EXPECT_EQ(WithContext("Access denied\nInstall the rule.", "device 1"), "Access denied (device 1)\nInstall the rule.");
}

TEST(FlashText, PortNamesAreABusAndAChainOfHubPorts) {
  const struct {
    const char* text;
    bool valid;
  } cases[] = {
      {"1-4", true},
      {"1-4.2", true},
      {"255-255.1", true},
      {"3-1.2.3.4.5.6.7", true},
      {"1-1.2.3.4.5.6.7.8", false},  // deeper than USB goes
      {"", false},
      {"1", false},
      {"1-", false},
      {"-4", false},
      {"0-4", false},
      {"1-0", false},
      {"1-04", false},
      {"256-1", false},
      {"1-256", false},
      {"1-4.", false},
      {"1-4..2", false},
      {"1-4,2", false},
      {"1-4.2 ", false},
      {"1:4", false},
      {"usb1", false},
      {"1-99999999999", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPortName(c.text), c.valid) << "'" << c.text << "'";
}

}  // namespace
}  // namespace flash
