// mirel-emulator as a user meets it: command line, exit status, reports,
// with mirel-probe (plain libusb) as the program under it.
#include "process_harness.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using harness::kSignalBase;
using harness::Lines;
using harness::Outcome;
using harness::RunProgram;
using harness::Slurp;

// 64 and 66 are the usual sysexits values for a usage error and for missing input; 127 is what a
// shell returns for a command it cannot find.
constexpr int kExitUsage = 64;
constexpr int kExitNoInput = 66;
constexpr int kCannotRun = 127;

std::string TempPath(const std::string& name) {
  // The process id keeps test programs that run side by side from sharing files. Within one
  // process the names repeat, so each test removes its files before they are used again.
  return testing::TempDir() + "mirel-launcher-" + std::to_string(getpid()) + "-" + name;
}

// mirel-emulator OPTIONS -- mirel-probe PROBE_ARGS
Outcome Emulate(std::vector<std::string> options, std::vector<std::string> probe = {}) {
  std::vector<std::string> args = {MIREL_EMULATOR};
  args.insert(args.end(), options.begin(), options.end());
  // Everything after the separator belongs to the command, so the probe's options cannot be taken
  // for the launcher's.
  args.push_back("--");
  args.push_back(MIREL_PROBE);
  args.insert(args.end(), probe.begin(), probe.end());
  return RunProgram(args);
}

// mirel-emulator OPTIONS -- /bin/sh -c SCRIPT, where $P is mirel-probe.
std::vector<std::string> EmulateScript(std::vector<std::string> options, const std::string& script) {
  // Returns the command line instead of running it, so that a test can either wait for the result
  // with RunProgram or start it as a Child and send it signals.
  std::vector<std::string> args = {MIREL_EMULATOR};
  args.insert(args.end(), options.begin(), options.end());
  for (const char* part : {"--", "/bin/sh", "-c"}) args.push_back(part);
  // The path is put into the script unquoted, so it must not contain blanks or characters special
  // to the shell.
  args.push_back("P=" + std::string(MIREL_PROBE) + "; " + script);
  return args;
}

TEST(EmulatorLauncher, HelpDescribesEveryOption) {
  const Outcome o = RunProgram({MIREL_EMULATOR, "--help"});
  EXPECT_EQ(o.status, 0);
  // These are plain substring searches. The blank after "--fail" keeps "--fail-nth" or
  // "--fail-write" from standing in for the option itself.
  for (const char* option : {"--serial",
                             "--platform",
                             "--firmware-version",
                             "-V, --version",
                             "--empty",
                             "--info-size",
                             "--refuse-open",
                             "--no-config",
                             "--interface-busy",
                             "--no-device",
                             "--two-devices",
                             "--fail ",
                             "--fail-nth",
                             "--unplug-after-command",
                             "--unplug-after-block",
                             "--load",
                             "--log",
                             "--dump",
                             "--devices",
                             "--for K",
                             "--deny-access",
                             "--appear-after",
                             "--ports",
                             "--trace",
                             "--trace-times",
                             "--unplug-at-open",
                             "--latency",
                             "FILE.K",
                             "small-length",
                             "other-code",
                             "--fail-write",
                             "stall",
                             "partial",
                             "--fail-set-config"})
    EXPECT_NE(o.out.find(option), std::string::npos) << option;
}

