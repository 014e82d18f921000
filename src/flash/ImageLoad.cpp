/*
 * Reads an image file into memory, has the shared update rules check it, and words the outcome for
 * the user. LoadImage runs the read and then the check, each giving a verdict, and turns the final
 * verdict into an exit status, a text and a context line. The other functions derive address
 * ranges and the JSON event from the plan of an accepted image.
 */
#include "ImageLoad.h"

#include "ExitStatus.h"
#include "Text.h"
#include "encryption.h"

#include <cerrno>
#include <cstring>
#include <new>

namespace flash {

namespace {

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

std::string FileContext(const std::string& path, kpVerdict verdict, kpWrongReason reason, int error) {
  const std::string context = Printable(path);
  // The verdicts with their own wording come first; `error` is looked at for the remaining ones.
  if (verdict == kpVerdict::TooBig) return context + ": more than " + std::to_string(kImageMaxSize) + " bytes";
  if (verdict == kpVerdict::Wrong) return context + ": " + WrongText(reason);
  // Tested before the general case, so that strerror's text for EINVAL is not shown.
  if (error == EINVAL) return context + ": not a regular file";
  if (error != 0) return context + ": " + std::strerror(error);
  if (verdict == kpVerdict::Unreadable) return context + ": the bytes read did not match its length";
  return context;
}

}  // namespace

LoadedImage LoadImage(const std::string& path) {
  LoadedImage image;
  // With nothrow, a failed allocation becomes kExitSystem instead of an exception.
  image.bytes.reset(new (std::nothrow) unsigned char[kImageMaxSize]);
  if (!image.bytes) {
    image.status = kExitSystem;
    image.text = kpTextNoMemory;
    return image;
  }
  int error = 0;
  kpVerdict verdict = kpReadImageFile(path.c_str(), image.bytes.get(), &image.length, &error);
  kpWrongReason reason = kpWrongReason::None;
  // Runs after a good read, since it needs the bytes and length from it.
  if (verdict == kpVerdict::Ok) verdict = kpPrepareImage(image.bytes.get(), image.length, &image.plan, &reason);
  image.status = StatusFor(verdict);
  if (verdict != kpVerdict::Ok) {
    image.text = kpVerdictText(verdict);
    image.context = FileContext(path, verdict, reason, error);
  }
  return image;
}

uint64_t LastImageByte(const kpImagePlan& plan) {
  return uint64_t{plan.baseAddress} + plan.length - 1;
}

// Counts the last block as full, so this can lie beyond LastImageByte; 64-bit arithmetic keeps the
// sum from wrapping.
uint64_t PaddedEnd(const kpImagePlan& plan) {
  return uint64_t{plan.baseAddress} + uint64_t{plan.Blocks()} * kpUsbUpdateDevice::BLOCK_SIZE - 1;
}

Json ImageEvent(const std::string& path, const kpImagePlan& plan) {
  return Json{
      {"event", "image"},         {"path", path},          {"scrambled", plan.scrambled}, {"platform", plan.platform},
      {"base", plan.baseAddress}, {"length", plan.length}, {"blocks", plan.Blocks()}};
}

}  // namespace flash
