// Trusted firmware through the real mirel-flash process under the emulator:
// keys and signatures made by the real minisign tool, the trust folder of a
// mirel-flash built with one of its own (MIREL_TRUST_FOLDER), and for every
// refusal a device that saw nothing at all, not even a question.
#include "test_flash_fixture.h"
#include "trust_fixture.h"

#include <functional>
#include <memory>

namespace flashtest {
namespace {

using trusttest::EditLine;
using trusttest::KeyPair;
using trusttest::ReadText;
using trusttest::WriteText;

// Passed to Sign as the trusted comment, and expected back word for word from inspect and from the
// image event.
constexpr char kComment[] = "Mirel 2.0.0 for every board";
// Expected when a signature is there but cannot be accepted, including the case where no trusted
// key exists to check it with; kNotSigned is for a file with no signature at all.
constexpr char kNotValid[] = "Firmware File signature is not valid";
constexpr char kNotSigned[] = "Firmware File is not signed";
// Seen with both outcomes: a warning beside a finished update when signatures are optional, the
// reason for the refusal when they are required.
constexpr char kNotChecked[] = "was not checked: no trusted key is configured";

// The digest as coreutils' sha256sum gives it.
std::string Sha256Sum(const std::string& path) {
  // The digest comes from a separate program, so the tests do not compare mirel-flash with its own
  // arithmetic.
  harness::Start how;
  how.withoutPreload = true;
  const harness::Outcome o = harness::RunProgram({"sha256sum", "-b", path}, std::chrono::seconds(30), how);
  EXPECT_EQ(o.status, 0) << o.err;
  // sha256sum prints the digest, a space, a mode mark and the file name; everything before the
  // first space is the digest. With no space in the output the whole of it comes back, since a
  // failed run is only recorded above and does not stop the caller.
  return o.out.substr(0, o.out.find(' '));
}

// Gives each test an emulated device from FlashTest, an empty choice of trust settings and two
// real key pairs. Neither key is trusted until a test puts it in the folder or names it with
// --trusted-key, so the same pair can play either part.
class FlashTrust : public FlashTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the keys below are made in its m_folder.
    FlashTest::SetUp();
    m_trust = std::make_unique<trusttest::TrustFolder>(MIREL_TRUST_FOLDER);
    m_a = trusttest::MakeKeys(m_folder, "vendor");
    m_b = trusttest::MakeKeys(m_folder, "stranger");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the trust folder goes while the rest of the fixture
    // still stands.
    m_trust.reset();
    FlashTest::TearDown();
  }

  // The refusals both tables make: a file signed by the trusted key, then
  // changed; a file signed by a key that is not trusted.
  void SignedThenFlipped(const std::string& file) {
    // The signing key is trusted, so the changed byte is the only thing left to refuse the file
    // for.
    m_trust->Trust(m_a.publicKey, "vendor.pub");
    trusttest::Sign(m_a, file);
    std::string bytes = ReadText(file);
    // Flipping one bit always gives a different byte and keeps the length, so neither an unchanged
    // file nor a size check can decide the result. The file must not be empty.
    bytes[bytes.size() / 2] ^= 0x20;
    WriteText(file, bytes);
  }
  void SignedByAStranger(const std::string& file) {
    // One key has to be trusted here: with none at all the signature would go unchecked
    // (kNotChecked) instead of being refused for its key.
    m_trust->Trust(m_a.publicKey, "vendor.pub");
    trusttest::Sign(m_b, file);
  }

  // A pointer, so that the table tests can destroy the folder and make a new one between cases.
  std::unique_ptr<trusttest::TrustFolder> m_trust;
  KeyPair m_a, m_b;
};

