// The minisign parsers, the verification and the trust rules over what the
// real minisign tool writes: what users' own signing produces is accepted,
// and every damaged or foreign piece is refused with its reason.
#include "kpFirmwareTrust.h"
#include "kpUpdateRules.h"
#include "trust_fixture.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace {

using trusttest::KeyPair;
using trusttest::ReadText;
using trusttest::WriteText;

// Signed into s_hashed and s_legacy as their trusted comment; the tests expect it back unchanged.
constexpr char kComment[] = "release 2.1 for board rev C";

// Gives the lines without their line breaks. Text after the last break is dropped: "a\nb" gives
// only "a". A '\r' stays part of its line.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  return lines;
}

// Ends each line with a break, so it undoes SplitLines for a text that itself ends with one.
std::string JoinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

std::string Decode(const std::string& base64) {
  // Base64 decodes to fewer bytes than it has characters, so this buffer is large enough until the
  // real length is known.
  std::string bytes(base64.size(), '\0');
  size_t length = 0;
  // No characters are ignored, and the null end pointer makes libsodium fail unless the whole line
  // was read.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), base64.data(), base64.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  bytes.resize(length);
  return bytes;
}

std::string Encode(const std::string& bytes) {
  // The size counts the closing NUL that libsodium writes: the 42 bytes of a key need 56
  // characters, so 57 here.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(text.size() - 1);  // its NUL
  return text;
}

// Line `n` of the text changed by `change`.
std::string WithLine(const std::string& text, size_t n, const std::function<void(std::string&)>& change) {
  std::vector<std::string> lines = SplitLines(text);
  // at() throws if the text has no line n, so a wrong index fails the test instead of reading out
  // of range.
  change(lines.at(n));
  return JoinLines(lines);
}

// Line `n` (base64) decoded, changed and encoded again.
std::string WithBytes(const std::string& text, size_t n, const std::function<void(std::string&)>& change) {
  // The changed bytes go back as well-formed base64, so a parser gets past that check and has to
  // judge the content. Bytes 0 and 1 are the algorithm; the key id starts at byte 2.
  return WithLine(text, n, [&](std::string& line) {
    std::string bytes = Decode(line);
    change(bytes);
    line = Encode(bytes);
  });
}

// The last data character before the padding, with bits set that the
// padding says are not there.
std::string StrayBits(const std::string& line) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string changed = line;
  // The line must contain a '='. With a single one, as after the 74 bytes of a signature line, the
  // character before it carries four data bits and two zero bits.
  const size_t last = changed.find_first_of('=') - 1;
  // This sets one of the two unused bits: 'Q' (16) becomes 'R' (17). A lax decoder would read the
  // same bytes from both.
  changed[last] = kAlphabet[kAlphabet.find(changed[last]) | 1];
  return changed;
}

// Makes two key pairs and three signatures of one file once for the whole suite, as each needs a
// run of the signing tool. The tests share these statics, so they damage copies of the texts and
// bytes. Only the .minisig beside s_file changes between tests, and whoever writes it removes it
// again.
class TrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place, so this has to be a writable array.
    char folder[] = "/tmp/mirel-trust-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    s_folder = folder;
    s_a = trusttest::MakeKeys(s_folder, "a");
    s_b = trusttest::MakeKeys(s_folder, "b");
    s_file = s_folder + "/image.dfu";
    std::string bytes;
    // 13 and 256 share no factor, so the bytes run through all 256 values, NUL and line breaks
    // included, before they repeat.
    for (int i = 0; i < 5000; ++i) bytes += char(i * 13 % 256);
    WriteText(s_file, bytes);
    // All three signings leave their result in the same .minisig file, so each text is read before
    // the next signing.
    ASSERT_TRUE(trusttest::Sign(s_a, s_file, false, kComment));
    s_hashed = ReadText(s_file + ".minisig");
    ASSERT_TRUE(trusttest::Sign(s_a, s_file, true, kComment));
    s_legacy = ReadText(s_file + ".minisig");
    ASSERT_TRUE(trusttest::Sign(s_b, s_file));
    s_byB = ReadText(s_file + ".minisig");
    // The tests start without a signature file; TrustOutcomes puts the one it needs there.
    std::filesystem::remove(s_file + ".minisig");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(s_folder); }

  static kpMinisignKey Key(const KeyPair& keys) {
    kpMinisignKey key;
    std::string why;
    // EXPECT does not end the test: after a refusal the caller goes on with whatever the parser
    // left in key.
    EXPECT_TRUE(kpParseMinisignKey(ReadText(keys.publicKey), &key, &why)) << why;
    return key;
  }
  // For texts that must parse, including the damaged ones whose fault only Verify can find.
  static kpMinisignSignature Signature(const std::string& text) {
    kpMinisignSignature signature;
    std::string why;
    EXPECT_TRUE(kpParseMinisignSignature(text, &signature, &why)) << why;
    return signature;
  }
  // Reads the file anew at each call, so a test can damage its copy without touching the shared
  // one.
  static std::string Bytes() { return ReadText(s_file); }
  static bool Verify(const kpMinisignSignature& signature, const kpMinisignKey& key, const std::string& bytes,
                     std::string* why) {
    return kpVerifyMinisign(signature, key, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), why);
  }

  static std::string s_folder, s_file, s_hashed, s_legacy, s_byB;
  static KeyPair s_a, s_b;
};