// --version alone and -V are the program's own version, as with our
// other programs; the device's version text is --firmware-version, and
// the old --version TEXT still sets it, with a warning that names the new
// spelling.
TEST(EmulatorLauncher, VersionIsTheProgramsOwnAndTheDevicesTextHasItsOwnOption) {
  const std::string own = "mirel-emulator " MIREL_VERSION "\n";
  // The request is also tried behind other options and in front of a command. That command is
  // false, so status 0 shows that it was not run.
  for (const std::vector<std::string>& asked : {std::vector<std::string>{"--version"},
                                                {"-V"},
                                                {"--serial", "5", "--version"},
                                                {"--devices", "2", "-V", "--", "false"}}) {
    SCOPED_TRACE(asked.front() + " ... " + asked.back());
    std::vector<std::string> line = {MIREL_EMULATOR};
    line.insert(line.end(), asked.begin(), asked.end());
    const Outcome o = RunProgram(line);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, own);
    EXPECT_EQ(o.err, "");
  }
  const struct {
    std::vector<std::string> options;
    bool warned;
  } cases[] = {
      {{"--firmware-version", "Mirel 2.0"}, false},
      {{"--for", "0", "--firmware-version", "Mirel 2.0"}, false},
      {{"--version", "Mirel 2.0"}, true},
      {{"--serial", "5", "--for", "0", "--version", "Mirel 2.0"}, true},
  };
  for (const auto& c : cases) {
    // The last element is the text, the one before it the option that sets it.
    SCOPED_TRACE(c.options[c.options.size() - 2]);
    const Outcome o = Emulate(c.options, {"--list"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("device 0 bus 1"), std::string::npos) << o.out;
    const std::vector<std::string> err = Lines(o.err);
    // A warning is one line on standard error and does not change the exit status; the other
    // spellings must leave standard error empty.
    EXPECT_EQ(err.size(), c.warned ? 1u : 0u) << o.err;
    if (c.warned && !err.empty()) {
      // Searching backwards from position 0 can match only at the start, so this is a test for a
      // prefix.
      EXPECT_EQ(err[0].rfind("mirel-emulator: ", 0), 0u) << o.err;
      EXPECT_NE(err[0].find("--firmware-version TEXT"), std::string::npos) << o.err;
    }
  }
}

