// mirel-emulator as a user meets it: command line, exit status, reports,
// with mirel-probe (plain libusb) as the program under it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kSignalBase = 128;
constexpr int kCannotRun = 127;

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "mirel-launcher-" + std::to_string(getpid()) + "-" + name;
}

Outcome RunProgram(std::vector<std::string> args) {
  const std::string outPath = TempPath("stdout"), errPath = TempPath("stderr");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(kCannotRun);
  }
  Outcome outcome;
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child)
    outcome.status = WIFSIGNALED(status) ? kSignalBase + WTERMSIG(status) : WEXITSTATUS(status);
  outcome.out = Slurp(outPath);
  outcome.err = Slurp(errPath);
  unlink(outPath.c_str());
  unlink(errPath.c_str());
  return outcome;
}

// mirel-emulator OPTIONS -- mirel-probe PROBE_ARGS
Outcome Emulate(std::vector<std::string> options, std::vector<std::string> probe = {}) {
  std::vector<std::string> args = {MIREL_EMULATOR};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("--");
  args.push_back(MIREL_PROBE);
  args.insert(args.end(), probe.begin(), probe.end());
  return RunProgram(args);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(EmulatorLauncher, HelpDescribesEveryOption) {
  const Outcome o = RunProgram({MIREL_EMULATOR, "--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* option :
       {"--serial", "--platform", "--version", "--empty", "--info-size", "--refuse-open",
        "--no-config", "--interface-busy", "--no-device", "--two-devices", "--fail ", "--fail-nth",
        "--unplug-after-command", "--unplug-after-block", "--load", "--log", "--dump"})
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

TEST(EmulatorLauncher, BadCommandLinesExitWith64AndOneLine) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "--", "true"},
      {"--serial", "5"},                       // no command
      {"--serial", "5", "--"},                 // empty command
      {"--serial"},                            // no value
      {"--serial", "0x10000", "--", "true"},   // out of 16 bits
      {"--platform", "12x", "--", "true"},
      {"--info-size", "-1", "--", "true"},
      {"--fail", "2:explode", "--", "true"},
      {"--fail", "2", "--", "true"},
      {"--fail-nth", "0:short", "--", "true"},
      {"--load", "0x100", "--", "true"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> line = {MIREL_EMULATOR};
    line.insert(line.end(), args.begin(), args.end());
    const Outcome o = RunProgram(line);
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    EXPECT_EQ(o.status, kExitUsage);
    EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("mirel-emulator: ", 0), 0u) << o.err;
  }
}

TEST(EmulatorLauncher, PassesTheCommandsExitStatusOn) {
  const struct {
    std::vector<std::string> command;
    int status;
  } cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, 3},
      {{"/bin/sh", "-c", "kill -KILL $$"}, kSignalBase + SIGKILL},
      {{"/nonexistent/command"}, kCannotRun},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command.back());
    std::vector<std::string> line = {MIREL_EMULATOR, "--"};
    line.insert(line.end(), c.command.begin(), c.command.end());
    EXPECT_EQ(RunProgram(line).status, c.status);
  }
}

TEST(EmulatorLauncher, WritesLogAndDumpOfWhatTheProgramDid) {
  const std::string log = TempPath("log"), dump = TempPath("dump"), load = TempPath("load");
  std::ofstream(load, std::ios::binary) << "\xDE\xAD\xBE\xEF";
  const Outcome o = Emulate({"--serial", "0x4711", "--load", "0x100:" + load, "--log", log,
                             "--dump", dump},
                            {"--platform", "--program", "0x4000", "--exit", "5"});
  EXPECT_EQ(o.status, 5) << o.err;
  EXPECT_NE(o.out.find("serial=0x4711"), std::string::npos) << o.out;

  const auto logLines = Lines(Slurp(log));
  ASSERT_EQ(logLines.size(), 5u);
  EXPECT_EQ(logLines[0], "vendor type=0x40 request=1 value=0 index=0 length=0 stall=no");
  EXPECT_EQ(logLines[1], "vendor type=0xC0 request=2 value=0 index=0 length=2 stall=no");
  EXPECT_EQ(logLines[2], "frame code=2 length=4 field=4 payload=");
  EXPECT_EQ(logLines[3],
            "frame code=4 length=12 field=12 address=0x00004000 count=256 "
            "payload=00400000FF400000");
  EXPECT_EQ(logLines[4].rfind("frame code=5 length=264 field=264 address=0x00004000 count=256 "
                              "payload=0040000000010203",
                              0),
            0u)
      << logLines[4];

  const auto dumpLines = Lines(Slurp(dump));
  ASSERT_EQ(dumpLines.size(), 1u + 256 / 32);
  EXPECT_EQ(dumpLines[0], "00000100: DEADBEEF");
  EXPECT_EQ(dumpLines[1], "00004000: 000102030405060708090A0B0C0D0E0F"
                          "101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(dumpLines.back().substr(0, 12), "000040E0: E0");
  for (const auto& path : {log, dump, load}) unlink(path.c_str());
}

TEST(EmulatorLauncher, OptionsReachTheDevice) {
  const struct {
    std::vector<std::string> options;
    int status;
    const char* seen;  // in the probe's output or errors
  } cases[] = {
      {{"--platform", "0x0A0B", "--info-size", "300"}, 0, "size=300 serial=0x1234 platform=0x0a0b"},
      {{"--two-devices"}, 0, "skipped bus 1 device 3"},
      {{"--no-device"}, 1, "no device 1781:0b40 could be opened"},
      {{"--no-config"}, 1, "configuration 0: LIBUSB_ERROR_NOT_FOUND"},
      {{"--refuse-open"}, 1, "REQ_OPEN: LIBUSB_ERROR_PIPE"},
      {{"--fail", "2:short"}, 1, "reply too short"},
      {{"--fail", "0x2:wrong-length"}, 1, "length field disagrees"},
      {{"--fail-nth", "2:no-flag"}, 1, "reply code mismatch"},  // the erase
      {{"--unplug-after-command", "1"}, 1, "bulk write: LIBUSB_ERROR_NO_DEVICE"},
      {{"--unplug-after-block", "1"}, 0, "programmed"},
      {{"--load", "0:/nonexistent/file"}, kExitNoInput, "/nonexistent/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    const Outcome o = Emulate(c.options, {"--program", "0"});
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    EXPECT_NE((o.out + o.err).find(c.seen), std::string::npos) << o.out << o.err;
  }
}

}  // namespace
