/*
 * Turns a failure to open the USB device into the text the user reads; for denied access it
 * searches udev's rule folders and fits the advice to what it finds.
 */
#include "run/AccessHint.h"

#include "kpUpdateRules.h"

#include "platform/Files.h"

namespace flash {

namespace {

constexpr char kAdminRuleFolder[] = "/etc/udev/rules.d";        // the administrator's
constexpr char kPackageRuleFolder[] = "/usr/lib/udev/rules.d";  // the packages'

}  // namespace

// Highest priority first: the search ends at the first folder holding the name, so the order
// decides which file counts.
const std::vector<std::string> kUdevRuleFolders = {
    kAdminRuleFolder, "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", kPackageRuleFolder, "/lib/udev/rules.d",
};
const char kUdevRuleFile[] = "70-mirel-update.rules";

namespace {

constexpr char kTextDenied[] = "Access to the device was denied";
constexpr char kGroup[] = "plugdev";

}  // namespace

std::string InstalledUdevRule() {
  for (const std::string& folder : kUdevRuleFolders) {
    const std::string path = folder + "/" + kUdevRuleFile;
    const platform::NameIs name = platform::LookUp(path);
    // Only an absent name lets the search go on: a mask in /etc gives an empty result even when
    // /usr/lib holds the rule.
    if (name == platform::NameIs::Absent) continue;
    // The first of that name is the one udev reads; a link to /dev/null masks it.
    return name == platform::NameIs::RegularFile ? path : "";
  }
  return "";
}

std::string OpenFailureText(kpUsbDevice::Failure failure) {
  if (failure != kpUsbDevice::Failure::AccessDenied) return kpOpenFailureText(failure);
  const std::string rule = InstalledUdevRule();
  // Empty means masked as well as missing; both get the install advice.
  if (rule.empty())
    return std::string(kTextDenied) + "\nInstall the udev rule " + kUdevRuleFile + " in " + kAdminRuleFolder +
           " (or udev's " + kPackageRuleFolder + "), add the user to the group " + kGroup +
           ", and plug the device in again.";
  // A rule acts when the device appears, and a session takes its groups at login, hence both
  // steps.
  return std::string(kTextDenied) + "\nThe udev rule is installed (" + rule +
         "): plug the device in again; if access comes through the group " + kGroup +
         ", add the user to it and log in again.";
}

}  // namespace flash