// Each outcome of a signature, the keys and the policy, for update: the
// status, the message and which check it names, and a device that got the
// image or saw no frame.
TEST_F(FlashTrust, UpdateTakesOrRefusesEachFileAsItsSignatureSays) {
  struct Case {
    const char* name;
    // Called with the path after the image is written there, so a signature made here covers the
    // stored bytes, and damage done after signing no longer matches it.
    std::function<void(const std::string& image)> prepare;  // signs, trusts, damages
    Args options;
    int status;
    const char* message;  // on standard error
    const char* detail;   // on standard error too
  };
  // Used by the lambdas in the table below through a reference; both live to the end of the test,
  // so the calls in the loop are good.
  const auto trustA = [this] { m_trust->Trust(m_a.publicKey, "vendor.pub"); };
  const Case cases[] = {
      {"unsigned, no key, no policy: as before", [&](const std::string&) {}, {}, kDone, "Programing Done", ""},
      {"signed (ED), key in the trust folder",
       [&](const std::string& f) {
         trustA();
         // The third argument selects the legacy format: false gives the ED signature of this
         // case, true the Ed signature of the next one.
         trusttest::Sign(m_a, f, false, kComment);
       },
       {},
       kDone,
       "Programing Done",
       ""},
      {"signed (legacy Ed), its key the second --trusted-key",
       [&](const std::string& f) { trusttest::Sign(m_a, f, true); },
       {"--trusted-key", "@b", "--trusted-key", "@a"},
       kDone,
       "Programing Done",
       ""},
      {"signed, then one byte of the file flipped",
       [&](const std::string& f) { SignedThenFlipped(f); },
       {},
       kImageRefused,
       kNotValid,
       "does not match the file"},
      {"signed by a key that is not trusted",
       [&](const std::string& f) { SignedByAStranger(f); },
       {},
       kImageRefused,
       kNotValid,
       "which is not a trusted key"},
      {"trusted comment changed",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f, false, "Mirel 1.0.0");
         // Lines count from 0: untrusted comment, signature, trusted comment, global signature.
         // The edit turns "Mirel 1.0.0" into "Mirel 1.0.9". The signature over the file still
         // holds, so only the global signature, which covers the trusted comment, can expose the
         // change.
         EditLine(f + ".minisig", 2, [](std::string& line) { line.back() = '9'; });
       },
       {},
       kImageRefused,
       kNotValid,
       "trusted comment does not match"},
      {"signature cut short",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f);
         const std::string text = ReadText(f + ".minisig");
         // Keeps the first half of the text, so the file exists but lacks its closing lines. It
         // must count as a bad signature, not as a missing one, which would let it pass when no
         // policy is set.
         WriteText(f + ".minisig", text.substr(0, text.size() / 2));
       },
       {},
       kImageRefused,
       kNotValid,
       "not a minisign signature"},
      {"signature garbled",
       [&](const std::string& f) {
         trustA();
         trusttest::Sign(m_a, f);
         // '%' is outside the base64 alphabet, and replacing a character keeps the line's length,
         // so the decoding itself has to fail.
         EditLine(f + ".minisig", 1, [](std::string& line) { line[20] = '%'; });
       },
       {},
       kImageRefused,
       kNotValid,
       "not valid base64"},
      {"garbled key file in the trust folder",
       [&](const std::string& f) {
         std::string key = ReadText(m_a.publicKey);
         // Ten characters from the end lies in the base64 line of the key, not in the comment line
         // above it, which carries no key data.
         key[key.size() - 10] = '*';
         m_trust->TrustText("vendor.pub", key);
         // The signature itself is good. The update is refused because the only key in the folder
         // cannot be used, and the message has to name that key file.
         trusttest::Sign(m_a, f);
       },
       {},
       kImageRefused,
       kNotValid,
       "trusted key not used: " MIREL_TRUST_FOLDER "/trusted-keys/vendor.pub: not a minisign public key"},
      {"garbled key file given with --trusted-key",
       [&](const std::string& f) {
         // Sixty characters hold the comment line and just the first few characters of the key.
         // Unlike a bad file in the folder, a bad file named on the command line is an error of
         // its own, with its own message.
         WriteText(Path("bad.pub"), ReadText(m_a.publicKey).substr(0, 60));
         trusttest::Sign(m_a, f);
       },
       {"--trusted-key", "@bad"},
       kImageRefused,
       "Unable to use trusted key",
       "not a minisign public key"},
      {"unsigned under the policy",
       [&](const std::string&) {
         // A trusted key does not help a file without a signature: the policy alone decides, and
         // the message is kNotSigned.
         trustA();
         m_trust->Policy("require-signature=true\n");
       },
       {},
       kImageRefused,
       kNotSigned,
       ""},
      {"unsigned with --require-signature, no key",
       [&](const std::string&) {},
       {"--require-signature"},
       kImageRefused,
       kNotSigned,
       ""},
      {"signed, no trusted key at all: not checked",
       [&](const std::string& f) { trusttest::Sign(m_b, f); },
       {},
       kDone,
       "Programing Done",
       kNotChecked},
      {"signed, no trusted key, but signatures required",
       [&](const std::string& f) {
         // The file does carry a signature, so the refusal is kNotValid with kNotChecked as its
         // reason, not kNotSigned.
         m_trust->Policy("require-signature=true\n");
         trusttest::Sign(m_b, f);
       },
       {},
       kImageRefused,
       kNotValid,
       kNotChecked},
      {"a policy line not understood requires signatures",
       [&](const std::string&) { m_trust->Policy("require-signature = true\n"); },
       {},
       kImageRefused,
       kNotSigned,
       "not understood"},
  };
  // Seventeen bytes more than three blocks, so the update also has to deal with an end that does
  // not fill a block.
  const std::vector<uint8_t> image = MakeImage(3 * kBlock + 17);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_trust.reset();  // before the next one is made: it removes the folder
    // Assigning without the reset would build the new folder first and then destroy the old
    // object, which would remove the folder just made.
    m_trust = std::make_unique<trusttest::TrustFolder>(MIREL_TRUST_FOLDER);
    // A new name for each case: a signature lies beside its image as name.minisig, and one left by
    // an earlier case must not be found for a later image.
    const std::string path = File("image-" + std::to_string(++n) + ".dfu", Scrambled(image));
    c.prepare(path);
    Args args;
    // The table writes key files as placeholders. For the legacy case the arguments become
    // --trusted-key, the stranger's file, --trusted-key, the vendor's file, update, path: the
    // first key does not match and the second has to be tried.
    for (const std::string& option : c.options)
      args.push_back(option == "@a"     ? m_a.publicKey
                     : option == "@b"   ? m_b.publicKey
                     : option == "@bad" ? Path("bad.pub")
                                        : option);
    args.push_back("update");
    args.push_back(path);
    const harness::Outcome o = Flash({}, args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(Says(o.err, c.message)) << o.err;
    // An empty detail is found in every text, so this line demands something only of the cases
    // that name one.
    EXPECT_NE(o.err.find(c.detail), std::string::npos) << o.err;
    if (c.status == kDone) {
      ExpectUpdated(image);
      // A success with no detail must be silent about signatures. The signed but unchecked case
      // has a detail, kNotChecked, and is left out.
      if (*c.detail == '\0') {
        EXPECT_EQ(o.err.find("signature"), std::string::npos) << o.err;
      }
    } else {
      // Refused before any device was chosen: not even its information was asked for.
      EXPECT_TRUE(Frames().empty()) << o.err;
      EXPECT_TRUE(Dump().empty());
    }
  }
}