std::string TrustTest::s_folder, TrustTest::s_file, TrustTest::s_hashed, TrustTest::s_legacy, TrustTest::s_byB;
KeyPair TrustTest::s_a, TrustTest::s_b;

// minisign leaves out leading zeros; so do we, so that the ids match.
TEST_F(TrustTest, KeyIdsReadAsMinisignPrintsThem) {
  // The id is stored low byte first, so the text starts with the last byte, 0x13.
  EXPECT_EQ(kpKeyIdText({0xA6, 0xF0, 0xF9, 0x19, 0xBF, 0x5E, 0xB5, 0x13}), "13B55EBF19F9F0A6");
  // The last byte 0x0B gives "B", not "0B", which leaves 15 digits. Only the leading zero goes:
  // the 0x07 inside still reads "07".
  EXPECT_EQ(kpKeyIdText({0xE4, 0x79, 0x2E, 0x8C, 0x07, 0x28, 0x16, 0x0B}), "B1628078C2E79E4");
}

TEST_F(TrustTest, Sha256IsTheKnownDigest) {
  EXPECT_EQ(kpSha256Hex(reinterpret_cast<const unsigned char*>("abc"), 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A null pointer with length 0 is valid input and gives the digest of the empty message.
  EXPECT_EQ(kpSha256Hex(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Both forms minisign writes verify, the trusted comment as given; the key
// id reads as minisign prints it in the key's comment.
TEST_F(TrustTest, MinisignOutputInBothFormsVerifies) {
  const kpMinisignKey key = Key(s_a);
  const std::string keyText = ReadText(s_a.publicKey);
  // The line break in the search text makes sure that the id ends there and is not just the start
  // of a longer one.
  EXPECT_NE(keyText.find("minisign public key " + kpKeyIdText(key.id) + "\n"), std::string::npos) << keyText;
  for (const std::string* text : {&s_hashed, &s_legacy}) {
    const kpMinisignSignature signature = Signature(*text);
    // Comparing the addresses tells which of the two texts this round has; only s_hashed is the
    // prehashed form.
    EXPECT_EQ(signature.prehashed, text == &s_hashed);
    EXPECT_EQ(signature.trustedComment, kComment);
    EXPECT_EQ(signature.keyId, key.id);
    std::string why;
    EXPECT_TRUE(Verify(signature, key, Bytes(), &why)) << why;
  }
  // Only the last line break may be missing.
  kpMinisignKey again;
  std::string why;
  EXPECT_TRUE(kpParseMinisignKey(keyText.substr(0, keyText.size() - 1), &again, &why)) << why;
  kpMinisignSignature signature;
  EXPECT_TRUE(kpParseMinisignSignature(s_hashed.substr(0, s_hashed.size() - 1), &signature, &why)) << why;
}

TEST_F(TrustTest, ParsersRefuseAnythingButWhatMinisignWrites) {
  const std::string key = ReadText(s_a.publicKey);
  // Each case changes a real file in one way and names the check that must catch it, so a refusal
  // for some other reason fails the test.
  struct Case {
    const char* name;
    bool isKey;
    std::string text;
    const char* reason;  // a part of the reason given
  };
  // A key has two lines and a signature four. Cutting 5 characters off the key takes its line
  // break and 4 of its 56 base64 characters; the remaining 52 are still whole groups of four, so
  // only the length check sees it. A '\r' counts as a character, which makes its line one too
  // long. Putting 'A' for the '=' keeps the length right, so there the base64 check has to refuse.
  const Case cases[] = {
      {"empty key", true, "", "0 lines"},
      {"key cut after its comment", true, SplitLines(key)[0] + "\n", "1 lines"},
      {"key line cut short", true, key.substr(0, key.size() - 5) + "\n", "characters long"},
      {"key with a garbled character", true, WithLine(key, 1, [](std::string& l) { l[10] = '*'; }), "base64"},
      {"key with CRLF line ends", true,
       WithLine(WithLine(key, 0, [](std::string& l) { l += '\r'; }), 1, [](std::string& l) { l += '\r'; }),
       "characters long"},
      {"key of another algorithm", true, WithBytes(key, 1, [](std::string& b) { b[1] = 'x'; }), "Ed25519"},
      {"key without its comment line", true, SplitLines(key)[1] + "\n", "1 lines"},
      {"key with a line after it", true, key + "more\n", "3 lines"},
      {"key comment renamed", true, WithLine(key, 0, [](std::string& l) { l[0] = 'U'; }), "untrusted comment"},
      {"signature file read as a key", true, s_hashed, "4 lines"},
      {"empty signature", false, "", "0 lines"},
      {"signature cut after two lines", false, JoinLines({SplitLines(s_hashed)[0], SplitLines(s_hashed)[1]}),
       "2 lines"},
      {"signature cut inside its last line", false, s_hashed.substr(0, s_hashed.size() - 30), "characters long"},
      {"signature line garbled", false, WithLine(s_hashed, 1, [](std::string& l) { l[40] = '!'; }), "base64"},
      {"signature line with stray bits", false, WithLine(s_hashed, 1, [](std::string& l) { l = StrayBits(l); }),
       "base64"},
      {"signature line without padding", false, WithLine(s_hashed, 1, [](std::string& l) { l.back() = 'A'; }),
       "base64"},
      {"comment signature garbled", false, WithLine(s_hashed, 3, [](std::string& l) { l[3] = '-'; }), "base64"},
      {"signature of another algorithm", false, WithBytes(s_hashed, 1, [](std::string& b) { b[1] = 'X'; }),
       "algorithm"},
      {"trusted comment line renamed", false, WithLine(s_hashed, 2, [](std::string& l) { l[0] = 'T'; }),
       "trusted comment"},
      {"untrusted comment line missing", false,
       JoinLines({SplitLines(s_hashed)[1], SplitLines(s_hashed)[2], SplitLines(s_hashed)[3]}), "3 lines"},
      {"signature with CRLF line ends", false, WithLine(s_hashed, 1, [](std::string& l) { l += '\r'; }),
       "characters long"},
      {"key file read as a signature", false, key, "2 lines"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    kpMinisignKey parsedKey;
    kpMinisignSignature parsedSignature;
    const bool accepted = c.isKey ? kpParseMinisignKey(c.text, &parsedKey, &why)
                                  : kpParseMinisignSignature(c.text, &parsedSignature, &why);
    EXPECT_FALSE(accepted);
    // Looks for a part of the reason only, so the wording around it may change.
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// The expected reasons also fix the order of the checks: key id first, then the file, then the
// trusted comment. s_byB fails all three against key a and must be reported for its id; aIdBKey
// gets past the id and must be reported for the file, although its comment signature does not
// match either.
TEST_F(TrustTest, VerificationSaysWhichCheckFailed) {
  const kpMinisignKey a = Key(s_a), b = Key(s_b);
  kpMinisignKey aIdBKey = b;  // another key that claims a's id
  aIdBKey.id = a.id;
  std::string tampered = Bytes();
  // One flipped bit in the middle keeps the length, so only the signature can show the change.
  tampered[tampered.size() / 2] ^= 0x01;
  // Turns the final 'C' of the comment into 'B': still one printable line, so the parser accepts
  // it.
  const std::string comment = WithLine(s_hashed, 2, [](std::string& l) { l.back() ^= 0x01; });
  const std::string legacyComment = WithLine(s_legacy, 2, [](std::string& l) { l += " (final)"; });
  // Byte 2 is the first of the key id. The signature bytes after the id stay as they were.
  const std::string otherId = WithBytes(s_hashed, 1, [](std::string& bytes) { bytes[2] ^= 0x01; });
  struct Case {
    const char* name;
    std::string signature;
    kpMinisignKey key;
    std::string bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"by another key", s_byB, a, Bytes(), "names key"},
      {"naming another key id", otherId, a, Bytes(), "names key"},
      {"key id that another key claims", s_hashed, aIdBKey, Bytes(), "does not match the file"},
      {"tampered file", s_hashed, a, tampered, "does not match the file"},
      {"tampered file, legacy", s_legacy, a, tampered, "does not match the file"},
      {"one byte more", s_hashed, a, Bytes() + "x", "does not match the file"},
      {"trusted comment changed", comment, a, Bytes(), "trusted comment does not match"},
      {"trusted comment added to, legacy", legacyComment, a, Bytes(), "trusted comment does not match"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    // Signature() expects the text to parse, so the refusal here comes from the verification and
    // not from the parser.
    EXPECT_FALSE(Verify(Signature(c.signature), c.key, c.bytes, &why));
    EXPECT_NE(why.find(c.reason), std::string::npos) << why;
  }
}

// The outcome both front ends take: which verdict each combination of
// keys, policy and signature gives, and what is shown of it.
TEST_F(TrustTest, TrustOutcomes) {
  // Broken stands for a key file that could not be read as a key: a recorded problem, but no key.
  enum class Keys { None, A, Broken, BrokenAndA };
  struct Case {
    const char* name;
    Keys keys;
    bool require;
    const std::string* signature;  // null: none
    // The last three fields are expected results. `unchecked` marks a signature that is there
    // while no key is configured to check it with.
    kpVerdict verdict;
    bool verified;
    bool unchecked;
  };
  // '#' is not a base64 character, so this text cannot even be parsed.
  const std::string garbled = WithLine(s_hashed, 1, [](std::string& l) { l[5] = '#'; });
  // A missing signature is refused only under the policy, even when a key is present. One that is
  // there must verify as soon as a key or a broken key file exists: the same garbled text is Ok
  // with Keys::None and BadSignature with Keys::A.
  const Case cases[] = {
      {"no keys, no policy, unsigned", Keys::None, false, nullptr, kpVerdict::Ok, false, false},
      {"no keys, no policy, signed", Keys::None, false, &s_hashed, kpVerdict::Ok, false, true},
      {"no keys, no policy, garbled signature", Keys::None, false, &garbled, kpVerdict::Ok, false, true},
      {"no keys, policy, unsigned", Keys::None, true, nullptr, kpVerdict::Unsigned, false, false},
      {"no keys, policy, signed: nothing to check it with", Keys::None, true, &s_hashed, kpVerdict::BadSignature, false,
       true},
      {"key, unsigned", Keys::A, false, nullptr, kpVerdict::Ok, false, false},
      {"key, policy, unsigned", Keys::A, true, nullptr, kpVerdict::Unsigned, false, false},
      {"key, signed", Keys::A, false, &s_hashed, kpVerdict::Ok, true, false},
      {"key, policy, signed legacy", Keys::A, true, &s_legacy, kpVerdict::Ok, true, false},
      {"key, signed by another", Keys::A, false, &s_byB, kpVerdict::BadSignature, false, false},
      {"key, garbled signature", Keys::A, false, &garbled, kpVerdict::BadSignature, false, false},
      // A key file that is not usable still makes signatures count.
      {"broken key, signed", Keys::Broken, false, &s_hashed, kpVerdict::BadSignature, false, false},
      {"broken key, unsigned", Keys::Broken, false, nullptr, kpVerdict::Ok, false, false},
      {"broken key beside the right one", Keys::BrokenAndA, false, &s_hashed, kpVerdict::Ok, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kpTrust trust;
    // The trust is put together by hand, so the outcome does not depend on how kpLoadTrust reads a
    // folder.
    if (c.keys == Keys::A || c.keys == Keys::BrokenAndA) trust.keys.keys.push_back(Key(s_a));
    if (c.keys == Keys::Broken || c.keys == Keys::BrokenAndA) trust.keys.problems.push_back("x.pub: not a key");
    trust.requireSignature = c.require;
    // kpCheckTrust is given only the path of the image and finds the signature beside it. The file
    // left by the case before must be replaced or removed; removing one that is not there is no
    // error.
    if (c.signature)
      WriteText(s_file + ".minisig", *c.signature);
    else
      std::filesystem::remove(s_file + ".minisig");
    const std::string bytes = Bytes();
    const kpTrustOutcome outcome =
        kpCheckTrust(s_file, reinterpret_cast<const unsigned char*>(bytes.data()), uint32_t(bytes.size()), trust);
    EXPECT_EQ(outcome.verdict, c.verdict) << outcome.detail;
    EXPECT_EQ(outcome.verified, c.verified);
    EXPECT_EQ(outcome.unchecked, c.unchecked);
    // Says only that a signature file is present, so it is true for a garbled one too.
    EXPECT_EQ(outcome.signedFile, c.signature != nullptr);
    // The key id and the comment are given only after verification; before that, anyone could have
    // written them.
    EXPECT_EQ(outcome.keyId, c.verified ? kpKeyIdText(Key(s_a).id) : "");
    EXPECT_EQ(outcome.trustedComment, c.verified ? kComment : "");
    // A refusal must come with a text that can be shown to the user.
    if (c.verdict != kpVerdict::Ok) {
      EXPECT_FALSE(outcome.detail.empty());
    }
  }
  std::filesystem::remove(s_file + ".minisig");
}

// The folder: *.pub files only, in name order; one that is not a key is a
// problem that names it. The policy: only the lines it knows; any other
// requires signatures.
TEST_F(TrustTest, TrustFolderAndPolicy) {
  const std::string folder = s_folder + "/etc";
  {
    // The inner block ends the life of `trust` before the last checks, which need a folder without
    // keys or policy.
    trusttest::TrustFolder trust(folder);
    // Added b before a, so the order expected below can only come from the names.
    trust.Trust(s_b.publicKey, "vendor-b.pub");
    trust.Trust(s_a.publicKey, "vendor-a.pub");
    trust.TrustText("README", "not a key\n");
    // Has ".pub" inside its name but not at the end, so it must be passed over without a problem.
    trust.TrustText("old.pub.dpkg-old", "not a key either\n");
    // Two lines with a proper comment, but the second is far too short for a key.
    trust.TrustText("broken.pub", "untrusted comment: x\nRWQ=\n");
    const kpTrust loaded = kpLoadTrust(folder);
    // ASSERT, because the lines below index into the list.
    ASSERT_EQ(loaded.keys.keys.size(), 2u);
    EXPECT_EQ(loaded.keys.keys[0].id, Key(s_a).id);
    EXPECT_EQ(loaded.keys.keys[1].id, Key(s_b).id);
    ASSERT_EQ(loaded.keys.problems.size(), 1u);
    EXPECT_NE(loaded.keys.problems[0].find(folder + "/trusted-keys/broken.pub: not a minisign public key"),
              std::string::npos)
        << loaded.keys.problems[0];
    // With no policy written yet, signatures are optional, and its absence is not a problem.
    EXPECT_FALSE(loaded.requireSignature);
    EXPECT_TRUE(loaded.policyProblems.empty());

    struct Policy {
      const char* text;
      bool require;
      size_t problems;
    };
    // Comments, blank lines and a missing last line break are fine. Spaces around '=' or a value
    // other than true and false make the line unknown. An unknown line outweighs a valid one:
    // "require-signature=false" followed by "verbose=1" still requires signatures.
    const Policy policies[] = {
        {"require-signature=true\n", true, 0},
        {"require-signature=true", true, 0},
        {"# a station\n\nrequire-signature=true\n", true, 0},
        {"require-signature=false\n", false, 0},
        {"", false, 0},
        {"require-signature = true\n", true, 1},
        {"require-signature=yes\n", true, 1},
        {"require-signature=false\nverbose=1\n", true, 1},
    };
    for (const Policy& p : policies) {
      SCOPED_TRACE(p.text);
      // The keys in the folder stay the same from case to case; only the policy text changes.
      trust.Policy(p.text);
      const kpTrust withPolicy = kpLoadTrust(folder);
      EXPECT_EQ(withPolicy.requireSignature, p.require);
      EXPECT_EQ(withPolicy.policyProblems.size(), p.problems);
    }
  }
  // Nothing there: nothing trusted, nothing required, nothing to say.
  const kpTrust none = kpLoadTrust(folder);
  EXPECT_FALSE(none.keys.Configured());
  EXPECT_FALSE(none.requireSignature);
  // In the cases above a policy problem goes with required signatures, so a missing policy must
  // not count as one.
  EXPECT_TRUE(none.policyProblems.empty());
}

}  // namespace
