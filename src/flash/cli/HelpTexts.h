// The wording of mirel-flash's help: the general page and each command's,
// laid out from the option table.
#pragma once

#include "cli/OptionTable.h"

#include <string>

namespace flash {

std::string HelpText();
std::string CommandHelpText(const CommandRow& command);

}  // namespace flash
