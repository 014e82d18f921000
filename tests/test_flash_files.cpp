// mirel-flash before any device: its command line, and files it must refuse
// or describe. None of this may reach a device, though one is attached.
#include "test_flash_fixture.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "encryption.h"
#include "kpFirmwareTrust.h"

namespace flashtest {
namespace {

// A command line that mirel-flash must refuse, and what its message says
// was wrong.
struct BadLine {
  Args args;
  const char* says;
};

// A file that update and inspect must refuse alike.
struct BadFile {
  const char* name;
  std::string path;
  int status;
  const char* message;
  const char* reason = nullptr;  // which check refused it, when the image was read
};

class FlashCommandLine : public FlashTest {
 protected:
  // Each line, alone and after --json: a usage error in one line of our own
  // words, never the parser's, and nothing sent to the device.
  void ExpectUsageErrors(const std::vector<BadLine>& lines);
};

class FlashFiles : public FlashTest {
 protected:
  // Each file, to update and to inspect, alone and after --json: refused
  // with its status and message, and the device not touched.
  void ExpectRefused(const std::vector<BadFile>& files);
};

void FlashCommandLine::ExpectUsageErrors(const std::vector<BadLine>& lines) {
  for (const BadLine& c : lines) {
    for (const bool asJson : {false, true}) {
      std::string line;
      for (const std::string& a : c.args) line += " " + a;
      SCOPED_TRACE(std::string("mirel-flash") + (asJson ? " --json" : "") + line);
      Args args = c.args;
      if (asJson) args.insert(args.begin(), "--json");
      const harness::Outcome o = Flash({}, args);
      EXPECT_EQ(o.status, kUsage) << o.err;
      const std::vector<std::string> err = harness::Lines(o.err);
      ASSERT_EQ(err.size(), 1u) << o.err;
      EXPECT_EQ(err[0].rfind("mirel-flash: ", 0), 0u) << o.err;
      EXPECT_NE(err[0].find(c.says), std::string::npos) << o.err;
      const std::string hint = "try 'mirel-flash --help'";
      EXPECT_EQ(err[0].substr(err[0].size() - std::min(err[0].size(), hint.size())), hint) << o.err;
      for (const char* theirs : {"The following argument", "A subcommand is required", "FILE is required",
                                 "required TEXT", "Could not convert"})
        EXPECT_EQ(o.err.find(theirs), std::string::npos) << o.err;
      if (asJson && !c.args.empty()) {
        const std::vector<json> lines = JsonLines(o.out);
        ASSERT_EQ(lines.size(), 1u) << o.out;
        EXPECT_EQ(lines[0].value("event", ""), "error");
        EXPECT_EQ(lines[0].value("status", -1), kUsage);
      }
      EXPECT_TRUE(Frames().empty());
      EXPECT_TRUE(Dump().empty());
    }
  }
}

void FlashFiles::ExpectRefused(const std::vector<BadFile>& files) {
  for (const BadFile& c : files) {
    for (const char* command : {"update", "inspect"}) {
      for (const bool asJson : {false, true}) {
        SCOPED_TRACE(std::string(command) + ", " + c.name + (asJson ? ", --json" : ""));
        Args args = {command, c.path};
        if (asJson) args.insert(args.begin(), "--json");
        const harness::Outcome o = Flash({}, args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_TRUE(Says(o.err, c.message)) << o.err;
        if (c.reason) {
          EXPECT_TRUE(Says(o.err, c.reason)) << o.err;
        }
        if (asJson) {
          const std::vector<json> lines = JsonLines(o.out);
          ASSERT_EQ(lines.size(), 1u) << o.out;
          ExpectFields(lines[0], {"event", "status", "message", "detail"});
          EXPECT_EQ(lines[0].value("event", ""), "error");
          EXPECT_EQ(lines[0].value("status", -1), c.status);
          EXPECT_EQ(lines[0].value("message", "").rfind(c.message, 0), 0u) << lines[0].dump();
          // Which file, and what is wrong with it, as standard error says.
          EXPECT_TRUE(SaysWithDetail(o.err, lines[0].value("message", ""), lines[0].value("detail", "")))
              << lines[0].dump() << "\n"
              << o.err;
          EXPECT_NE(lines[0].value("detail", "").find(c.path), std::string::npos) << lines[0].dump();
        }
        EXPECT_TRUE(Log().empty()) << "the device was touched";
        EXPECT_TRUE(Dump().empty());
      }
    }
  }
}

TEST_F(FlashCommandLine, HelpAndVersionGoToStandardOutput) {
  for (const char* option : {"-h", "--help", "-V", "--version"}) {
    SCOPED_TRACE(option);
    const harness::Outcome o = Flash({}, {option});
    EXPECT_EQ(o.status, kDone) << o.err;
    EXPECT_EQ(o.err, "");
    const bool help = std::string(option).find('h') != std::string::npos;
    if (help)
      for (const char* word : {"list", "info", "update", "inspect", "help [COMMAND]", "--serial", "--all", "--wait",
                               "--dry-run", "--json", "--quiet", "--verbose"})
        EXPECT_NE(o.out.find(word), std::string::npos) << word << " missing from\n" << o.out;
    else
      EXPECT_NE(o.out.find(MIREL_VERSION), std::string::npos) << o.out;
    EXPECT_TRUE(Log().empty());
  }
}

// help [COMMAND] is --help, for the whole program or for that command; a
// command's text names its own options and not the others'.
TEST_F(FlashCommandLine, HelpCommandGivesTheSameTextAsHelpOption) {
  const harness::Outcome all = Flash({}, {"--help"});
  ASSERT_EQ(all.status, kDone) << all.err;
  const struct {
    Args help, option;
    std::vector<std::string> has, hasNot;
  } cases[] = {
      {{"help"}, {"--help"}, {"Commands:", "Exit status:"}, {}},
      {{"help", "help"}, {"-h"}, {"Commands:"}, {}},
      {{"help", "update"}, {"update", "--help"}, {"update FILE", "--dry-run", "--all", "--serial"}, {"Commands:"}},
      {{"help", "inspect"}, {"inspect", "-h"}, {"inspect FILE", "--json"}, {"--serial", "--dry-run", "--wait"}},
      {{"help", "list"}, {"--json", "list", "--help"}, {"list", "--wait", "--verbose"}, {"--serial", "--all"}},
      {{"--json", "help", "info"}, {"info", "--help"}, {"info", "--serial", "--wait"}, {"--all", "--dry-run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.help[c.help.size() - 1]);
    const harness::Outcome help = Flash({}, c.help);
    const harness::Outcome option = Flash({}, c.option);
    EXPECT_EQ(help.status, kDone) << help.err;
    EXPECT_EQ(option.status, kDone) << option.err;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.out, option.out);
    for (const std::string& word : c.has) EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;
    for (const std::string& word : c.hasNot)
      EXPECT_EQ(help.out.find(word), std::string::npos) << word << "\n" << help.out;
  }
  EXPECT_TRUE(Log().empty());
}

// Commands, their arguments and options unknown to mirel-flash.
TEST_F(FlashCommandLine, BadCommandsAndArgumentsAreUsageErrorsInOurOwnWordsThatTouchNoDevice) {
  const std::string image = File("a.dfu", MakeImage(1000));
  ExpectUsageErrors({
      {{}, "a command is required"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"help", "frobnicate"}, "unknown command 'frobnicate'"},
      {{"--bogus", "list"}, "unknown option '--bogus'"},
      {{"list", "--bogus=3"}, "unknown option '--bogus'"},
      {{"-x", "info"}, "unknown option '-x'"},
      {{"--", "list"}, "'--' ends the options after the command"},
      {{"update"}, "update needs a FILE"},
      {{"inspect"}, "inspect needs a FILE"},
      {{"update", image, image}, "one too many"},
      {{"list", "extra"}, "list takes no argument"},
      {{"list", "--", "-a"}, "list takes no argument; '-a' is one"},  // not --all
      {{"info", "--", "--all"}, "info takes no argument; '--all' is one"},
      {{"help", "list", "info"}, "one too many"},
  });
}

// Options known to mirel-flash, with a value that is missing, wrong or in
// the wrong place.
TEST_F(FlashCommandLine, BadOptionValuesAreUsageErrorsInOurOwnWordsThatTouchNoDevice) {
  const std::string image = File("a.dfu", MakeImage(1000));
  ExpectUsageErrors({
      {{"--serial"}, "--serial needs a value"},
      {{"info", "-s"}, "-s needs a value"},
      {{"--serial=", "info"}, "--serial needs a value"},
      {{"--serial", "--all", "update", image}, "--serial needs a value"},  // not a serial of "--all"
      {{"--serial", "list"}, "--serial needs a value before the command 'list'"},
      {{"-s", "-w", "info"}, "-s needs a value before the command 'info'"},  // -w is the wait
      {{"--serial", "abc", "update", image}, "'abc' is not a serial number"},
      {{"--serial", "", "update", image}, "is not a serial number"},
      {{"--serial", "-1", "info"}, "is not a serial number"},
      {{"--serial", "0x11234", "update", image}, "is not a serial number"},  // 16 bits: never the device 0x1234
      {{"--all=yes", "update", image}, "--all takes no value"},
      {{"--wait=", "update", image}, "'--wait=': the number of seconds is missing"},
      {{"-w=", "update", image}, "'-w=': the number of seconds is missing"},
      {{"--wait=-1", "update", image}, "'-1' is not a number of seconds"},
      {{"--wait=soon", "update", image}, "'soon' is not a number of seconds"},
      {{"-wsoon", "update", image}, "'soon' is not a number of seconds"},
      {{"--wait=86401", "list"}, "is not a number of seconds"},
      // A value of the wait is attached to it; the next word never is.
      {{"--wait", "5", "update", image}, "'--wait 5': the wait takes its value attached (-w5 or --wait=5)"},
      {{"-w", "5", "list"}, "'-w 5': the wait takes its value attached"},
      {{"update", image, "-w", "5"}, "'-w 5': the wait takes its value attached"},
      {{"--wait=3", "inspect", image}, "--wait needs a device"},
      {{"--all", "info"}, "--all applies to update only"},
  });
}

// Paths that are not a regular file, or whose length cannot be trusted.
TEST_F(FlashFiles, UnreadableFilesAreRefusedBeforeAnyDeviceIsTouched) {
  ASSERT_EQ(mkdir(Path("folder.dfu").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(Path("fifo.dfu").c_str(), 0644), 0);  // nobody writes: an open may block
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(Path("socket.dfu").size(), sizeof address.sun_path);
  Path("socket.dfu").copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(sock);  // the socket file stays
  ExpectRefused({
      {"missing", Path("none.dfu"), kNoInput, "Unable to read Firmware File"},
      {"directory", Path("folder.dfu"), kNoInput, "Unable to read Firmware File"},
      {"FIFO", Path("fifo.dfu"), kNoInput, "Unable to read Firmware File"},
      {"socket", Path("socket.dfu"), kNoInput, "Unable to read Firmware File"},
      {"device node", "/dev/null", kNoInput, "Unable to read Firmware File"},
      // Its length says 0 bytes, yet it reads more.
      {"kernel file", "/proc/self/status", kNoInput, "Unable to read Firmware File"},
  });
}

// Files read whole that are no image the device can take.
TEST_F(FlashFiles, WrongImagesAreRefusedBeforeAnyDeviceIsTouched) {
  std::vector<uint8_t> text(200, 'x');
  ExpectRefused({
      {"empty", File("empty.dfu", {}), kImageRefused, "Firmware File is wrong", "too short"},
      {"shorter than a header", File("short.dfu", MakeImage(kImageHeaderSize - 1)), kImageRefused,
       "Firmware File is wrong", "too short"},
      {"not an image", File("text.dfu", text), kImageRefused, "Firmware File is wrong", "not a Mirel image"},
      {"one byte too big", File("big.dfu", MakeImage(kImageMaxSize + 1)), kImageRefused, "Firmware File is too big"},
      {"scrambled, too big", File("bigs.dfu", Scrambled(MakeImage(kImageMaxSize + 1))), kImageRefused,
       "Firmware File is too big"},
      {"scrambled, past the address space", File("highs.dfu", Scrambled(MakeImage(300, kDevicePlatform, 0xFFFFFF00))),
       kImageRefused, "Firmware File is wrong", "pass the end of the address space"},
      // The last byte lies past 0xFFFFFFFF; the padded last block too.
      {"past the address space", File("high.dfu", MakeImage(300, kDevicePlatform, 0xFFFFFF00)), kImageRefused,
       "Firmware File is wrong", "pass the end of the address space"},
      {"padding past the address space", File("pad.dfu", MakeImage(100, kDevicePlatform, 0xFFFFFF80)), kImageRefused,
       "Firmware File is wrong", "pass the end of the address space"},
  });
}

TEST_F(FlashFiles, InspectTellsWhatTheFileHoldsWithNoDeviceAttached) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool scrambled;
    uint16_t platform;
    uint32_t base;
    uint32_t blocks;
  } cases[] = {
      {"plain, partial last block", MakeImage(20000), false, kDevicePlatform, kImageBase, 79},
      {"scrambled, partial last block", Scrambled(MakeImage(20000)), true, kDevicePlatform, kImageBase, 79},
      {"whole blocks", MakeImage(512, 0x0A0B, 0x00010000), false, 0x0A0B, 0x00010000, 2},
      {"one byte more", Scrambled(MakeImage(513, 0x0A0B, 0)), true, 0x0A0B, 0, 3},
      {"header only", MakeImage(kImageHeaderSize), false, kDevicePlatform, kImageBase, 1},
      {"largest", MakeImage(kImageMaxSize), false, kDevicePlatform, kImageBase, 1024},
      {"ends at the top", MakeImage(512, kDevicePlatform, 0xFFFFFE00), false, kDevicePlatform, 0xFFFFFE00, 2},
      // The name is the file's: JSON must carry it unharmed.
      {"a \"quoted\" \\ name, \u00e9", MakeImage(300), false, kDevicePlatform, kImageBase, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = File(std::string(c.name) + ".dfu", c.bytes);
    const harness::Outcome text = Flash({"--no-device"}, {"inspect", path});
    EXPECT_EQ(text.status, kDone) << text.err;
    EXPECT_NE(text.out.find(c.scrambled ? "scrambled" : "plain"), std::string::npos) << text.out;
    for (uint64_t number : {uint64_t{c.platform}, uint64_t{c.base}, uint64_t{c.bytes.size()}, uint64_t{c.blocks}})
      EXPECT_TRUE(Names(text.out, number)) << number << " not in\n" << text.out;
    // Padded only where the last block is partial, and then up to its end.
    const bool padded = c.bytes.size() % kBlock != 0;
    EXPECT_EQ(text.out.find("padded") != std::string::npos, padded) << text.out;
    if (padded) {
      EXPECT_TRUE(Names(text.out, uint64_t{c.base} + uint64_t{c.blocks} * kBlock - 1)) << text.out;
    }

    const harness::Outcome o = Flash({"--no-device"}, {"--json", "inspect", path});
    EXPECT_EQ(o.status, kDone) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    ASSERT_EQ(lines.size(), 1u) << o.out;
    const json& image = lines[0];
    ExpectFields(image,
                 {"event", "path", "sha256", "scrambled", "platform", "base", "length", "blocks", "trust_folder"});
    EXPECT_EQ(image.value("event", ""), "image");
    EXPECT_EQ(image.value("path", ""), path);
    EXPECT_EQ(image.value("scrambled", !c.scrambled), c.scrambled);
    EXPECT_EQ(image.value("platform", -1), c.platform);
    EXPECT_EQ(image.value("base", int64_t{-1}), c.base);
    EXPECT_EQ(image.value("length", int64_t{-1}), int64_t(c.bytes.size()));
    EXPECT_EQ(image.value("blocks", -1), int(c.blocks));
    // Of the bytes as stored, as inspect's text gives it too.
    const std::string digest = kpSha256Hex(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(image.value("sha256", ""), digest);
    EXPECT_NE(text.out.find("SHA-256: " + digest + "\n"), std::string::npos) << text.out;
  }
}

}  // namespace
}  // namespace flashtest