TEST(EmulatorLauncher, BadCommandLinesExitWith64AndOneLine) {
  // Where a command is given it is true, which would exit with 0, so status 64 can only come from
  // the launcher refusing the line. Some entries are wrong only in combination: serials count up
  // per device, so 0xFFFF leaves no 16-bit serial for device 1, and --for 3 with three devices
  // names one too many, as they are numbered 0 to 2.
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus", "--", "true"},
      {"--serial", "5"},                      // no command
      {"--serial", "5", "--"},                // empty command
      {"--serial"},                           // no value
      {"--firmware-version"},                 // no value
      {"--for", "0", "--version"},            // a device option: the text is missing
      {"--serial", "0x10000", "--", "true"},  // out of 16 bits
      {"--platform", "12x", "--", "true"},
      {"--info-size", "-1", "--", "true"},
      {"--fail", "2:explode", "--", "true"},
      {"--fail", "2", "--", "true"},
      {"--fail-nth", "0:short", "--", "true"},
      {"--fail-write", "0:stall", "--", "true"},
      {"--fail-write", "1:short", "--", "true"},  // a reply fault, not a write fault
      {"--load", "0x100", "--", "true"},
      {"--devices", "0", "--", "true"},
      {"--devices", "17", "--", "true"},
      {"--devices", "two", "--", "true"},
      {"--devices", "2", "--two-devices", "--", "true"},
      {"--no-device", "--devices", "1", "--", "true"},
      {"--serial", "0xFFFF", "--devices", "2", "--", "true"},  // device 1 would pass 16 bits
      {"--for", "3", "--serial", "1", "--devices", "3", "--", "true"},
      {"--for", "x", "--empty", "--", "true"},
      {"--for", "0", "--", "true"},                // no option
      {"--for", "0", "--log", "f", "--", "true"},  // not a device option
      {"--for", "0", "--latency", "--", "true"},   // no value ("--" is taken)
      {"--two-devices", "--for", "0", "--empty", "--", "true"},
      {"--latency", "-5", "--", "true"},
      {"--latency", "5ms", "--", "true"},
      {"--latency", "86400001", "--", "true"},
      {"--appear-after", "1e3", "--", "true"},
      {"--for", "0", "--appear-after", "", "--", "true"},
      {"--ports", "1-0", "--", "true"},                // ports count from 1
      {"--ports", "1-256", "--", "true"},              // more than a byte
      {"--ports", "2-1", "--", "true"},                // bus 1 only
      {"--ports", "1-4..2", "--", "true"},             // an empty port
      {"--ports", "1-4.2,", "--", "true"},             // an empty entry
      {"--ports", "1-1.2.3.4.5.6.7.8", "--", "true"},  // deeper than USB goes
      {"--ports", "1-3,1-3", "--", "true"},            // two devices at one port
      {"--ports", "1-3,1-4", "--devices", "3", "--", "true"},
      {"--ports", "1-3", "--no-device", "--", "true"},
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
  // A normal exit passes through unchanged, death by a signal becomes kSignalBase plus the signal
  // number, and a command that cannot be started gives 127. In the second case $$ is the shell's
  // own process id, so the command kills itself.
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
  // The temporary stream closes at the end of the statement, so the four bytes are in the file
  // before the launcher opens it.
  std::ofstream(load, std::ios::binary) << "\xDE\xAD\xBE\xEF";
  const Outcome o = Emulate({"--serial", "0x4711", "--load", "0x100:" + load, "--log", log, "--dump", dump},
                            {"--platform", "--program", "0x4000", "--exit", "5"});
  // The 5 is the status the probe was told to exit with, which shows that writing the reports does
  // not replace it.
  EXPECT_EQ(o.status, 5) << o.err;
  EXPECT_NE(o.out.find("serial=0x4711"), std::string::npos) << o.out;

  const auto logLines = Lines(Slurp(log));
  // Two vendor requests, then three frames: code 2 asks for the information, 4 erases and 5
  // programs.
  ASSERT_EQ(logLines.size(), 5u);
  EXPECT_EQ(logLines[0], "vendor type=0x40 request=1 value=0 index=0 length=0 stall=no");
  EXPECT_EQ(logLines[1], "vendor type=0xC0 request=2 value=0 index=0 length=2 stall=no");
  EXPECT_EQ(logLines[2], "frame code=2 length=4 field=4 payload=");
  // Addresses travel low byte first: 00400000 is 0x00004000, and FF400000 is the inclusive end
  // 0x000040FF, which gives the count of 256.
  EXPECT_EQ(logLines[3],
            "frame code=4 length=12 field=12 address=0x00004000 count=256 "
            "payload=00400000FF400000");
  // Only the beginning is compared. The frame has 264 bytes: a header of 4, an address of 4 and
  // 256 of data, which start 00 01 02 03.
  EXPECT_EQ(logLines[4].rfind("frame code=5 length=264 field=264 address=0x00004000 count=256 "
                              "payload=0040000000010203",
                              0),
            0u)
      << logLines[4];

  const auto dumpLines = Lines(Slurp(dump));
  // One line for the four loaded bytes and eight lines of 32 for the programmed block. The last of
  // these starts at 0x4000 + 7 * 32 = 0x40E0, where the rising data has reached E0.
  ASSERT_EQ(dumpLines.size(), 1u + 256 / 32);
  EXPECT_EQ(dumpLines[0], "00000100: DEADBEEF");
  EXPECT_EQ(dumpLines[1],
            "00004000: 000102030405060708090A0B0C0D0E0F"
            "101112131415161718191A1B1C1D1E1F");
  EXPECT_EQ(dumpLines.back().substr(0, 12), "000040E0: E0");
  for (const auto& path : {log, dump, load}) unlink(path.c_str());
}

TEST(EmulatorLauncher, OptionsReachTheDevice) {
  // The probe does the same work in every case, so the option alone decides the outcome. --fail
  // picks replies by command code, where 2 and 0x2 are the same, and --fail-nth by their order,
  // where 1 is GET_INFO and 2 the erase. Unplugging after one block still gives status 0, because
  // only one block is written and its reply goes out first.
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
      {{"--fail", "2:small-length"}, 1, "length field disagrees"},
      {{"--fail-nth", "2:other-code"}, 1, "reply code mismatch"},
      {{"--fail-write", "1:stall"}, 1, "bulk write: LIBUSB_ERROR_PIPE"},
      {{"--fail-write", "2:partial"}, 1, "bulk write"},
      {{"--fail-set-config"}, 1, "set configuration: LIBUSB_ERROR_OTHER"},
      {{"--unplug-after-command", "1"}, 1, "bulk write: LIBUSB_ERROR_NO_DEVICE"},
      {{"--unplug-after-block", "1"}, 0, "programmed"},
      {{"--load", "0:/nonexistent/file"}, kExitNoInput, "/nonexistent/file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options[0]);
    const Outcome o = Emulate(c.options, {"--program", "0"});
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // The text may be in either stream, so both are joined before the search.
    EXPECT_NE((o.out + o.err).find(c.seen), std::string::npos) << o.out << o.err;
  }
}

