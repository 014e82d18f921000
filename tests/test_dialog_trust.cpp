// Trusted firmware in the dialog: signatures made by the real minisign tool,
// checked against the trust folder this test binary was built with
// (kpTrustFolder(), in the build tree), before anything is erased. A
// refusal is an "Error" box like the other failures; the device saw no
// erase and no block, and the gauge is untouched.
#include "dialog_fixture.h"
#include "gui_environment.h"
#include "kpFirmwareTrust.h"
#include "trust_fixture.h"

#include <wx/app.h>
#include <wx/gauge.h>

#include <functional>
#include <memory>

namespace {

::testing::Environment* const kGui =
    ::testing::AddGlobalTestEnvironment(new guitest::GuiEnvironment([] { return new wxApp; }));

using mirel::kCmdErase;
using mirel::kCmdProgram;
using trusttest::EditLine;
using trusttest::KeyPair;
using trusttest::ReadText;
using trusttest::WriteText;

constexpr uint32_t kBlock = 256;
constexpr char kNotValid[] = "Firmware File signature is not valid";
constexpr char kNotSigned[] = "Firmware File is not signed";

// Only m_a's public key is ever put in the trust folder; m_b signs as a key the folder does not
// know.
class TrustDialogTest : public DialogTest {
 protected:
  void SetUp() override {
    DialogTest::SetUp();
    m_a = trusttest::MakeKeys(Folder(), "vendor");
    m_b = trusttest::MakeKeys(Folder(), "stranger");
  }
  // The trust folder object goes before the base fixture is torn down, not later with the members.
  void TearDown() override {
    m_trust.reset();
    DialogTest::TearDown();
  }
  // A fresh, empty trust folder.
  trusttest::TrustFolder& Trust() {
    // The old folder must be destroyed first: assigning straight from make_unique would build the
    // new one on the same path and only then run the old one's destructor.
    m_trust.reset();
    m_trust = std::make_unique<trusttest::TrustFolder>(kpTrustFolder());
    return *m_trust;
  }

