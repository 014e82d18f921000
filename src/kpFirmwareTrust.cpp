/*
 * Checks a file's bytes against a minisign signature and gathers the keys and the policy for that
 * check. Key and signature texts go through SplitLines and DecodeBase64 into fixed-size fields;
 * kpVerifyMinisign takes the parsed pair and checks the file first, the trusted comment second.
 * The parsers return false with a reason in `why` and write their result only when the whole text
 * is accepted. The key and policy loaders instead collect problems in the struct they fill, so one
 * bad key file does not stop the rest of its folder.
 */
#include "kpFirmwareTrust.h"

#include "platform/Files.h"
#include "platform/Folders.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// What minisign writes.
constexpr char kUntrustedPrefix[] = "untrusted comment: ";
constexpr char kTrustedPrefix[] = "trusted comment: ";
constexpr char kKeyAlgorithm[] = "Ed";
constexpr char kLegacyAlgorithm[] = "Ed";   // the signature is over the file
constexpr char kPrehashAlgorithm[] = "ED";  // over the BLAKE2b-512 of the file
constexpr size_t kAlgorithmSize = 2;
constexpr size_t kPrehashSize = crypto_generichash_BYTES_MAX;  // 64
// Algorithm, key id, then key: with minisign's sizes 2 + 8 + 32 = 42 bytes, and 2 + 8 + 64 = 74
// for the signature line.
constexpr size_t kKeyBytes = kAlgorithmSize + kpMinisignKeyIdSize + kpMinisignPublicKeySize;
constexpr size_t kSignatureBytes = kAlgorithmSize + kpMinisignKeyIdSize + kpMinisignSignatureSize;
constexpr size_t kKeyLines = 2;
constexpr size_t kSignatureLines = 4;

constexpr char kKeySuffix[] = ".pub";
constexpr char kPolicyRequire[] = "require-signature=true";
constexpr char kPolicyAllow[] = "require-signature=false";
constexpr char kPolicyComment = '#';

static_assert(kPrehashSize == 64, "minisign prehashes with BLAKE2b-512");

// libsodium picks its implementations once; every entry point here calls
// this first (sodium_init may be called again and from any thread).
void SodiumReady() {
  static const int ready = sodium_init();
  (void)ready;
}