bool Exists(const std::string& path) {
  // F_OK asks only whether the path exists, so this works for the bus's folder as well as for
  // report files.
  return access(path.c_str(), F_OK) == 0;
}

// The number after "key=" in text, or -1.
double NumberAfter(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  // The number ends at the first character that cannot belong to it, so text may follow. The -1
  // lies below any real duration, so a missing key fails a lower-bound check.
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

TEST(EmulatorLauncher, SeveralDevicesHaveTheirOwnSerialsMemoriesAndReports) {
  const std::string log = TempPath("log"), dump = TempPath("dump");
  // Device 1 is left to --list alone, while devices 0 and 2 each get a block at an address of
  // their own. A frame that reached the wrong device would then show in the logs or the dumps.
  const Outcome o = RunProgram(EmulateScript(
      {"--devices", "3", "--serial", "0x100", "--for", "1", "--serial", "0x777", "--log", log, "--dump", dump},
      "$P --list && $P --index 0 --program 0x1000 && $P --index 2 --program 0x2000"));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  const auto out = Lines(o.out);
  ASSERT_GE(out.size(), 3u);
  // Serials count up from the base by device number, so device 2 has 0x100 + 2. The value given to
  // device 1 does not shift the one after it.
  const char* serials[] = {"serial 0x0100", "serial 0x0777", "serial 0x0102"};
  for (size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(out[k].rfind("device " + std::to_string(k) + " bus 1 address ", 0), 0u) << out[k];
    EXPECT_NE(out[k].find(serials[k]), std::string::npos) << out[k];
  }

  EXPECT_FALSE(Exists(log)) << "several devices write FILE.K only";
  const std::string logs[] = {Slurp(log + ".0"), Slurp(log + ".1"), Slurp(log + ".2")};
  const std::string dumps[] = {Slurp(dump + ".0"), Slurp(dump + ".1"), Slurp(dump + ".2")};
  EXPECT_NE(logs[0].find("frame code=5 length=264 field=264 address=0x00001000"), std::string::npos);
  EXPECT_EQ(logs[0].find("address=0x00002000"), std::string::npos);
  EXPECT_EQ(Lines(logs[1]).size(), 2u) << "only --list's REQ_OPEN and GET_INFO:\n" << logs[1];
  EXPECT_NE(logs[2].find("frame code=5 length=264 field=264 address=0x00002000"), std::string::npos);
  EXPECT_EQ(logs[2].find("address=0x00001000"), std::string::npos);
  EXPECT_EQ(dumps[0].rfind("00001000: 000102", 0), 0u) << dumps[0];
  // Nothing was programmed or loaded on device 1, so its dump is there but empty.
  EXPECT_EQ(dumps[1], "");
  EXPECT_EQ(dumps[2].rfind("00002000: 000102", 0), 0u) << dumps[2];
  for (const auto& base : {log, dump})
    for (const char* k : {".0", ".1", ".2"}) unlink((base + k).c_str());
}

TEST(EmulatorLauncher, OptionsForOneDeviceLeaveTheOthersAlone) {
  const struct {
    std::vector<std::string> option;
    // Device 1 is asked for two blocks. With --unplug-after-block 1 the second write therefore
    // finds no device and the probe fails.
    int status;        // of the probe on device 1
    const char* seen;  // in its output or errors
  } cases[] = {
      {{"--serial", "0x777"}, 0, "serial=0x0777"},
      {{"--fail-nth", "1:no-reply"}, 1, "bulk read: LIBUSB_ERROR_TIMEOUT"},
      {{"--unplug-after-block", "1"}, 1, "bulk write: LIBUSB_ERROR_NO_DEVICE"},
      {{"--interface-busy"}, 1, "claim interface: LIBUSB_ERROR_BUSY"},
      {{"--no-config"}, 1, "configuration 0: LIBUSB_ERROR_NOT_FOUND"},
      {{"--refuse-open"}, 1, "REQ_OPEN: LIBUSB_ERROR_PIPE"},
      {{"--latency", "20"}, 0, "exchanges=2"},
      {{"--deny-access"}, 0, "programmed"},  // root may open any node
  };
  // Differs from every status in the table, so a failure on device 0, which has to stay untouched,
  // cannot pass for the expected result of device 1.
  constexpr int kFirstFailed = 90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option[0]);
    std::vector<std::string> options = {"--devices", "2", "--for", "1"};
    options.insert(options.end(), c.option.begin(), c.option.end());
    // The exec puts the second probe in the shell's place, so the status seen here is the one of
    // the probe on device 1.
    const Outcome o =
        RunProgram(EmulateScript(options, "$P --index 0 --program 0 --count 2 || exit " + std::to_string(kFirstFailed) +
                                              "; exec $P --index 1 --program 0 --count 2"));
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    // 0x1234 is device 0's serial, as device 1 would have 0x1235 by default. Finding it shows that
    // the first probe read an unchanged device.
    EXPECT_NE(o.out.find("serial=0x1234 platform=0x0102"), std::string::npos) << o.out;
    EXPECT_NE((o.out + o.err).find(c.seen), std::string::npos) << o.out << o.err;
  }
}