// --sha256: the file's digest (either case) or a refusal before any device
// is opened; a value that is not a digest is a usage error.
TEST_F(FlashTrust, Sha256OptionRefusesAnyOtherFile) {
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string digest = Sha256Sum(path);
  // Stops here if sha256sum failed, because the lines below index into the digest and cut it.
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string other = digest;
  // Changes one digit and is sure to change it: '0' becomes '1', anything else becomes '0'. The
  // value stays a well-formed digest, so it has to be refused as a mismatch and not as a usage
  // error.
  other[10] = other[10] == '0' ? '1' : '0';
  const struct {
    std::string value;
    const char* command;
    int status;
  } cases[] = {
      {digest, "update", kDone},
      {upper, "inspect", kDone},
      {other, "update", kImageRefused},
      {other, "inspect", kImageRefused},
      {digest.substr(1), "update", kUsage},
      {digest + "0", "update", kUsage},
      {"g" + digest.substr(1), "update", kUsage},
      {"", "update", kUsage},
      {digest, "list", kUsage},
  };
  // The malformed values are 63 digits, 65 digits, 64 characters starting with 'g', and nothing.
  // The last case has a good digest, but list takes no file to compare it with.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + " " + c.command);
    Args args = {"--sha256", c.value, c.command};
    if (std::string(c.command) != "list") args.push_back(path);
    const harness::Outcome o = Flash({}, args);
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == kImageRefused) {
      EXPECT_TRUE(Says(o.err, "Firmware File does not have the expected SHA-256")) << o.err;
      EXPECT_NE(o.err.find(digest), std::string::npos) << o.err;  // what it is
      EXPECT_NE(o.err.find(other), std::string::npos) << o.err;   // what was asked for
    }
    // Only a successful update may reach the device; inspect, refusals and usage errors must all
    // leave it without a frame.
    if (c.status == kDone && std::string(c.command) == "update")
      ExpectUpdated(image);
    else
      EXPECT_TRUE(Frames().empty()) << o.err;
  }
}

