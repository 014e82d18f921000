/*
 * Loads a firmware file in stages, each of which can end the load: read, digest, trust settings,
 * signature, recognition. LoadImage runs them in that order on one buffer, and the order matters
 * because the last stage changes the bytes in place. A stage that fails goes through Refused,
 * which puts an exit status, a headline and a context into the result. The remaining functions
 * describe a loaded image or the trust folder for messages and events.
 */
#include "run/ImageLoad.h"

#include "output/ExitStatus.h"
#include "output/Text.h"
#include "encryption.h"
#include "kpFirmwareTrust.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

namespace flash {

namespace {

constexpr char kTextDigestDiffers[] = "Firmware File does not have the expected SHA-256";
constexpr char kTextBadTrustedKey[] = "Unable to use trusted key";

std::string WrongText(kpWrongReason reason) {
  switch (reason) {
    case kpWrongReason::TooShort:
      return "too short: an image header needs " + std::to_string(kImageHeaderSize) + " bytes";
    case kpWrongReason::NotAnImage:
      return "not a Mirel image, plain or scrambled";
    case kpWrongReason::PastAddressSpace:
      return "it would pass the end of the address space";
    case kpWrongReason::None:
      break;
  }
  return "not a Mirel image";
}

// The verdict is looked at before the error number: TooBig and Wrong explain themselves, and the
// error matters for what is left. EINVAL gets words of its own, since the system's text for it
// would not tell the user that the path is no regular file.
std::string FileContext(const std::string& path, kpVerdict verdict, kpWrongReason reason, int error) {
  const std::string context = Printable(path);
  if (verdict == kpVerdict::TooBig) return context + ": more than " + std::to_string(kImageMaxSize) + " bytes";
  if (verdict == kpVerdict::Wrong) return context + ": " + WrongText(reason);
  if (error == EINVAL) return context + ": not a regular file";
  if (error != 0) return context + ": " + std::strerror(error);
  if (verdict == kpVerdict::Unreadable) return context + ": the bytes read did not match its length";
  return context;
}

std::string Lower(std::string text) {
  // Through unsigned char, because tolower is undefined for negative values other than EOF, which
  // a plain char can hold.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes the image over and hands it back, so what earlier stages filled in, such as the digest or
// the trust folder, is still there beside the refusal.
LoadedImage Refused(LoadedImage image, int status, const std::string& text, const std::string& context) {
  image.status = status;
  image.text = text;
  image.context = context;
  return image;
}

constexpr char kRequireSignatureOption[] = "--require-signature";

std::string KeysText(size_t keys) {
  if (keys == 0) return "no trusted key";
  return std::to_string(keys) + (keys == 1 ? " trusted key" : " trusted keys");
}

// The installation's trust settings and the command line's, each problem
// said, and what was read where in `*folder`. Empty when a key named on
// the command line cannot be used: that refuses the run (`*refusal` set).
kpTrust LoadTrust(const FileChecks& checks, Output& output, TrustFolderRead* folder, LoadedImage* refusal) {
  // The folder's key count and policy are noted here, before the command line adds to `trust`.
  // Later they could not be told apart from --trusted-key and --require-signature.
  kpTrust trust = kpLoadTrust(kpTrustFolder());
  *folder = TrustFolderRead{true, kpTrustFolder(), trust.keys.keys.size(), 0, trust.requireSignature};
  for (const std::string& problem : trust.keys.problems) output.Message("trusted key not used: " + Printable(problem));
  for (const std::string& problem : trust.policyProblems) output.Message(Printable(problem));
  for (const std::string& path : checks.trustedKeys) {
    int error = 0;
    if (!kpAddTrustedKeyFile(path, &trust.keys, &error)) {
      // An error number means the key file could not be read; without one, the file was read but
      // holds no usable key. `folder->given` stays 0 on this way out.
      refusal->status = error != 0 ? kExitNoFile : kExitImageRefused;
      refusal->text = kTextBadTrustedKey;
      refusal->context = Printable(trust.keys.problems.back());
      return trust;
    }
  }
  // The growth of the key list: 2 keys from the folder and 3 in the list now make 1 given.
  folder->given = trust.keys.keys.size() - folder->keys;
  if (checks.requireSignature) {
    trust.requireSignature = true;
    // Names each source of the demand, the option first and then what already required a
    // signature, joined by "and".
    trust.requiredBy = trust.requiredBy.empty() ? kRequireSignatureOption
                                                : std::string(kRequireSignatureOption) + " and " + trust.requiredBy;
  }
  return trust;
}

}  // namespace

LoadedImage LoadImage(const std::string& path, const FileChecks& checks, Output& output) {
  LoadedImage image;
  // Room for the largest image is taken at once, and a failed allocation becomes an ordinary
  // refusal instead of an exception. The buffer is not cleared: its content counts up to `length`.
  image.bytes.reset(new (std::nothrow) unsigned char[kImageMaxSize]);
  if (!image.bytes) return Refused(std::move(image), kExitSystem, kpTextNoMemory, "");
  int error = 0;
  kpVerdict verdict = kpReadImageFile(path.c_str(), image.bytes.get(), &image.length, &error);
  if (verdict != kpVerdict::Ok)
    return Refused(std::move(image), StatusFor(verdict), kpVerdictText(verdict),
                   FileContext(path, verdict, kpWrongReason::None, error));
  // Has to come before kpPrepareImage, which may rewrite the buffer; afterwards the digest would
  // no longer be that of the file.
  image.sha256 = kpSha256Hex(image.bytes.get(), image.length);
  const std::string named = Printable(path) + ", SHA-256 " + image.sha256;

  // Digest and signature are of the bytes as stored, before the image is
  // recognised (which descrambles it in place).
  if (!checks.sha256.empty() && Lower(checks.sha256) != image.sha256)
    return Refused(std::move(image), kExitImageRefused, kTextDigestDiffers,
                   Printable(path) + ": its SHA-256 is " + image.sha256 + ", not " + Lower(checks.sha256));
  // Kept apart from `image`, whose trustFolder LoadTrust fills in the same call; its status stays
  // 0 unless a key from the command line failed.
  LoadedImage keyRefusal;
  const kpTrust trust = LoadTrust(checks, output, &image.trustFolder, &keyRefusal);
  if (keyRefusal.status != kExitOk)
    return Refused(std::move(image), keyRefusal.status, keyRefusal.text, keyRefusal.context);
  image.trust = kpCheckTrust(path, image.bytes.get(), image.length, trust);
  if (image.trust.verdict != kpVerdict::Ok)
    return Refused(std::move(image), StatusFor(image.trust.verdict), kpVerdictText(image.trust.verdict),
                   named + ": " + Printable(image.trust.detail));
  // The verdict was Ok without a signature check, so the load goes on, but the user is told.
  if (image.trust.unchecked) output.Message(Printable(image.trust.detail));

  kpWrongReason reason = kpWrongReason::None;
  // Fills the plan and descrambles in place, so from here on the buffer no longer matches sha256
  // when the file was scrambled.
  verdict = kpPrepareImage(image.bytes.get(), image.length, &image.plan, &reason);
  if (verdict != kpVerdict::Ok)
    return Refused(std::move(image), StatusFor(verdict), kpVerdictText(verdict), FileContext(path, verdict, reason, 0));
  return image;
}

uint64_t LastImageByte(const kpImagePlan& plan) {
  // Widened to 64 bits before adding, so an image that ends at the top of a 32-bit address space
  // does not wrap. The length must not be 0. Base 0x1000 and length 0x20 give 0x101F.
  return uint64_t{plan.baseAddress} + plan.length - 1;
}

uint64_t PaddedEnd(const kpImagePlan& plan) {
  // Counts whole blocks, so it lies past LastImageByte when the last block is only partly filled.
  return uint64_t{plan.baseAddress} + uint64_t{plan.Blocks()} * kpUsbUpdateDevice::BLOCK_SIZE - 1;
}

// With both kinds of key and a policy: "trust folder F: 2 trusted keys, and 1 given with
// --trusted-key; its policy requires signatures".
std::string TrustFolderText(const TrustFolderRead& folder) {
  std::string text = "trust folder " + Printable(folder.path) + ": " + KeysText(folder.keys);
  if (folder.given > 0) text += ", and " + std::to_string(folder.given) + " given with --trusted-key";
  if (folder.policyRequires) text += "; its policy requires signatures";
  return text;
}

Json ImageEvent(const std::string& path, const LoadedImage& image) {
  const kpImagePlan& plan = image.plan;
  Json event{{"event", "image"},          {"path", path},
             {"sha256", image.sha256},    {"scrambled", plan.scrambled},
             {"platform", plan.platform}, {"base", plan.baseAddress},
             {"length", plan.length},     {"blocks", plan.Blocks()}};
  // The key and its comment appear only for a verified signature; an image accepted without one
  // has no "signature" member.
  if (image.trust.verified)
    event["signature"] = Json{{"key", image.trust.keyId}, {"trusted_comment", image.trust.trustedComment}};
  event["trust_folder"] = Json{{"path", image.trustFolder.path}, {"keys", image.trustFolder.keys}};
  return event;
}

}  // namespace flash