TEST(EmulatorLauncher, LatencyMakesEveryExchangeTakeAtLeastThatLong) {
  constexpr int kLatencyMs = 100;
  constexpr int kExchanges = 3;
  const struct {
    const char* name;
    std::vector<std::string> options;
    const char* index;
  } cases[] = {
      {"every device", {"--devices", "2", "--latency", std::to_string(kLatencyMs)}, "0"},
      {"one device", {"--devices", "2", "--for", "1", "--latency", std::to_string(kLatencyMs)}, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Emulate(c.options, {"--index", c.index, "--program", "0", "--count", std::to_string(kExchanges)});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    // Three exchanges of 100 ms must take at least 0.3 seconds. There is no upper limit, so a slow
    // machine does not fail the test.
    EXPECT_GE(NumberAfter(o.out, "seconds="), kExchanges * kLatencyMs / 1000.0) << o.out;
  }
}

// The time on the line of `text` that begins with `key`, or nothing.
std::optional<int64_t> TimeAfter(const std::string& text, const std::string& key) {
  // Only a line that starts with the key counts, and the first such line wins. A key with no
  // number behind it makes stoll throw.
  for (const std::string& line : Lines(text))
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(key.size()));
  return std::nullopt;
}

// When device `k` was plugged in, from a --trace-times trace ("T K plugged
// PORT"), or nothing.
std::optional<int64_t> PlugTime(const std::string& trace, const std::string& k) {
  // The blank at the end is part of the match, and the comparison starts right after the first
  // blank in the line, so the time in front cannot be taken for the device number.
  const std::string plug = k + " plugged ";
  for (const std::string& line : Lines(trace)) {
    const size_t space = line.find(' ');
    if (space != std::string::npos && line.compare(space + 1, plug.size(), plug) == 0)
      return std::stoll(line.substr(0, space));
  }
  return std::nullopt;
}