// Base64 characters for `bytes` bytes, padded, as minisign writes them.
constexpr size_t Base64Length(size_t bytes) {
  // Rounds up to whole groups of three: 42 bytes give 44 / 3 * 4 = 56 characters, 74 bytes give
  // 100.
  return (bytes + 2) / 3 * 4;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The lines of `text`, which must be exactly `count` lines each ended by a
// line break (the last one may lack it).
bool SplitLines(std::string_view text, size_t count, std::vector<std::string_view>* lines, std::string* why) {
  // The views point into `text`, which must outlive them. A final line break adds no line, but a
  // second one after it does: two lines followed by an empty one count as three. A carriage return
  // stays part of its line, so a key file with CRLF endings fails the base64 length check.
  lines->clear();
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines->push_back(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  if (lines->size() == count) return true;
  *why = "it has " + std::to_string(lines->size()) + " lines, not " + std::to_string(count);
  return false;
}

// Exactly `size` bytes from exactly Base64Length(size) characters of
// standard, padded base64, with no stray bits.
bool DecodeBase64(std::string_view text, unsigned char* out, size_t size, const char* what, std::string* why) {
  const size_t expected = Base64Length(size);
  if (text.size() != expected) {
    *why =
        std::string(what) + " is " + std::to_string(text.size()) + " characters long, not " + std::to_string(expected);
    return false;
  }
  size_t decoded = 0;
  const char* end = nullptr;
  // The length alone is not enough: 56 characters ending in one "=" decode to 41 bytes, not 42,
  // which `decoded` shows. As `end` is passed, libsodium stops at a foreign character without
  // failing, so `end` must be compared too.
  if (sodium_base642bin(out, size, text.data(), text.size(), nullptr, &decoded, &end, sodium_base64_VARIANT_ORIGINAL) !=
          0 ||
      decoded != size || end != text.data() + text.size()) {
    *why = std::string(what) + " is not valid base64";
    return false;
  }
  return true;
}

bool Fail(std::string* why, std::string reason) {
  *why = std::move(reason);
  return false;
}

}  // namespace

std::string kpSha256Hex(const unsigned char* bytes, size_t size) {
  SodiumReady();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, bytes, size);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

std::string kpKeyIdText(const kpMinisignKeyId& id) {
  // minisign prints the id as a little-endian number in upper-case
  // hexadecimal, without leading zeros.
  uint64_t value = 0;
  // Starts from the last byte, the most significant: 34 12 followed by zeros gives 1234.
  for (size_t i = id.size(); i-- > 0;) value = value << 8 | id[i];
  char text[2 * kpMinisignKeyIdSize + 1];
  std::snprintf(text, sizeof text, "%" PRIX64, value);
  return text;
}

bool kpParseMinisignKey(std::string_view text, kpMinisignKey* key, std::string* why) {
  SodiumReady();
  std::vector<std::string_view> lines;
  if (!SplitLines(text, kKeyLines, &lines, why)) return false;
  if (!StartsWith(lines[0], kUntrustedPrefix)) return Fail(why, "the first line is not an untrusted comment");
  unsigned char raw[kKeyBytes];
  if (!DecodeBase64(lines[1], raw, sizeof raw, "the key line", why)) return false;
  if (std::memcmp(raw, kKeyAlgorithm, kAlgorithmSize) != 0) return Fail(why, "the key is not an Ed25519 key");
  kpMinisignKey parsed;
  std::memcpy(parsed.id.data(), raw + kAlgorithmSize, kpMinisignKeyIdSize);
  std::memcpy(parsed.publicKey.data(), raw + kAlgorithmSize + kpMinisignKeyIdSize, kpMinisignPublicKeySize);
  *key = parsed;
  return true;
}

bool kpParseMinisignSignature(std::string_view text, kpMinisignSignature* signature, std::string* why) {
  SodiumReady();
  std::vector<std::string_view> lines;
  if (!SplitLines(text, kSignatureLines, &lines, why)) return false;
  if (!StartsWith(lines[0], kUntrustedPrefix)) return Fail(why, "the first line is not an untrusted comment");
  unsigned char raw[kSignatureBytes];
  if (!DecodeBase64(lines[1], raw, sizeof raw, "the signature line", why)) return false;
  kpMinisignSignature parsed;
  // The two markers differ only in the case of the second letter, so the bytes are compared
  // exactly. The choice decides whether kpVerifyMinisign checks a digest or the file itself.
  if (std::memcmp(raw, kPrehashAlgorithm, kAlgorithmSize) == 0)
    parsed.prehashed = true;
  else if (std::memcmp(raw, kLegacyAlgorithm, kAlgorithmSize) != 0)
    return Fail(why, "the signature algorithm is neither ED nor Ed");
  std::memcpy(parsed.keyId.data(), raw + kAlgorithmSize, kpMinisignKeyIdSize);
  std::memcpy(parsed.signature.data(), raw + kAlgorithmSize + kpMinisignKeyIdSize, kpMinisignSignatureSize);
  if (!StartsWith(lines[2], kTrustedPrefix)) return Fail(why, "the third line is not a trusted comment");
  // Kept byte for byte without the prefix, since these exact bytes are covered by the global
  // signature; trimming them would make that check fail.
  parsed.trustedComment = std::string(lines[2].substr(std::strlen(kTrustedPrefix)));
  if (!DecodeBase64(lines[3], parsed.globalSignature.data(), kpMinisignSignatureSize, "the comment signature line",
                    why))
    return false;
  *signature = std::move(parsed);
  return true;
}

bool kpVerifyMinisign(const kpMinisignSignature& signature, const kpMinisignKey& key, const unsigned char* bytes,
                      size_t size, std::string* why) {
  SodiumReady();
  const std::string id = kpKeyIdText(signature.keyId);
  // Compared first so that the reason tells a different key from a changed file.
  if (signature.keyId != key.id) return Fail(why, "it names key " + id + ", not key " + kpKeyIdText(key.id));
  int verified;
  if (signature.prehashed) {
    unsigned char digest[kPrehashSize];
    crypto_generichash(digest, sizeof digest, bytes, size, nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest, key.publicKey.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, size, key.publicKey.data());
  }
  if (verified != 0) return Fail(why, "the signature by key " + id + " does not match the file");
  // The trusted comment is signed together with the signature itself.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  // Signature first, comment after it: the order is part of what was signed, and another order
  // would not verify.
  global.insert(global.end(), signature.trustedComment.begin(), signature.trustedComment.end());
  if (crypto_sign_verify_detached(signature.globalSignature.data(), global.data(), global.size(),
                                  key.publicKey.data()) != 0)
    return Fail(why, "the trusted comment does not match its signature by key " + id);
  return true;
}

bool kpReadSmallFile(const std::string& path, size_t maxSize, std::string* text, int* error) {
  *error = 0;
  platform::ReadableFile file;
  *error = file.Open(path);
  if (*error != 0) return false;
  // One byte more than allowed tells a file that is too long.
  std::string read(maxSize + 1, '\0');
  size_t done = 0;
  // Read may return less than asked, so it is called until the buffer is full or 0 marks the end.
  // With maxSize 4 the buffer holds 5: a 4-byte file ends with `done` at 4 and is accepted, a
  // longer one reaches 5 and gives EFBIG.
  while (done < read.size()) {
    const int64_t n = file.Read(&read[done], read.size() - done, error);
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  if (done > maxSize) {
    *error = EFBIG;
    return false;
  }
  read.resize(done);
  *text = std::move(read);
  return true;
}

bool kpAddTrustedKeyFile(const std::string& path, kpTrustedKeys* keys, int* error) {
  int ignored = 0;
  // Lets the rest write to `why` whether or not the caller passed `error`. A file that reads but
  // does not parse has its reason in `problems`, not in the error number.
  int& why = error ? *error : ignored;
  std::string text;
  if (!kpReadSmallFile(path, kpMinisignFileMaxSize, &text, &why)) {
    keys->problems.push_back(path + ": " +
                             (why == EFBIG ? std::string("too long for a minisign public key") : std::strerror(why)));
    return false;
  }
  kpMinisignKey key;
  std::string reason;
  if (!kpParseMinisignKey(text, &key, &reason)) {
    keys->problems.push_back(path + ": not a minisign public key: " + reason);
    return false;
  }
  keys->keys.push_back(key);
  return true;
}

void kpAddTrustedKeyFolder(const std::string& folder, kpTrustedKeys* keys) {
  std::vector<std::string> entries;
  const int error = platform::ListFolder(folder, &entries);
  if (error != 0) {
    // A folder that does not exist means no keys and is no problem; other errors are recorded.
    if (error != ENOENT) keys->problems.push_back(folder + ": " + std::strerror(error));
    return;
  }
  std::vector<std::string> names;
  for (const std::string& name : entries) {
    const size_t suffix = std::strlen(kKeySuffix);
    if (name.size() > suffix && name.compare(name.size() - suffix, suffix, kKeySuffix) == 0) names.push_back(name);
  }
  // Gives the keys and problems the same order on each run, whatever order the folder is listed
  // in.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) kpAddTrustedKeyFile(platform::JoinPath(folder, name), keys);
}

// Doubt leads to requiring signatures: an unreadable or overlong file and a line not understood
// set requireSignature, and no line sets it back to false. A missing file leaves the defaults.
// Lines must match exactly, so a trailing blank or carriage return makes one not understood.
kpTrustPolicy kpReadTrustPolicy(const std::string& path) {
  kpTrustPolicy policy;
  std::string text;
  int error = 0;
  // A policy file is a few lines; a longer one is not ours.
  if (!kpReadSmallFile(path, kpMinisignFileMaxSize, &text, &error)) {
    if (error == ENOENT) return policy;
    policy.requireSignature = true;
    policy.problems.push_back(path + ": " + (error == EFBIG ? std::string("too long") : std::strerror(error)) +
                              "; signatures are required");
    return policy;
  }
  size_t at = 0;
  int number = 0;
  while (at < text.size()) {
    // On a last line without a break find gives npos, and min turns that into the text's size;
    // `at` then passes the end and the loop stops.
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (line.empty() || line[0] == kPolicyComment) continue;
    if (line == kPolicyRequire) {
      policy.requireSignature = true;
    } else if (line == kPolicyAllow) {
      // Only a line that says so turns it off; a later line may turn it on.
    } else {
      policy.requireSignature = true;
      policy.problems.push_back(path + ":" + std::to_string(number) +
                                ": not understood (only require-signature=true or =false); signatures are required");
    }
  }
  return policy;
}
