// "Info": what the device reports, shown in one box; the query sends
// nothing beyond opening the connection and closes it after the box.
#include "dialog_fixture.h"

#include <string>

namespace {

using InfoTest = DialogTest;

// 126 bytes from byte 2 to the end of the block, none of them NUL.
std::string FullVersion() {
  std::string text;
  for (int i = 0; i < 126; ++i) text += char('A' + i % 26);
  return text;
}

struct InfoCase {
  const char* name;
  uint16_t serial;
  std::string version;  // empty: the block marked empty
  bool empty;
  wxString expected;
};

TEST_F(InfoTest, ShowsVersionAndSerialOrEmptyThenCloses) {
  const InfoCase cases[] = {
      {"plain", 4711, "1.4.2 (build 77)", false, "Version on device: 1.4.2 (build 77)\nSerial: 4711"},
      {"serial 0", 0, "2.0", false, "Version on device: 2.0\nSerial: 0"},
      {"serial 65535", 0xFFFF, "2.0", false, "Version on device: 2.0\nSerial: 65535"},
      {"126 bytes, no NUL", 7, FullVersion(), false, "Version on device: " + FullVersion() + "\nSerial: 7"},
      {"UTF-8", 7, "V\xC3\xA9rsion 3", false, wxString::FromUTF8("Version on device: V\xC3\xA9rsion 3\nSerial: 7")},
      {"byte 2 is 0", 7, "", false, "Version on device: \nSerial: 7"},
      {"not UTF-8", 7, "\xFE\xC3", false, "Version on device: \nSerial: 7"},
      {"empty", 7, "", true, "Device empty"},
  };
  for (const InfoCase& c : cases) {
    SCOPED_TRACE(c.name);
    mirel::DeviceConfig config = StandardDevice();
    config.serial = c.serial;
    config.SetVersion(c.version);
    if (c.empty) config.SetEmpty();
    Attach(config);
    Device().ClearLog();
    auto stillOpen = [] { EXPECT_TRUE(DeviceNodeOpen()); };
    wxTEST_DIALOG(Click(ID_INFO),
                  c.empty ? ExpectBox::Error(c.expected, stillOpen) : ExpectBox::Message(c.expected, stillOpen));
    EXPECT_FALSE(DeviceNodeOpen());
    ASSERT_EQ(Frames().size(), 1u);
    EXPECT_EQ(Frames()[0].code, mirel::kCmdGetInfo);
  }
}

TEST_F(InfoTest, WithoutDeviceSaysUnableToFindDevice) {
  Attach(StandardDevice(), mirel::TestbedOptions{0});
  wxTEST_DIALOG(Click(ID_INFO), ExpectBox::Error("Unable to find device"));
  EXPECT_FALSE(DeviceNodeOpen());
  // Plugged in again, the next click shows the version.
  Attach();
  wxTEST_DIALOG(Click(ID_INFO), ExpectBox::Message("Version on device: 1.4.2 (build 77)\nSerial: 4711"));
}

}  // namespace