// inspect and the image event show the digest of the file as stored and
// the signature that verified: minisign's key id and the trusted comment.
TEST_F(FlashTrust, InspectAndImageEventShowDigestAndSignature) {
  m_trust->Trust(m_a.publicKey, "vendor.pub");
  const std::vector<uint8_t> image = MakeImage(20000);
  const std::string path = File("signed.dfu", Scrambled(image));
  ASSERT_TRUE(trusttest::Sign(m_a, path, false, kComment));
  // The same bytes as the signed file. The signature is kept in a file of its own, so one digest
  // serves for both.
  const std::string unsignedPath = File("unsigned.dfu", Scrambled(image));
  const std::string digest = Sha256Sum(path);
  // minisign names the key id in the public key's comment.
  const std::string keyText = ReadText(m_a.publicKey);
  const std::string marker = "minisign public key ";
  // In "untrusted comment: minisign public key ABCD" the id starts right after the marker and runs
  // to the end of the first line, giving "ABCD".
  const size_t idAt = keyText.find(marker) + marker.size();
  const std::string keyId = keyText.substr(idAt, keyText.find('\n') - idAt);

  const harness::Outcome text = Flash({"--no-device"}, {"inspect", path});
  EXPECT_EQ(text.status, kDone) << text.err;
  EXPECT_NE(text.out.find("SHA-256: " + digest + "\n"), std::string::npos) << text.out;
  // The line break in the expected text pins the end of the line, so a longer key id or an added
  // remark would fail.
  EXPECT_NE(text.out.find("Signature: verified, key " + keyId + "\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(std::string("Trusted comment: ") + kComment + "\n"), std::string::npos) << text.out;
  const harness::Outcome none = Flash({"--no-device"}, {"inspect", unsignedPath});
  EXPECT_EQ(none.status, kDone) << none.err;
  EXPECT_NE(none.out.find("SHA-256: " + digest + "\n"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("Signature: none\n"), std::string::npos) << none.out;

  const harness::Outcome o = Flash({}, {"--json", "update", path});
  EXPECT_EQ(o.status, kDone) << o.err;
  // An update reports more than one kind of event, so the image event is picked out; inspect below
  // prints a single line.
  const std::vector<json> events = EventsOf(JsonLines(o.out), "image");
  ASSERT_EQ(events.size(), 1u) << o.out;
  ExpectFields(events[0], {"event", "path", "sha256", "scrambled", "platform", "base", "length", "blocks", "signature",
                           "trust_folder"});
  EXPECT_EQ(events[0].value("sha256", ""), digest);
  ASSERT_TRUE(events[0]["signature"].is_object()) << o.out;
  ExpectFields(events[0]["signature"], {"key", "trusted_comment"});
  EXPECT_EQ(events[0]["signature"].value("key", ""), keyId);
  EXPECT_EQ(events[0]["signature"].value("trusted_comment", ""), kComment);
  ExpectUpdated(image);

  const harness::Outcome plain = Flash({"--no-device"}, {"--json", "inspect", unsignedPath});
  EXPECT_EQ(plain.status, kDone) << plain.err;
  const std::vector<json> lines = JsonLines(plain.out);
  ASSERT_EQ(lines.size(), 1u) << plain.out;
  // The same fields as for the signed file but without signature: an unsigned file has no such
  // field in its event.
  ExpectFields(lines[0],
               {"event", "path", "sha256", "scrambled", "platform", "base", "length", "blocks", "trust_folder"});
}

// Every refusal of a file, under --json, ends in an event whose detail is
// the very context standard error gives: which check refused it. A file
// refused for want of a signature names what required one.
TEST_F(FlashTrust, EveryRefusalsEventCarriesTheDetailStandardErrorGives) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock + 17);
  // Has the form of a digest, 64 hex digits, so it gets past the usage check and fails on the
  // comparison.
  std::string other = std::string(64, '0');
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> prepare;
    Args options;
    int status;
    const char* message;
    std::string names;  // in the detail
    // False only for the platform case: that refusal depends on the device's answer, which inspect
    // does not need.
    bool inspected;     // inspect refuses it too; else only update, in its result
  };
  const Case cases[] = {
      {"another digest",
       [](const std::string&) {},
       {"--sha256", other},
       kImageRefused,
       "Firmware File does not have the expected SHA-256",
       "not " + other,
       true},
      {"one byte flipped after signing",
       [&](const std::string& f) { SignedThenFlipped(f); },
       {},
       kImageRefused,
       kNotValid,
       "does not match the file",
       true},
      {"signed by a key that is not trusted",
       [&](const std::string& f) { SignedByAStranger(f); },
       {},
       kImageRefused,
       kNotValid,
       "which is not a trusted key",
       true},
      {"unsigned under the policy",
       [&](const std::string&) { m_trust->Policy("require-signature=true\n"); },
       {},
       kImageRefused,
       kNotSigned,
       "signatures are required by " MIREL_TRUST_FOLDER "/policy",
       true},
      {"unsigned with --require-signature",
       [](const std::string&) {},
       {"--require-signature"},
       kImageRefused,
       kNotSigned,
       "signatures are required by --require-signature",
       true},
      {"signed, no trusted key, the policy on",
       [&](const std::string& f) {
         m_trust->Policy("require-signature=true\n");
         // The trust folder holds no key, so the signature cannot be checked; the detail must
         // still say that the policy is what made this a refusal.
         trusttest::Sign(m_b, f);
       },
       {},
       kImageRefused,
       kNotValid,
       "signatures are required by " MIREL_TRUST_FOLDER "/policy",
       true},
      {"an unusable --trusted-key",
       [&](const std::string&) { WriteText(Path("bad.pub"), "not a key\n"); },
       {"--trusted-key", "@bad"},
       kImageRefused,
       "Unable to use trusted key",
       "not a minisign public key",
       true},
      {"a --trusted-key that is not there",
       [](const std::string&) {},
       {"--trusted-key", "@none"},
       kNoInput,
       "Unable to use trusted key",
       "No such file or directory",
       true},
      {"not an image",
       [](const std::string& f) { WriteText(f, std::string(300, 'x')); },
       {},
       kImageRefused,
       "Firmware File is wrong",
       "not a Mirel image",
       true},
      {"for another platform",
       [](const std::string&) {},
       {},
       kImageRefused,
       "Firmware is for a different Device",
       "device 0x0a0b",
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each command gets its own trust folder, image and preparation, so nothing that update leaves
    // behind can affect inspect.
    for (const char* command : {"update", "inspect"}) {
      if (!c.inspected && command == std::string("inspect")) continue;
      SCOPED_TRACE(std::string(c.name) + ", " + command);
      m_trust.reset();
      m_trust = std::make_unique<trusttest::TrustFolder>(MIREL_TRUST_FOLDER);
      const std::string path = File("image-" + std::to_string(++n) + ".dfu", image);
      // Runs after the image is written, so a case may also replace the whole file, as "not an
      // image" does.
      c.prepare(path);
      Args args = {"--json"};
      // @none becomes a path that no case writes, which gives kNoInput; @bad is written by its
      // case's prepare and is there but unusable, which gives kImageRefused.
      for (const std::string& option : c.options)
        args.push_back(option == "@bad" ? Path("bad.pub") : option == "@none" ? Path("none.pub") : option);
      args.push_back(command);
      args.push_back(path);
      // The emulated device reports another platform in every case. Where a case expects a
      // different message, the file or key check therefore has to come before the platform check.
      const harness::Outcome o = Flash({"--platform", "0x0A0B"}, args);
      EXPECT_EQ(o.status, c.status) << o.err;
      const std::vector<json> lines = JsonLines(o.out);
      // back() on an empty list is undefined, so the test stops if nothing was printed.
      ASSERT_FALSE(lines.empty()) << o.err;
      const json& last = lines.back();
      // A file refused on its own account ends in an error event. The platform mismatch is found
      // during the update of a device, so it ends in that device's result.
      EXPECT_EQ(last.value("event", ""), c.inspected ? "error" : "result") << last.dump();
      EXPECT_EQ(last.value("status", -1), c.status) << last.dump();
      EXPECT_EQ(last.value("message", ""), c.message) << last.dump();
      const std::string detail = last.value("detail", "");
      EXPECT_NE(detail.find(c.names), std::string::npos) << last.dump();
      // The detail is taken from the event and then looked for on standard error, so the two
      // cannot drift apart even where the table names only part of the text.
      EXPECT_TRUE(SaysWithDetail(o.err, c.message, detail)) << detail << "\n" << o.err;
      // Frames are not checked here, because the platform case has to hear from the device before
      // it can refuse.
      EXPECT_TRUE(Dump().empty());
    }
  }
}

// The folder this build reads its trust settings from: named by the help,
// and by inspect with the keys it found there (on standard error, and in
// the image event).
TEST_F(FlashTrust, HelpAndInspectNameTheTrustFolder) {
  for (const Args& help : {Args{"--help"}, Args{"help", "update"}, Args{"help", "inspect"}, Args{"help", "station"}}) {
    SCOPED_TRACE(help.back());
    const harness::Outcome o = Flash({"--no-device"}, help);
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_NE(o.out.find(MIREL_TRUST_FOLDER "/trusted-keys/"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find(MIREL_TRUST_FOLDER "/policy"), std::string::npos) << o.out;
  }

  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  const struct {
    const char* name;
    std::function<void()> prepare;
    Args options;
    // Counts usable keys in the folder only. In the third case two good keys and broken.pub give
    // 2, and the key given with --trusted-key is not added, even though it is also in the folder.
    int keys;  // found in the folder
    const char* says;
  } cases[] = {
      {"empty", [] {}, {}, 0, ": no trusted key"},
      {"one key, and its README",
       [&] {
         m_trust->Trust(m_a.publicKey, "vendor.pub");
         // A file that is no key file by its name: it is neither counted nor complained of in the
         // expected line.
         m_trust->TrustText("README", "not a key\n");
       },
       {},
       1,
       ": 1 trusted key"},
      {"two keys, one more not usable, and one given",
       [&] {
         m_trust->Trust(m_a.publicKey, "vendor.pub");
         m_trust->Trust(m_b.publicKey, "stranger.pub");
         m_trust->TrustText("broken.pub", "not a key\n");
       },
       {"--trusted-key", m_a.publicKey},
       2,
       ": 2 trusted keys, and 1 given with --trusted-key"},
      {"the policy on",
       [&] {
         m_trust->Trust(m_a.publicKey, "vendor.pub");
         m_trust->Policy("require-signature=true\n");
       },
       {},
       1,
       ": 1 trusted key; its policy requires signatures"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m_trust.reset();
    // As in the tables above, the old folder is gone before this one is made, so each case starts
    // without keys or policy.
    m_trust = std::make_unique<trusttest::TrustFolder>(MIREL_TRUST_FOLDER);
    c.prepare();
    const std::string said = std::string("mirel-flash: trust folder ") + MIREL_TRUST_FOLDER + c.says;
    // Said for a refused file too (here: unsigned under the policy), so
    // that it shows where the keys and the policy came from.
    const bool refused = c.says == std::string(": 1 trusted key; its policy requires signatures");
    const harness::Outcome text = Flash({"--no-device"}, With(c.options, {"inspect", path}));
    EXPECT_EQ(text.status, refused ? kImageRefused : kDone) << text.err;
    const std::vector<std::string> err = harness::Lines(text.err);
    // Compared with whole lines: ": 1 trusted key" must not pass for the longer line that goes on
    // about the policy.
    EXPECT_NE(std::find(err.begin(), err.end(), said), err.end()) << text.err;
    if (!refused) {
      const harness::Outcome o = Flash({"--no-device"}, With(c.options, {"--json", "inspect", path}));
      EXPECT_EQ(o.status, kDone) << o.err;
      const std::vector<json> lines = JsonLines(o.out);
      ASSERT_EQ(lines.size(), 1u) << o.out;
      ASSERT_TRUE(lines[0]["trust_folder"].is_object()) << o.out;
      ExpectFields(lines[0]["trust_folder"], {"path", "keys"});
      EXPECT_EQ(lines[0]["trust_folder"].value("path", ""), MIREL_TRUST_FOLDER);
      // A missing count reads as -1, which no case expects, so the first case's 0 cannot pass by
      // default.
      EXPECT_EQ(lines[0]["trust_folder"].value("keys", -1), c.keys);
    }
  }
}

}  // namespace
}  // namespace flashtest
