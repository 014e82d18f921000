// The rules of one update run, shared by the dialog and mirel-flash: which
// files are taken, how an image is recognised and checked against a
// device, what is erased, and how the blocks are cut and sent. The front
// ends only decide when each step runs and how its outcome is shown.
#pragma once

#include "kpFirmwareTrust.h"
#include "kpUsbUpdateDevice.h"

#include <cstdint>
#include <string>

// The device both front ends look for.
constexpr uint16_t kMirelVendorId = 0x1781;
constexpr uint16_t kMirelProductId = 0x0B40;

// The texts both front ends show for the outcomes of a run.
inline constexpr char kpTextNoDevice[] = "Unable to find device";
// A device that Windows has bound no driver to: libusb reaches it through
// WinUSB, which the project's driver file binds.
inline constexpr char kpTextNoDriver[] =
    "The device has no driver\n"
    "Install the driver file mirel-winusb.inf (as an administrator: pnputil /add-driver mirel-winusb.inf /install) "
    "and plug the device in again.";
inline constexpr char kpTextEraseFailed[] = "Device Erase Failed";
inline constexpr char kpTextProgramError[] = "Programming Error";
inline constexpr char kpTextDone[] = "Programing Done";
inline constexpr char kpTextNoMemory[] = "Not enough memory for a Firmware File";

// The outcome of checking a file or an image.
enum class kpVerdict {
  Ok,
  Missing,        // the file does not exist
  Unreadable,     // not a regular file, or the read failed or did not match its length
  TooBig,         // longer than kImageMaxSize
  Wrong,          // not an image, or it would not fit the address space
  OtherPlatform,  // meant for another platform than the device's
  Unsigned,       // no signature, and one is required
  BadSignature,   // a signature that is malformed, by a key not trusted, or does not match
};

// The dialog's text for a verdict other than Ok.
const char* kpVerdictText(kpVerdict verdict);

// What a recognised image will do on the device.
struct kpImagePlan {
  bool scrambled = false;  // the file was stored scrambled
  uint16_t platform = 0;
  uint32_t baseAddress = 0;  // erase start; block 0 goes here
  uint32_t length = 0;       // bytes of the image; the erase length
  uint32_t Blocks() const;   // program frames the image needs
};

// Limits on a file before and after it is read: a length the buffer cannot
// hold is TooBig, a negative one (the length could not be found) or a read
// that returned another count than the length is Unreadable.
kpVerdict kpCheckFileLength(int64_t length);
kpVerdict kpCheckFileRead(int64_t length, int64_t bytesRead);

// Reads a whole firmware file into `buffer` (kImageMaxSize bytes) and sets
// `*length`. Only a regular file is read, without waiting on it, and only
// when it holds exactly the bytes its length says; `*error`
// (when given) gets the errno behind Missing or Unreadable, 0 otherwise.
kpVerdict kpReadImageFile(const char* path, unsigned char* buffer, uint32_t* length, int* error);

// Recognises the image (descrambling it in place when it is stored
// scrambled) and checks that every block, padded, has an address. `plan`
// is written only on Ok.
kpVerdict kpPrepareImage(unsigned char* image, uint32_t length, kpImagePlan* plan);
// Which check found an image Wrong, for a front end that says so.
enum class kpWrongReason {
  None,
  TooShort,          // fewer bytes than the header needs
  NotAnImage,        // no image header, plain or scrambled
  PastAddressSpace,  // the last byte, or the last block padded, would pass 0xFFFFFFFF
};
// As above; `*reason` tells why when the verdict is Wrong, else None.
kpVerdict kpPrepareImage(unsigned char* image, uint32_t length, kpImagePlan* plan, kpWrongReason* reason);
// Ok when the image is meant for a device of this platform.
kpVerdict kpCheckPlatform(const kpImagePlan& plan, uint16_t devicePlatform);

// The erase that a run starts with: the image's exact length from its base
// address. The device's result (negative: failed).
int kpEraseFor(kpUsbUpdateDevice& device, const kpImagePlan& plan);
// Programs the block that starts at image offset `offset` (a multiple of
// kpUsbUpdateDevice::BLOCK_SIZE below plan.length) with the image bytes
// left there; Program pads a partial block with 0xFF. The device's result.
int kpProgramBlockAt(kpUsbUpdateDevice& device, const kpImagePlan& plan, const unsigned char* image, uint32_t offset);
// The offset of the block after the one at `offset`.
constexpr uint32_t kpNextBlock(uint32_t offset) {
  return offset + kpUsbUpdateDevice::BLOCK_SIZE;
}

// What a run trusts: the keys and the policy of the installation's trust
// folder (kpTrustFolder(): trusted-keys/*.pub and policy), to which
// mirel-flash adds its own.
inline constexpr char kpTrustedKeysFolder[] = "trusted-keys";
inline constexpr char kpPolicyFile[] = "policy";
struct kpTrust {
  kpTrustedKeys keys;
  bool requireSignature = false;
  std::string requiredBy;  // what requires signatures: the policy file's path, or an option
  std::vector<std::string> policyProblems;
};
kpTrust kpLoadTrust(const std::string& folder);

// How a file read stands with its signature (FILE.minisig beside it).
struct kpTrustOutcome {
  kpVerdict verdict = kpVerdict::Ok;  // Ok, Unsigned or BadSignature
  std::string detail;                 // which check refused it, or why the signature was not checked
  bool signedFile = false;            // a signature file is there
  bool verified = false;              // a trusted key verified it, trusted comment included
  bool unchecked = false;             // not checked: no trusted key is configured
  std::string keyId;                  // of the signature, once verified (as minisign prints it)
  std::string trustedComment;         // once verified
};
// The check both front ends make right after the file is read, before the
// image is recognised: over the bytes as stored, so a refused file never
// reaches the device. A signature is checked whenever any trusted key is
// configured; with none it is not checked, unless signatures are required
// (an unchecked signature must not satisfy the policy).
kpTrustOutcome kpCheckTrust(const std::string& path, const unsigned char* bytes, uint32_t length, const kpTrust& trust);

// Why a connection could not be made, for the user.
const char* kpOpenFailureText(kpUsbDevice::Failure failure);
