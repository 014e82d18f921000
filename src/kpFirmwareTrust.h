// Trust in a firmware file: its SHA-256 as stored, and detached signatures
// in minisign's format checked against the keys an installation trusts.
// Pure functions over bytes and files, on libsodium; no toolkit, no device.
// Which outcome a run takes from them is a run rule (kpUpdateRules.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// 64 lowercase hexadecimal digits of the SHA-256 of `size` bytes.
std::string kpSha256Hex(const unsigned char* bytes, size_t size);

// minisign's sizes (Ed25519 keys and signatures, 8-byte key ids).
constexpr size_t kpMinisignKeyIdSize = 8;
constexpr size_t kpMinisignPublicKeySize = 32;
constexpr size_t kpMinisignSignatureSize = 64;
// The signature file sits beside the file it signs, under this suffix.
inline constexpr char kpMinisignSuffix[] = ".minisig";
// Longer key or signature files are not what minisign writes (its comments
// are limited to 1024 bytes each); nothing larger is read.
constexpr size_t kpMinisignFileMaxSize = 4096;

using kpMinisignKeyId = std::array<uint8_t, kpMinisignKeyIdSize>;

struct kpMinisignKey {
  kpMinisignKeyId id{};
  std::array<uint8_t, kpMinisignPublicKeySize> publicKey{};
};

struct kpMinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 of the file; "Ed" (legacy): over the file
  kpMinisignKeyId keyId{};
  std::array<uint8_t, kpMinisignSignatureSize> signature{};
  std::string trustedComment;                                      // after "trusted comment: "
  std::array<uint8_t, kpMinisignSignatureSize> globalSignature{};  // over signature || trustedComment
};

// The key id as minisign prints it: upper-case hexadecimal, no leading zeros.
std::string kpKeyIdText(const kpMinisignKeyId& id);

// Strict parsers of the two files exactly as the minisign tool writes them
// (an untrusted comment line, then the base64 lines; only the very last
// line break may be missing). False, with the reason in `*why`, for
// anything else; the output is written only on success.
bool kpParseMinisignKey(std::string_view text, kpMinisignKey* key, std::string* why);
bool kpParseMinisignSignature(std::string_view text, kpMinisignSignature* signature, std::string* why);

// True when `key` made `signature` over the `size` bytes and over its
// trusted comment; else false with which check failed in `*why`.
bool kpVerifyMinisign(const kpMinisignSignature& signature, const kpMinisignKey& key, const unsigned char* bytes,
                      size_t size, std::string* why);

// Reads a small file (at most `maxSize` bytes; only a regular file, without
// waiting). False with errno in `*error` (EFBIG when longer).
bool kpReadSmallFile(const std::string& path, size_t maxSize, std::string* text, int* error);

// The keys a run trusts. A file that was meant as a key and cannot be used
// trusts nothing, but still counts as configured, so that signatures are
// checked (and fail) rather than pass unchecked; its problem is kept for
// the user.
struct kpTrustedKeys {
  std::vector<kpMinisignKey> keys;
  std::vector<std::string> problems;  // "PATH: reason"
  bool Configured() const { return !keys.empty() || !problems.empty(); }
};

// Adds one public key file. False (its problem added) when it cannot be
// read or is not a minisign public key; `*error` (when given) gets the
// errno of a failed read, 0 otherwise.
bool kpAddTrustedKeyFile(const std::string& path, kpTrustedKeys* keys, int* error = nullptr);
// Adds every file named *.pub in `folder`, in name order; other names (its
// README) are not keys. A missing folder adds nothing; one that cannot be
// read is a problem.
void kpAddTrustedKeyFolder(const std::string& folder, kpTrustedKeys* keys);

// The policy file: lines "require-signature=true" or "=false", blank lines
// and '#' comments. A missing file sets nothing. One that cannot be read,
// or holds any other line, requires signatures (a policy that is not
// understood must not open what it may have closed) and adds its problem.
struct kpTrustPolicy {
  bool requireSignature = false;
  std::vector<std::string> problems;
};
kpTrustPolicy kpReadTrustPolicy(const std::string& path);

// The folder of the installation's trust settings, holding trusted-keys/
// and policy. Each program names its own: kpTrustFolder.cpp is compiled
// into it with MIREL_TRUST_FOLDER (the build's sysconfdir for the programs
// installed, a folder of the build tree for tests).
const char* kpTrustFolder();