  KeyPair m_a, m_b;
  std::unique_ptr<trusttest::TrustFolder> m_trust;
};

TEST_F(TrustDialogTest, EachSignatureOutcomeBeforeAnythingIsErased) {
  struct Case {
    const char* name;
    // Runs once the image is stored at `file`, so it can sign those bytes, alter them afterwards,
    // or edit the ".minisig" beside them.
    std::function<void(const std::string& file)> prepare;
    const char* refusal;  // null: programmed to "Programing Done"
  };
  // Looks up m_trust when called, so it acts on the folder made for the current row; Trust() must
  // have run before it.
  const auto trustA = [this] { m_trust->Trust(m_a.publicKey, "vendor.pub"); };
  const Case cases[] = {
      {"no key, no policy, unsigned: as before", [](const std::string&) {}, nullptr},
      {"signed (ED) by the trusted key",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f, false, "Mirel 2.0.0");
       },
       nullptr},
      {"signed (legacy Ed) by the trusted key, policy on",
       [&](const std::string& f) {
         trustA();
         m_trust->Policy("require-signature=true\n");
         trusttest::Sign(m_a, f, true);
       },
       nullptr},
      // Not checked, and nothing said about it.
      {"signed, no trusted key at all", [&](const std::string& f) { trusttest::Sign(m_b, f); }, nullptr},
      {"tampered after signing",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f);
         std::string bytes = ReadText(f);
         // Flipping one bit always changes the byte and keeps the length, so only the signature
         // check can notice it.
         bytes[bytes.size() / 2] ^= 0x01;
         WriteText(f, bytes);
       },
       kNotValid},
      {"signed by another key",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_b, f);
       },
       kNotValid},
      {"trusted comment changed",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f, false, "for rev B");
         // Turns "for rev B" into "for rev C" and leaves the image alone: the signature has to
         // cover the trusted comment too.
         EditLine(f + ".minisig", 2, [](std::string& line) { line.back() = 'C'; });
       },
       kNotValid},
      {"signature truncated",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f);
         const std::string text = ReadText(f + ".minisig");
         // Cuts into the last line of the signature file; the lines before it stay whole.
         WriteText(f + ".minisig", text.substr(0, text.size() - 20));
       },
       kNotValid},
      {"signature garbled",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f);
         // '@' is not a Base64 character, so this line can no longer be decoded.
         EditLine(f + ".minisig", 3, [](std::string& line) { line[0] = '@'; });
       },
       kNotValid},
      {"the trusted key file garbled",
       [&](const std::string& f) {
         std::string key = ReadText(m_a.publicKey);
         key[key.size() - 5] = '~';
         // The signature itself is good here. An unreadable key file must lead to a refusal and
         // not count as having no key, which would let the image through.
         m_trust->TrustText("vendor.pub", key);
         trusttest::Sign(m_a, f);
       },
       kNotValid},
      {"unsigned under the policy",
       [&](const std::string&) {
         trustA();
         m_trust->Policy("require-signature=true\n");
       },
       kNotSigned},
      {"unsigned under the policy, no key", [&](const std::string&) { m_trust->Policy("require-signature=true\n"); },
       kNotSigned},
  };
  const std::vector<uint8_t> image = MakeImage(2 * kBlock + 9);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Trust();
    Attach();
    Device().ClearLog();
    // A new name for each row keeps an earlier row's ".minisig" from lying next to this image.
    const std::string path = WriteFile("image-" + std::to_string(++n) + ".dfu", Scrambled(image));
    // The signature is made over the scrambled bytes as stored, not over the plain image.
    c.prepare(path);
    const int rangeBefore = Gauge()->GetRange();
    const auto written = Device().WrittenRanges();  // by the runs before
    // Accepted rows have already programmed this range, so a refusal is compared with what was
    // held before it, not with erased memory.
    const std::vector<uint8_t> held = Device().ReadMemory(kImageBase, image.size());
    if (c.refusal) {
      wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path), ExpectBox::Error(c.refusal));
      EXPECT_TRUE(Frames(kCmdErase).empty());
      EXPECT_TRUE(Frames(kCmdProgram).empty());
      EXPECT_EQ(Device().WrittenRanges(), written);
      EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), held);
      EXPECT_EQ(Gauge()->GetRange(), rangeBefore);
      EXPECT_FALSE(DeviceNodeOpen());
    } else {
      StartRun(path);
      // 2 * 256 + 9 = 521 bytes make (521 + 255) / 256 = 3 blocks, one per idle event; the fourth
      // idle event brings the box.
      Idle(int((image.size() + kBlock - 1) / kBlock));
      wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done"));
      EXPECT_EQ(Frames(kCmdErase).size(), 1u);
      EXPECT_EQ(Device().ReadMemory(kImageBase, image.size()), image);
    }
  }
}

// A key or policy installed while the dialog is open counts for the next
// run: the settings are read for every file.
TEST_F(TrustDialogTest, SettingsAreReadForEveryRun) {
  // With neither key nor policy in the folder, the unsigned image is accepted in the first run.
  Trust();
  Attach();
  const std::vector<uint8_t> image = MakeImage(kBlock);
  const std::string path = WriteFile("image.dfu", image);
  StartRun(path);
  Idle(1);
  wxTEST_DIALOG(Idle(), ExpectBox::Message("Programing Done"));
  EXPECT_EQ(Gauge()->GetRange(), int(image.size()));

  m_trust->Policy("require-signature=true\n");
  // Drops the first run's erase from the log, so that the check below sees only the refused run.
  Device().ClearLog();
  wxTEST_DIALOG(Click(ID_UPDATE), ChooseFile(path), ExpectBox::Error(kNotSigned));
  EXPECT_TRUE(Frames(kCmdErase).empty());
  EXPECT_EQ(Gauge()->GetRange(), int(image.size()));
}

}  // namespace
