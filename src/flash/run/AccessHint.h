// Why a device could not be opened, in mirel-flash's words: the dialog's
// texts, with a hint for a denied access that says where the udev rule
// belongs, or, when it is there already, what is left to do.
#pragma once

#include "kpUsbDevice.h"

#include <string>
#include <vector>

namespace flash {

// The folders udev reads rules from, highest priority first: a file in an
// earlier one hides one of the same name in a later one.
extern const std::vector<std::string> kUdevRuleFolders;
extern const char kUdevRuleFile[];

// The rule file udev uses, or "" when none is installed (or it is masked).
std::string InstalledUdevRule();

// kpOpenFailureText, with the hint above for AccessDenied.
std::string OpenFailureText(kpUsbDevice::Failure failure);

}  // namespace flash
