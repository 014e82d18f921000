// mirel-flash's options against its own table of them: each is taken by
// the commands its row names and refused by every other, each command's
// help names exactly the options it takes, every hint names only options
// its command takes, and no help page is wider than a terminal.
#include "test_flash_fixture.h"

#include "cli/OptionTable.h"
#include "device/MirelDevice.h"

#include <regex>
#include <set>

namespace flashtest {
namespace {

using Cmd = flash::Command;
using flash::CommandRow;
using flash::OptionId;
using flash::OptionRow;

constexpr size_t kColumns = 80;

// A command as the test gives it: the words after the options, with a
// file that is missing so that nothing runs for long.
struct CommandCase {
  Cmd command;
  Args words;
};

std::vector<CommandCase> Commands(const std::string& folder) {
  const std::string missing = folder + "/missing.dfu", pool = folder + "/missing.db";
  return {
      {Cmd::List, {"list"}},
      {Cmd::Info, {"info"}},
      {Cmd::Update, {"update", missing}},
      {Cmd::Inspect, {"inspect", missing}},
      {Cmd::Station, {"station", missing}},
      {Cmd::SetSerial, {"set-serial", "5"}},
      {Cmd::PoolCreate, {"pool", "create", folder + "/made.db", "1-9"}},
      {Cmd::PoolShow, {"pool", "show", pool}},
      {Cmd::PoolFree, {"pool", "free", pool, "5"}},
      {Cmd::PoolRetire, {"pool", "retire", pool, "5"}},
  };
}

// A good use of each option, and what it needs beside it where a command
// takes it (--count asks update for --all, --unassigned needs --serials).
Args GoodUse(OptionId id, Cmd command, const std::string& folder) {
  switch (id) {
    case OptionId::Serial:
      return {"--serial", "0x0042"};
    case OptionId::Port:
      return {"--port", "1-4.2"};
    case OptionId::All:
      return {"--all"};
    case OptionId::Count:
      return command == Cmd::Update ? Args{"--all", "--count", "2"} : Args{"--count", "2"};
    case OptionId::Wait:
      return {"--wait=0"};
    case OptionId::DryRun:
      return {"--dry-run"};
    case OptionId::Sha256:
      return {"--sha256", std::string(64, 'a')};
    case OptionId::TrustedKey:
      return {"--trusted-key", folder + "/key.pub"};
    case OptionId::RequireSignature:
      return {"--require-signature"};
    case OptionId::Log:
      return {"--log", folder + "/record.log"};
    case OptionId::Serials:
      return {"--serials", folder + "/numbers.db"};
    case OptionId::Unassigned:
      return command == Cmd::Update || command == Cmd::Station
                 ? Args{"--serials", folder + "/numbers.db", "--unassigned", "0"}
                 : Args{"--unassigned", "0"};
    case OptionId::MaxFailures:
      return {"--max-failures", "2"};
    case OptionId::Json:
      return {"--json"};
    case OptionId::Quiet:
      return {"--quiet"};
    case OptionId::Verbose:
      return {"--verbose"};
    case OptionId::Help:
      return {"--help"};
    case OptionId::Version:
      return {"--version"};
  }
  return {};
}

std::string Quoted(const std::string& word) {
  return "'" + word + "'";
}

// The option heads of a help page: "  -s, --serial N" gives "--serial".
std::set<std::string> OptionHeads(const std::string& help) {
  static const std::regex head(R"(^ {2,6}(?:-\w, )?(--[a-z0-9-]+))");
  std::set<std::string> heads;
  for (const std::string& line : harness::Lines(help)) {
    std::smatch m;
    if (std::regex_search(line, m, head)) heads.insert(m[1]);
  }
  return heads;
}

class FlashOptions : public FlashTest {
 protected:
  // Runs each line under one emulator with no device; for each, its exit
  // status and what it said on standard error.
  std::vector<std::pair<int, std::string>> RunAll(const std::vector<Args>& lines);
};

std::vector<std::pair<int, std::string>> FlashOptions::RunAll(const std::vector<Args>& lines) {
  std::string script = "F=" + Quoted(MIREL_FLASH) + "\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    script += "\"$F\"";
    for (const std::string& word : lines[i]) script += " " + Quoted(word);
    script += " </dev/null >/dev/null 2>" + Quoted(Path("err")) + "; echo \"$?\"; cat " + Quoted(Path("err")) +
              " | tr '\\n' ' '; echo\n";
  }
  const harness::Outcome o = harness::RunProgram({MIREL_EMULATOR, "--no-device", "--", "/bin/sh", "-c", script});
  EXPECT_EQ(o.status, 0) << o.err;
  const std::vector<std::string> out = harness::Lines(o.out);
  std::vector<std::pair<int, std::string>> results;
  for (size_t i = 0; i + 1 < out.size(); i += 2) results.emplace_back(std::stoi(out[i]), out[i + 1]);
  EXPECT_EQ(results.size(), lines.size()) << o.out;
  return results;
}

class FlashOptionRow : public FlashOptions, public ::testing::WithParamInterface<size_t> {};

// One option of the table with every command: where its row names the
// command, it is taken (whatever the run then finds, never 64); elsewhere
// it is refused with 64 in a message that names it.
TEST_P(FlashOptionRow, IsTakenWhereItsRowSaysAndRefusedWithUsageElsewhere) {
  const OptionRow& row = flash::OptionRows()[GetParam()];
  std::vector<Args> lines;
  std::vector<Cmd> commands;
  for (const CommandCase& c : Commands(m_folder)) {
    lines.push_back(With(GoodUse(row.id, c.command, m_folder), c.words));
    commands.push_back(c.command);
  }
  const auto results = RunAll(lines);
  ASSERT_EQ(results.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line;
    for (const std::string& word : lines[i]) line += " " + word;
    SCOPED_TRACE("mirel-flash" + line);
    const auto& [status, err] = results[i];
    if (flash::Takes(commands[i], row.id)) {
      EXPECT_NE(status, kUsage) << err;
    } else {
      EXPECT_EQ(status, kUsage) << err;
      EXPECT_NE(err.find(flash::LongName(row)), std::string::npos) << err;
    }
  }
}

std::string RowName(const ::testing::TestParamInfo<size_t>& info) {
  std::string name = flash::LongName(flash::OptionRows()[info.param]).substr(2);
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryOption, FlashOptionRow, ::testing::Range<size_t>(0, flash::OptionRows().size()), RowName);

// help COMMAND, and COMMAND --help, list exactly the options the command
// takes; the general help lists every option.
TEST_F(FlashOptions, EachCommandsHelpNamesExactlyTheOptionsItTakes) {
  std::set<std::string> every;
  for (const OptionRow& row : flash::OptionRows()) every.insert(flash::LongName(row));
  const harness::Outcome all = Flash({}, {"--help"});
  ASSERT_EQ(all.status, kDone) << all.err;
  EXPECT_EQ(OptionHeads(all.out), every) << all.out;
  for (const CommandRow& c : flash::CommandRows()) {
    SCOPED_TRACE(c.name);
    std::set<std::string> taken;
    for (const OptionRow& row : flash::OptionRows())
      if (flash::Takes(c.command, row.id)) taken.insert(flash::LongName(row));
    const harness::Outcome help = Flash({}, {"help", c.name});
    ASSERT_EQ(help.status, kDone) << help.err;
    EXPECT_EQ(OptionHeads(help.out), taken) << help.out;
    const harness::Outcome asked = Flash({}, {c.name, "--help"});
    EXPECT_EQ(asked.out, help.out);
  }
  EXPECT_TRUE(Log().empty());
}

// The commands that want one device, where several are attached: refused
// with 64, and the way out they suggest is one the command takes. Nothing
// is written to any device.
TEST_F(FlashOptions, HintsAmongSeveralDevicesNameOnlyOptionsTheCommandTakes) {
  const std::string image = File("a.dfu", MakeImage(1000));
  const Args twoAlike = {"--devices", "2", "--serial", "7", "--for", "1", "--serial", "7"};
  const struct {
    const char* name;
    Args emulator;
    Cmd command;
    Args args;
    const char* says;
  } cases[] = {
      {"info, several", kThree, Cmd::Info, {"info"}, "--serial or --port"},
      {"set-serial, several", kThree, Cmd::SetSerial, {"set-serial", "5"}, "--serial or --port"},
      {"update, several", kThree, Cmd::Update, {"update", image}, "or use --all"},
      {"info, one serial twice", twoAlike, Cmd::Info, {"--serial", "7", "info"}, "--port"},
      {"set-serial, one serial twice", twoAlike, Cmd::SetSerial, {"--serial", "7", "set-serial", "5"}, "--port"},
      {"update, one serial twice", twoAlike, Cmd::Update, {"--serial", "7", "update", image}, "use --all"},
  };
  static const std::regex option(R"(--[a-z][a-z0-9-]*)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Flash(c.emulator, c.args);
    EXPECT_EQ(o.status, kUsage) << o.err;
    EXPECT_NE(o.err.find("More than one device"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    for (std::sregex_iterator m(o.err.begin(), o.err.end(), option), end; m != end; ++m) {
      bool taken = false;
      for (const OptionRow& row : flash::OptionRows())
        if (flash::LongName(row) == m->str()) taken = flash::Takes(c.command, row.id);
      EXPECT_TRUE(taken) << m->str() << " is not an option of this command:\n" << o.err;
    }
    const int devices = c.emulator == kThree ? kDevices : 2;
    for (int k = 0; k < devices; ++k) {
      ExpectUntouched(k);
      for (const auto& frame : Frames(k)) EXPECT_NE(frame.Number("code"), mirel::kCmdSetInfo) << "device " << k;
    }
  }
}

// Every help page of every program fits a terminal of 80 columns.
TEST(ProgramHelp, EveryHelpPageFitsEightyColumns) {
  std::vector<Args> pages = {{MIREL_FLASH, "--help"}, {MIREL_EMULATOR, "--help"}};
  for (const CommandRow& c : flash::CommandRows()) pages.push_back({MIREL_FLASH, "help", c.name});
#ifdef MIREL_GADGET
  pages.push_back({MIREL_GADGET, "--help"});  // needs no root
#endif
  for (const Args& page : pages) {
    SCOPED_TRACE(page[0] + " " + page[1] + (page.size() > 2 ? " " + page[2] : ""));
    const harness::Outcome o = harness::RunProgram(page);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_GT(o.out.size(), 0u);
    for (const std::string& line : harness::Lines(o.out)) EXPECT_LE(line.size(), kColumns) << line;
  }
}

}  // namespace
}  // namespace flashtest
