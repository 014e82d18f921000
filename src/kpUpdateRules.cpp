/*
 * Turns the steps of an update run into verdicts and texts, leaving message boxes and the order of
 * a run to the caller. An image is read into the caller's buffer, checked against the trust
 * settings, then prepared in place, which fills the plan that the platform check, the erase and
 * the block writes work from. Signatures cover the file's bytes as stored, so kpCheckTrust must
 * see the buffer before kpPrepareImage changes it.
 */
#include "kpUpdateRules.h"

#include "encryption.h"
#include "platform/Files.h"
#include "platform/Folders.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// One past the last 32-bit address; 64 bits wide because 2^32 does not fit in uint32_t.
constexpr uint64_t kAddressSpace = uint64_t{1} << 32;
constexpr uint32_t kBlockSize = kpUsbUpdateDevice::BLOCK_SIZE;

// Little-endian whatever the host's byte order; the caller makes sure that two bytes are there.
uint16_t FirstWord(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

const char* kpVerdictText(kpVerdict verdict) {
  switch (verdict) {
    case kpVerdict::Ok:
      return "";
    case kpVerdict::Missing:
    case kpVerdict::Unreadable:
      return "Unable to read Firmware File";
    case kpVerdict::TooBig:
      return "Firmware File is too big";
    case kpVerdict::Wrong:
      return "Firmware File is wrong";
    case kpVerdict::OtherPlatform:
      return "Firmware is for a different Device";
    case kpVerdict::Unsigned:
      return "Firmware File is not signed";
    case kpVerdict::BadSignature:
      return "Firmware File signature is not valid";
  }
  // Reached only by a value without a case above; with no default label, compilers can warn about
  // a verdict that has no text.
  return "";
}

// A partial last block counts as one: with 256-byte blocks, 1000 bytes are 3 full blocks and 232
// bytes more, so 4.
uint32_t kpImagePlan::Blocks() const {
  return length / kBlockSize + (length % kBlockSize != 0 ? 1 : 0);
}

kpVerdict kpCheckFileLength(int64_t length) {
  if (length < 0) return kpVerdict::Unreadable;
  if (length > int64_t{kImageMaxSize}) return kpVerdict::TooBig;
  return kpVerdict::Ok;
}

kpVerdict kpCheckFileRead(int64_t length, int64_t bytesRead) {
  return bytesRead == length ? kpVerdict::Ok : kpVerdict::Unreadable;
}

// `buffer` must hold kImageMaxSize bytes, as the length check is what bounds the reads. `*length`
// is written only on Ok, while a failed read may leave part of the file in the buffer.
kpVerdict kpReadImageFile(const char* path, unsigned char* buffer, uint32_t* length, int* error) {
  int ignored = 0;
  int& why = error ? *error : ignored;
  why = 0;
  platform::ReadableFile file;
  why = file.Open(path);
  if (why != 0) return why == ENOENT ? kpVerdict::Missing : kpVerdict::Unreadable;
  const int64_t size = file.Size();
  const kpVerdict limit = kpCheckFileLength(size);
  if (limit != kpVerdict::Ok) return limit;

  int64_t done = 0;
  // A read may return less than asked, so each goes on where the last ended. An early end leaves
  // `done` below `size`, which kpCheckFileRead turns into Unreadable.
  while (done < size) {
    const int64_t n = file.Read(buffer + done, static_cast<size_t>(size - done), &why);
    if (n < 0) return kpVerdict::Unreadable;
    if (n == 0) break;  // the file shrank under us
    done += n;
  }
  const kpVerdict read = kpCheckFileRead(size, done);
  if (read != kpVerdict::Ok) return read;
  // More bytes than its length: it grew while it was read, or (a kernel
  // file) has no true length. Either way what was read is not the file.
  unsigned char more;
  if (file.Read(&more, 1, &why) != 0) return kpVerdict::Unreadable;
  *length = static_cast<uint32_t>(done);
  return kpVerdict::Ok;
}

kpVerdict kpPrepareImage(unsigned char* image, uint32_t length, kpImagePlan* plan) {
  kpWrongReason ignored;
  return kpPrepareImage(image, length, plan, &ignored);
}

kpVerdict kpPrepareImage(unsigned char* image, uint32_t length, kpImagePlan* plan, kpWrongReason* reason) {
  *reason = kpWrongReason::None;
  // Taken before PrepareImage descrambles the image in place, after which the magic no longer
  // tells the two kinds apart. The length test keeps FirstWord inside the buffer.
  const bool scrambled = length >= 2 && FirstWord(image) != kImageMagic;
  ImageInfo info;
  if (!PrepareImage(image, length, &info)) {
    // PrepareImage leaves a header it found in place (descrambled): then it
    // was the address that did not fit.
    if (length < kImageHeaderSize)
      *reason = kpWrongReason::TooShort;
    else
      *reason = FirstWord(image) == kImageMagic ? kpWrongReason::PastAddressSpace : kpWrongReason::NotAnImage;
    return kpVerdict::Wrong;
  }
  // Filled apart from `*plan`, which stays untouched if the last check fails.
  kpImagePlan checked;
  checked.scrambled = scrambled;
  checked.platform = info.platform;
  checked.baseAddress = info.baseAddress;
  checked.length = length;
  // The last block is sent whole: its padding must not wrap to address 0,
  // where nothing was erased.
  if (info.baseAddress + uint64_t{checked.Blocks()} * kBlockSize > kAddressSpace) {
    *reason = kpWrongReason::PastAddressSpace;
    // Base 0xFFFFFF80 with 100 bytes ends at 0xFFFFFFE4, but its one 256-byte block would end at
    // 0x100000080.
    return kpVerdict::Wrong;
  }
  *plan = checked;
  return kpVerdict::Ok;
}

kpVerdict kpCheckPlatform(const kpImagePlan& plan, uint16_t devicePlatform) {
  return plan.platform == devicePlatform ? kpVerdict::Ok : kpVerdict::OtherPlatform;
}

int kpEraseFor(kpUsbUpdateDevice& device, const kpImagePlan& plan) {
  return device.Erase(plan.baseAddress, plan.length);
}

int kpProgramBlockAt(kpUsbUpdateDevice& device, const kpImagePlan& plan, const unsigned char* image, uint32_t offset) {
  if (offset >= plan.length) return kpUsbUpdateDevice::ERR_WRITE;  // past the image: nothing to send
  // Only the last block can be shorter: of 1000 bytes, offset 768 leaves 232. The check above
  // keeps the subtraction from wrapping.
  const uint32_t length = std::min(plan.length - offset, kBlockSize);
  return device.Program(plan.baseAddress + offset, image + offset, length);
}

namespace {

// Which setting refused an unsigned file: the user is to know where to look.
std::string RequiredText(const kpTrust& trust) {
  const std::string required = "signatures are required";
  return trust.requiredBy.empty() ? required : required + " by " + trust.requiredBy;
}

}  // namespace

kpTrust kpLoadTrust(const std::string& folder) {
  kpTrust trust;
  kpAddTrustedKeyFolder(platform::JoinPath(folder, kpTrustedKeysFolder), &trust.keys);
  const std::string policyPath = platform::JoinPath(folder, kpPolicyFile);
  kpTrustPolicy policy = kpReadTrustPolicy(policyPath);
  trust.requireSignature = policy.requireSignature;
  // A policy file that was not understood also requires signatures, so it is named here too.
  if (policy.requireSignature) trust.requiredBy = policyPath;
  trust.policyProblems = std::move(policy.problems);
  return trust;
}

// Without a signature file, or without a configured key, the outcome keeps its initial verdict
// unless signatures are required. Past those two cases the verdict is BadSignature until a trusted
// key with the signature's id verifies it, so each early return there refuses the file.
kpTrustOutcome kpCheckTrust(const std::string& path, const unsigned char* bytes, uint32_t length,
                            const kpTrust& trust) {
  kpTrustOutcome outcome;
  const std::string signaturePath = path + kpMinisignSuffix;
  std::string text;
  int error = 0;
  const bool read = kpReadSmallFile(signaturePath, kpMinisignFileMaxSize, &text, &error);
  // Only ENOENT means unsigned: a signature file that is there but unreadable or too long must not
  // pass for a missing one.
  if (!read && error == ENOENT) {
    if (trust.requireSignature) {
      outcome.verdict = kpVerdict::Unsigned;
      outcome.detail = "no " + signaturePath + ", and " + RequiredText(trust);
    }
    return outcome;
  }
  outcome.signedFile = true;
  if (!trust.keys.Configured()) {
    outcome.unchecked = true;
    outcome.detail = signaturePath + " was not checked: no trusted key is configured";
    if (trust.requireSignature) {
      outcome.verdict = kpVerdict::BadSignature;
      outcome.detail += ", and " + RequiredText(trust);
    }
    return outcome;
  }
  outcome.verdict = kpVerdict::BadSignature;
  if (!read) {
    outcome.detail =
        signaturePath + ": " + (error == EFBIG ? "too long for a minisign signature" : std::strerror(error));
    return outcome;
  }
  kpMinisignSignature signature;
  std::string why;
  if (!kpParseMinisignSignature(text, &signature, &why)) {
    outcome.detail = signaturePath + ": not a minisign signature: " + why;
    return outcome;
  }
  const std::string id = kpKeyIdText(signature.keyId);
  bool known = false;
  for (const kpMinisignKey& key : trust.keys.keys) {
    // Several trusted keys may share an id, so a failed check goes on to the next one, and
    // `detail` keeps the last failure.
    if (key.id != signature.keyId) continue;
    known = true;
    if (kpVerifyMinisign(signature, key, bytes, length, &why)) {
      outcome.verdict = kpVerdict::Ok;
      outcome.verified = true;
      outcome.keyId = id;
      outcome.trustedComment = signature.trustedComment;
      outcome.detail.clear();
      return outcome;
    }
    outcome.detail = signaturePath + ": " + why;
  }
  if (!known) outcome.detail = signaturePath + ": signed by key " + id + ", which is not a trusted key";
  return outcome;
}

const char* kpOpenFailureText(kpUsbDevice::Failure failure) {
  switch (failure) {
    case kpUsbDevice::Failure::AccessDenied:
      return "Access to the device was denied\n"
             "Install the udev rule for 1781:0b40 and plug the device in again.";
    case kpUsbDevice::Failure::Busy:
      return "The device is in use by another program";
    case kpUsbDevice::Failure::NoDriver:
      return kpTextNoDriver;
    default:
      return kpTextNoDevice;
  }
}
