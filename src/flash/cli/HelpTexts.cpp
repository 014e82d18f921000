/*
 * Builds the general help and the page of a single command as strings; printing them is left to
 * the caller. Both pages take what a command does from Summary and their options from OptionLines,
 * which walks the option rows, gets the fitting wording from TextOf and sets it in two columns. A
 * command pointer runs through these helpers to pick the wording, and null stands for the general
 * help. Exit statuses and the default wait are formatted in from their constants, so the text
 * follows when those change.
 */
#include "cli/HelpTexts.h"

#include "output/ExitStatus.h"
#include "output/Text.h"
#include "kpUpdateRules.h"
#include "platform/Folders.h"

#include <algorithm>

namespace flash {

namespace {

// What each command does: the lines after its name in the list of
// commands, and the start of its own page.
const char* Summary(Command command) {
  // The lines carry no indent of their own, since Indented adds it for the column in use. They
  // also end without a period or newline, because CommandHelpText adds the period and CommandLine
  // the newline.
  switch (command) {
    case Command::List:
      return "every attached Mirel device, one line each: index, port,\n"
             "bus:address, serial, platform, and version text or\n"
             "\"empty\"; a device that cannot be opened shows why\n"
             "(access denied, busy, no reply, gone)";
    case Command::Info:
      return "one device's version text, serial, platform and port";
    case Command::Update:
      return "program the firmware image FILE into one device (or every\n"
             "device, with --all): read, check, erase, program";
    case Command::Inspect:
      return "what FILE holds: plain or scrambled, platform, base address,\n"
             "length, address range and block count, its SHA-256 and\n"
             "signature; no device needed";
    case Command::Station:
      return "a production station: program every device plugged in,\n"
             "once, until stopped; the next device at a port is\n"
             "programmed once the one before has been taken out";
    case Command::SetSerial:
      return "give one device the serial number N (0 to 65535, decimal\n"
             "or 0x hex) with the bootloader's set-info command, keeping\n"
             "the 16 bytes it holds ahead of it, and read it back";
    // This is the pool text. A command added without a case of its own would show it too, and with
    // a default here the usual compiler warning about a missing case does not come.
    default:
      return "a pool of serial numbers for --serials, in an SQLite file\n"
             "or a PostgreSQL database (postgresql://HOST/DATABASE, the\n"
             "password from ~/.pgpass or PGPASSFILE, never in the URI):\n"
             "create makes a new pool of the free numbers FIRST to LAST\n"
             "(at most 65534: 65535 is an erased board's serial) where\n"
             "nothing is yet, and never over an existing file or table;\n"
             "show gives the counts by state and every reserved, retired\n"
             "and failed number with the host, port and time of its\n"
             "reservation; free makes a reserved, retired or failed\n"
             "number free again once a person has checked that it is on\n"
             "no board (never an assigned one); retire takes a reserved\n"
             "number that may be on a board out for good";
  }
}

// A file or folder of this build's trust folder, which the help names: a
// build from source reads its own sysconfdir, not the package's /etc.
std::string TrustFolderPath(const char* name) {
  return platform::JoinPath(kpTrustFolder(), name);
}

// An option's text. Some are told more briefly to the commands named in
// `only`; the general help, and every other command, gets the full text.
struct OptionText {
  OptionId id;
  std::string text;
  std::vector<Command> only;  // empty: the full text
};
// Built on the first call, because some texts need Format or the trust folder's path, and kept
// from then on, so TextOf may return references into it. An option can have several rows: one with
// an empty `only`, which the general help needs, and shorter ones for named commands. Their order
// does not matter.
const std::vector<OptionText>& OptionTexts() {
  static const std::vector<OptionText> texts = {
      {OptionId::Serial,
       "the device with serial number N (decimal or 0x hex);\n"
       "without it (and --port), the only attached device",
       {}},
      {OptionId::Port,
       "the device plugged into USB port PORT, as Linux\n"
       "writes it: 1-4.2 is port 2 of the hub at port 4\n"
       "of bus 1; with --all, may be repeated: only those\n"
       "ports, each with a device; with station, only\n"
       "those ports",
       {}},
      {OptionId::Port,
       "the device plugged into USB port PORT, as Linux\n"
       "writes it: 1-4.2 is port 2 of the hub at port 4\n"
       "of bus 1",
       {Command::Info, Command::SetSerial}},
      {OptionId::All, "update every attached device at once", {}},
      {OptionId::Count,
       Format("with --all: exactly N devices (fewer: %d, more: %d,\n"
              "and nothing is touched); with station: stop after\n"
              "N results",
              kExitNoDevice, kExitUsage),
       {}},
      {OptionId::Wait,
       Format("wait up to SECONDS for the device to appear; the\n"
              "value attached (-w10, --wait=10), %u s without one;\n"
              "with --all, go on until 1 s passes without a new\n"
              "one, or until --count devices (or one at each of\n"
              "the ports) are there",
              kDefaultWaitSeconds),
       {}},
      // The commands that take one device: no gathering.
      {OptionId::Wait,
       Format("wait up to SECONDS for the device to appear; the\n"
              "value attached (-w10, --wait=10), %u s without one",
              kDefaultWaitSeconds),
       {Command::List, Command::Info, Command::SetSerial}},
      {OptionId::DryRun,
       "check the file against the device, say what would be\n"
       "done, and erase and program nothing; with --serials,\n"
       "reserve nothing and say which number each board\n"
       "would get",
       {}},
      {OptionId::DryRun, "say what set-info would send, and send nothing", {Command::SetSerial}},
      {OptionId::Sha256, "refuse the file unless its SHA-256 is HEX", {}},
      {OptionId::TrustedKey,
       "also trust this minisign public key (repeatable),\n"
       "beside the *.pub files in\n" +
           TrustFolderPath(kpTrustedKeysFolder) + "/",
       {}},
      {OptionId::RequireSignature,
       "refuse a file without a signature (FILE.minisig),\n"
       "as the line require-signature=true in\n" +
           TrustFolderPath(kpPolicyFile) + " does",
       {}},
      {OptionId::Log,
       "append one JSON line per device and run to FILE,\n"
       "each on the disk before the next device at its port",
       {}},
      {OptionId::Serials,
       Format("number every board whose serial is unassigned\n"
              "from the pool POOL (an SQLite file or a\n"
              "postgresql:// URI, made by pool create): a\n"
              "number is reserved before anything is erased,\n"
              "given to the board with set-info after the\n"
              "image, read back and marked assigned; no number\n"
              "left: %d for that board, nothing erased; a board\n"
              "that comes with a number the pool holds as reserved\n"
              "or retired settles it: assigned to that board",
              kExitNoDevice),
       {}},
      {OptionId::Unassigned,
       "with --serials: a serial that marks a board not\n"
       "numbered yet (repeatable; default 0xffff)",
       {}},
      {OptionId::MaxFailures, "stop after N failed results", {}},
      {OptionId::Json, "one JSON object per line on standard output", {}},
      {OptionId::Quiet, "no progress", {}},
      {OptionId::Verbose,
       "also the device link's own diagnostics (interface\n"
       "steps, libusb codes)",
       {}},
      {OptionId::Help, "show this text and exit", {}},
      {OptionId::Version, "show the version and exit", {}},
  };
  return texts;
}

// False for an empty list, so a row with the full text is never taken for one that names the
// command.
bool Names(const std::vector<Command>& commands, Command command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// The text for `command` (null: the general help).
const std::string& TextOf(OptionId id, const Command* command) {
  // Remembers the full text while the search goes on for a row that names the command. For Port
  // and Info the full row comes first, yet the short one after it wins; for Port and Update no row
  // matches and the full text is used.
  const OptionText* full = nullptr;
  for (const OptionText& t : OptionTexts()) {
    if (t.id != id) continue;
    if (command != nullptr && Names(t.only, *command)) return t.text;
    if (t.only.empty() && full == nullptr) full = &t;
  }
  // Relies on a row with an empty `only` for every option asked about; without one `full` is still
  // null here. An option added to the option rows therefore needs such a row in OptionTexts as
  // well.
  return full->text;
}

constexpr size_t kTextColumn = 24;  // where an option's text starts

// Lines after the first start at `column`.
std::string Indented(const std::string& text, size_t column) {
  // The first line gets no indent, as the caller has already brought it to the column. A text that
  // ended in a newline would leave stray spaces behind it, so the newline is added after this
  // call.
  std::string out;
  for (const char c : text) {
    out += c;
    if (c == '\n') out += std::string(column, ' ');
  }
  return out;
}

// The options `command` takes (null: every option), in the table's order.
std::string OptionLines(const Command* command) {
  std::string lines;
  for (const OptionRow& row : OptionRows()) {
    // A command's own page leaves out the options it does not take, so whatever Takes accepts is
    // also what the page shows.
    if (command != nullptr && !Takes(*command, row.id)) continue;
    std::string head = std::string("  ") + row.shown;
    // At least two spaces separate the columns. A head of 22 characters is padded by 2 to reach
    // column 24; one of 23 would leave a single space, so its text starts on the next line
    // instead.
    head += head.size() + 2 <= kTextColumn ? std::string(kTextColumn - head.size(), ' ')
                                           : "\n" + std::string(kTextColumn, ' ');
    lines += head + Indented(TextOf(row.id, command), kTextColumn) + "\n";
  }
  return lines;
}

std::string ExitStatusText() {
  // The eleven padded numbers take the first eleven arguments in order. The two in the closing
  // paragraph, for --all and for a station, are both kExitInterrupted, which is why it is passed
  // three times. A new line needs its argument at the same place in the list. Continuation lines
  // start with seven spaces: two before the number, four for it and one after.
  return Format(
      "Exit status:\n"
      "  %-4d done\n"
      "  %-4d bad command line, more than one device without --serial, --port\n"
      "       or --all, or more devices than --count; a serial pool with a free\n"
      "       number that --unassigned names; a pool URI with a password; pool\n"
      "       free or retire of a number in another state or not in the pool;\n"
      "       pool create of a range that holds 65535\n"
      "  %-4d image refused (not an image, too big, out of range, other platform,\n"
      "       digest or signature)\n"
      "  %-4d firmware file missing or unreadable\n"
      "  %-4d no device (none attached, none with that serial or at that port, gone\n"
      "       before its run began, fewer than --count, or the wait ran out);\n"
      "       then list prints nothing on standard output; the serial pool\n"
      "       cannot be opened, or has no number left for a board\n"
      "  %-4d not enough memory for the image\n"
      "  %-4d the --log file cannot be opened (no device was touched); pool create\n"
      "       where a pool, another file or a table of the pool's names is already\n"
      "  %-4d erase or program failed, or the device went away; the serial number\n"
      "       was not stored, or the pool could not record it; or standard output\n"
      "       could not be written (update goes on and says what was lost), or a\n"
      "       record could not be written to the --log file\n"
      "  %-4d the device is in use by another program\n"
      "  %-4d access to the device denied\n"
      "  %-4d interrupted (SIGINT, SIGTERM, SIGHUP): between two blocks, or while\n"
      "       devices were listed, opened or waited for\n"
      "With --all, the status of the first device in list order that failed, or %d\n"
      "when any device was interrupted. A station exits %d when it was stopped by\n"
      "a signal, else with the status of its first failed result. When the reader\n"
      "of standard output goes away (list | head -1), list, info, inspect and help\n"
      "end quietly, as other programs do, by SIGPIPE.\n",
      kExitOk, kExitUsage, kExitImageRefused, kExitNoFile, kExitNoDevice, kExitSystem, kExitCantCreate,
      kExitDeviceFailed, kExitBusy, kExitDenied, kExitInterrupted, kExitInterrupted, kExitInterrupted);
}

constexpr size_t kSummaryColumn = 18;  // where a command's summary starts

// A head too long for its column puts the summary on the next line.
std::string CommandLine(const std::string& head, const std::string& summary) {
  // The same rule as in OptionLines, with column 18. "  help [COMMAND]" has 16 characters and just
  // fits, with two spaces before its summary.
  const std::string gap = head.size() + 2 <= kSummaryColumn ? std::string(kSummaryColumn - head.size(), ' ')
                                                            : "\n" + std::string(kSummaryColumn, ' ');
  return head + gap + Indented(summary, kSummaryColumn) + "\n";
}

// One usage line for each form of the command ("create POOL FIRST-LAST |
// show POOL"), so that each fits a terminal.
std::string UsageLines(const CommandRow& c) {
  const std::string program = std::string("mirel-flash [OPTIONS] ") + c.name;
  std::string lines;
  const std::string forms = c.arguments;
  // Running up to and including the size gives a command without arguments one pass, and so one
  // usage line with the program and command name alone.
  for (size_t at = 0; at <= forms.size();) {
    // For the last form no bar is found, and the minimum turns that into the end of the string.
    // `at` then becomes size + 1, which ends the loop.
    const size_t bar = std::min(forms.find('|', at), forms.size());
    const size_t start = forms.find_first_not_of(" \n", at);
    // Looks backwards from the character before the bar. In "A | B" the bar is at 2, so the search
    // starts at 1, skips the space and stops at 0. For a bar at 0 the subtraction would wrap
    // around and search the whole string.
    const size_t end = forms.find_last_not_of(" \n", bar == 0 ? 0 : bar - 1);
    // When there are only blanks before the bar, `start` lies beyond it or was not found, and the
    // form is empty. The test keeps text of a neighbouring form out.
    const std::string form = start < bar && end != std::string::npos ? forms.substr(start, end - start + 1) : "";
    // The seven spaces are as wide as "Usage: ", so the forms line up below each other.
    lines += (lines.empty() ? "Usage: " : "       ") + program + (form.empty() ? "" : " " + form) + "\n";
    at = bar + 1;
  }
  return lines;
}

}  // namespace

std::string HelpText() {
  std::string commands;
  // Name and arguments are joined with nothing between them, so the arguments have to bring their
  // own leading space. UsageLines trims it and puts in one of its own.
  for (const CommandRow& c : CommandRows())
    commands += CommandLine(std::string("  ") + c.name + c.arguments, Summary(c.command));
  commands += CommandLine("  help [COMMAND]", "this text, or the one for COMMAND");
  // Only these opening lines are a format string. The rest is joined on afterwards, so a percent
  // sign in it, in the trust folder's path for instance, is printed as it stands.
  return Format(
             "Usage: mirel-flash [OPTIONS] COMMAND [ARGS]\n"
             "Updates the firmware of Mirel USB devices (%04x:%04x) from the command line.\n"
             "\n",
             kMirelVendorId, kMirelProductId) +
         "Commands:\n" + commands + "\nOptions (before or after the command):\n" + OptionLines(nullptr) +
         "\n"
         "Devices are counted from 0 in the order the USB library lists them, and known\n"
         "by where they were found (port, bus and address): a device that comes or goes\n"
         "changes nothing for the others, and one no longer there is gone. Messages\n"
         "and progress go to standard error; with --json the progress is reported as\n"
         "JSON lines on standard output.\n"
         "\n" +
         ExitStatusText();
}

std::string CommandHelpText(const CommandRow& c) {
  // Indenting by 0 leaves the summary as it is, with its further lines at the left edge. Passing
  // the command's address limits the options to those it takes and selects their shorter texts.
  return UsageLines(c) + Indented(Summary(c.command), 0) + ".\n\nOptions:\n" + OptionLines(&c.command) +
         "\nSee 'mirel-flash --help' for the exit statuses.\n";
}

}  // namespace flash