// A device that comes later comes while the command runs: the command has
// looked and missed it before the plug, and lists it only after. Both on
// one clock, CLOCK_MONOTONIC: the probe's looks and the launcher's plug
// (--trace-times). A run whose probe a busy machine starved until after
// the plug shows nothing about the command running first; that run is
// repeated, with twice the delay, a bounded number of times.
TEST(EmulatorLauncher, DeviceAppearsWhileTheCommandRuns) {
  constexpr int kAppearMs = 400;
  constexpr int kRuns = 3;
  const struct {
    const char* name;
    // In the second case the list ends in --for 1, so the --appear-after that is appended next
    // applies to device 1 and device 0 is there from the start.
    std::vector<std::string> devices;  // the one that comes later last
    const char* index;                 // of the one that comes later
    const char* serial;
  } cases[] = {
      {"every device", {}, "0", "serial=0x1234"},
      {"one device", {"--devices", "2", "--for", "1"}, "1", "serial=0x1235"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool missedFirst = false;
    // The delays are 400, 800 and 1600 ms. The loop stops at the first run in which the probe
    // looked before the plug.
    for (int run = 0, delayMs = kAppearMs; run < kRuns && !missedFirst; ++run, delayMs *= 2) {
      SCOPED_TRACE("delay " + std::to_string(delayMs) + " ms");
      const std::string trace = TempPath("trace");
      std::vector<std::string> options = c.devices;
      options.insert(options.end(), {"--appear-after", std::to_string(delayMs), "--trace", trace, "--trace-times"});
      const Outcome o = Emulate(options, {"--wait", "10000", "--index", c.index});
      const std::string traced = Slurp(trace);
      // Removed before the assertions, so that a failed run leaves no file behind and the next run
      // starts with a fresh trace.
      unlink(trace.c_str());
      ASSERT_EQ(o.status, 0) << o.out << o.err;
      EXPECT_NE(o.out.find(c.serial), std::string::npos) << o.out;
      const auto plugged = PlugTime(traced, c.index);
      const auto listed = TimeAfter(o.out, "listed at ");
      ASSERT_TRUE(plugged && listed) << o.out << traced;
      // This must hold in every run, the repeated ones included; only the early miss below may be
      // absent from a run.
      EXPECT_GT(*listed, *plugged) << "listed before it was plugged in\n" << o.out << traced;
      // If the probe never reported a miss, missed is empty and the run counts as inconclusive.
      const auto missed = TimeAfter(o.out, "missed at ");
      missedFirst = missed && *missed < *plugged;
    }
    EXPECT_TRUE(missedFirst) << "in " << kRuns << " runs the probe never looked before the device came";
  }
}

bool CanDropToNobody() {
  // Only root may change to another user, and the script also needs that user, the group and the
  // setpriv program. Without any one of them the test is skipped, not failed.
  return geteuid() == 0 && getpwnam("nobody") && getgrnam("nogroup") && access("/usr/bin/setpriv", X_OK) == 0;
}

TEST(EmulatorLauncher, DeniedDeviceRefusesAnUnprivilegedUserAndOnlyIt) {
  if (!CanDropToNobody()) GTEST_SKIP() << "needs root, setpriv and the user nobody";
  const std::string log = TempPath("log");
  // Clearing the supplementary groups matters: a group kept from root could still open the device
  // node and hide the refusal.
  const std::string nobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups -- ";
  // The three steps are joined by &&, so status 0 also means that --list succeeds although one
  // device refused it. The last step runs as root and shows that device 0 itself still works.
  const Outcome o = RunProgram(EmulateScript(
      {"--devices", "2", "--for", "0", "--deny-access", "--log", log},
      "echo $UMOCKDEV_DIR; " + nobody + "$P --list && " + nobody + "$P --index 1 --program 0 && $P --index 0"));
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  // The first line is the bus's folder, printed by echo while it existed, and the next two are
  // --list's lines for devices 0 and 1.
  const auto out = Lines(o.out);
  ASSERT_GE(out.size(), 3u) << o.out;
  EXPECT_NE(out[1].find(": LIBUSB_ERROR_ACCESS (open)"), std::string::npos) << out[1];
  EXPECT_NE(out[2].find(" serial 0x1235"), std::string::npos) << out[2];
  EXPECT_NE(o.out.find("programmed"), std::string::npos) << "device 1 as nobody";
  EXPECT_NE(o.out.find("serial=0x1234"), std::string::npos) << "device 0 as root";
  // The refusal happens when the node is opened, so nothing that nobody tried may show up in
  // device 0's log.
  const auto denied = Lines(Slurp(log + ".0"));
  EXPECT_EQ(denied.size(), 2u) << "only root's REQ_OPEN and GET_INFO reached device 0";
  EXPECT_FALSE(Exists(out[0])) << "the bus's folder stayed behind: " << out[0];
  for (const char* k : {".0", ".1"}) unlink((log + k).c_str());
}

TEST(EmulatorLauncher, SignalsReachTheCommandAndReportsAndCleanUpFollow) {
  constexpr auto kStartLimit = std::chrono::seconds(10);
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    // The output goes to a file, so that it can be read while the command is still running.
    const std::string log = TempPath("log"), outPath = TempPath("stdout");
    // The exec replaces the shell with sleep, so the process that the launcher started is the one
    // that receives the signal. Its 30 seconds outlast the 10 second start limit, so it is still
    // running when the signal is sent.
    harness::Child started(
        EmulateScript({"--devices", "3", "--log", log}, "echo $UMOCKDEV_DIR; $P --index 1; exec sleep 30"), outPath);
    // Signalled once device 1 has answered.
    const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
    // The loop also ends at the deadline. The signal is sent even then, and the check of device
    // 1's log below reports that the probe did not get that far.
    while (Slurp(outPath).find("info size") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      usleep(10000);
    started.Signal(signal);
    EXPECT_EQ(started.Wait(std::chrono::minutes(1)), kSignalBase + signal);
    const auto out = Lines(Slurp(outPath));
    unlink(outPath.c_str());
    ASSERT_FALSE(out.empty());
    EXPECT_FALSE(Exists(out[0])) << "the bus's folder stayed behind: " << out[0];
    // Reports are written for every device even when a signal ends the run: device 0 was never
    // opened and has an empty file, and device 2 has one as well.
    EXPECT_EQ(Slurp(log + ".0"), "");
    EXPECT_NE(Slurp(log + ".1").find("frame code=2"), std::string::npos);
    EXPECT_TRUE(Exists(log + ".2"));
    for (const char* k : {".0", ".1", ".2"}) unlink((log + k).c_str());
  }
}

// A command killed while its clients are mid-transfer: umockdev drops their
// streams, which must not show. Several rounds, since how far each client
// got when it died varies.
TEST(EmulatorLauncher, ACommandKilledMidTransferIsReportedOnceAndQuietly) {
  constexpr int kRounds = 5;
  const std::string trace = TempPath("trace");
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // The command and its two clients are a process group of their own,
    // killed at once by SIGKILL once both devices have had a block (the
    // poll: nothing tells a shell that the trace grew; it gives up after
    // some 3000 looks, so that a client that died early cannot hang the
    // test). What the clients say is left out.
    const std::string script =
        "exec setsid /bin/sh -c '"
        "for k in 0 1; do $0 --index $k --program 0x4000 --count 100000000 >/dev/null 2>&1 & "
        "done; n=0; until grep -q \"^0 frame code=5\" " +
        trace + " && grep -q \"^1 frame code=5\" " + trace +
        " || [ $n -ge 3000 ]; do sleep 0.01; n=$((n+1)); done; kill -KILL 0' $P";
    // In the script, $P is expanded by the outer shell and handed to the inner one as $0, while
    // the single quotes leave $0, $k and $n for the inner shell. setsid gives that shell a new
    // process group, so kill with target 0 reaches it and both clients but not the launcher, which
    // has to survive to report. The huge block count keeps the clients writing until they are
    // killed.
    const Outcome o = RunProgram(EmulateScript({"--devices", "2", "--trace", trace}, script));
    EXPECT_EQ(o.status, kSignalBase + SIGKILL) << o.err;
    EXPECT_EQ(o.err.find("CRITICAL"), std::string::npos) << o.err;
    const auto lines = Lines(o.err);
    // One line for the whole run: the death of the command is reported, the broken streams of its
    // two clients are not.
    ASSERT_EQ(lines.size(), 1u) << o.err;
    EXPECT_EQ(lines[0], "mirel-emulator: /bin/sh was killed by signal 9 (SIGKILL)");
    EXPECT_NE(Slurp(trace).find("1 frame code=5"), std::string::npos) << "killed before both devices had a block";
    // The path is the same in every round. If the file stayed, the next round's grep would find
    // the old blocks and kill the clients before they had sent anything.
    unlink(trace.c_str());
  }
}

}  // namespace
