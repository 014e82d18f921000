// list, info and inspect: they read and tell, and change nothing.
#include "cli/Commands.h"
#include "cli/OptionTable.h"

#include "run/Devices.h"
#include "output/ExitStatus.h"
#include "run/ImageLoad.h"
#include "run/Selection.h"
#include "output/Text.h"

namespace flash {

namespace {

// The order matters: "none" is what remains when the signature was neither verified nor left
// unchecked.
std::string SignatureText(const kpTrustOutcome& trust) {
  if (trust.verified) return "verified, key " + trust.keyId;
  if (trust.unchecked) return "not checked (no trusted key is configured)";
  return "none";
}

// minisign's own trusted comment separates its fields with tabs.
std::string Untabbed(std::string text) {
  // `text` is a copy, so the caller's comment keeps its tabs.
  for (char& c : text)
    if (c == '\t') c = ' ';
  return text;
}

}  // namespace

int RunList(const Options& options, Output& output, const StopSignals& stop) {
  Gathering gathering;
  gathering.waitSeconds = options.waitSeconds;
  const Attached attached = AttachedDevices(gathering, stop);
  if (attached.status == kExitInterrupted) return output.Fail(kExitInterrupted, kTextInterrupted);
  if (attached.status != kExitOk) return output.Fail(attached.status, attached.text, attached.context);
  // The list was taken once, before the loop; a device plugged in meanwhile is not shown.
  for (const kpUsbDevice::Location& where : attached.devices) {
    // Stops are tested on both sides of Probe: here so that no further device is probed, and below
    // because the signal may come during the probe.
    if (stop.Requested()) return output.Fail(kExitInterrupted, kTextInterrupted);
    // Leaving the loop this way ends with kExitOk, unlike an interruption.
    if (output.ReaderGone()) break;  // nobody reads the rest
    const DeviceRecord record = Probe(where);
    if (stop.Requested()) return output.Fail(kExitInterrupted, kTextInterrupted);  // at once, not one line more
    if (output.Json())
      output.Event(DeviceEvent(record));
    else
      output.Line(ListLine(record));
  }
  return kExitOk;
}

int RunInfo(const Options& options, Output& output, const StopSignals& stop) {
  Choice choice = ChooseDevice(WantedBy(options, DevicePickers(options.command)), stop);
  if (choice.status != kExitOk) return output.Fail(choice.status, choice.text, choice.context, choice.port);
  // The record was filled while the device was being chosen, so the device can be released before
  // anything is printed. `device` may be used here only because the status was kExitOk.
  choice.device->Close();
  if (output.Json())
    output.Event(DeviceEvent(choice.record));
  else
    output.Line(InfoText(choice.record));
  return kExitOk;
}

int RunInspect(const Options& options, Output& output) {
  const LoadedImage image = LoadImage(options.file, options.checks, output);
  // Where the keys and the policy came from, for a refused file too (the
  // image event has it under --json).
  if (image.trustFolder.read && !output.Json()) output.Message(TrustFolderText(image.trustFolder));
  if (image.status != kExitOk) return output.Fail(image.status, image.text, image.context);
  const kpImagePlan& plan = image.plan;
  // Under --json one event stands for the whole report, and the text lines below are skipped.
  if (output.Json()) {
    output.Event(ImageEvent(options.file, image));
    return kExitOk;
  }
  output.Line("File: " + Printable(options.file));
  output.Line("SHA-256: " + image.sha256);
  output.Line("Signature: " + SignatureText(image.trust));
  // The trusted comment is covered by the signature, so it is shown only when that was verified.
  if (image.trust.verified) output.Line("Trusted comment: " + Printable(Untabbed(image.trust.trustedComment)));
  output.Line(std::string("Stored: ") + (plan.scrambled ? "scrambled" : "plain"));
  output.Line("Platform: " + Hex(plan.platform, kHex16));
  output.Line("Base address: " + Hex(plan.baseAddress, kHex32));
  output.Line("Length: " + std::to_string(plan.length) + " bytes");
  std::string range = "Address range: " + Hex(plan.baseAddress, kHex32) + " to " + Hex(LastImageByte(plan), kHex32);
  // An image that fills its last block ends where the padding would, and the addition is left out.
  if (PaddedEnd(plan) != LastImageByte(plan)) range += " (last block padded to " + Hex(PaddedEnd(plan), kHex32) + ")";
  output.Line(range);
  output.Line("Blocks: " + std::to_string(plan.Blocks()));
  return kExitOk;
}

}  // namespace flash
