// Serial numbers through the real mirel-flash under the emulator:
// set-serial on one device, boards numbered from a pool by update and by
// a station, and pools that cannot be used. Each test checks what every
// device received (set-info byte for byte) and what the pool file holds.
#include "pool_fixture.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>

namespace flashtest {
namespace {

using FlashSerials = FlashTest;

constexpr uint16_t kFirst = 5000;
constexpr int kCantCreate = 73;  // pool create where something is already
const Args kHead = {"--info-head", kHeadHex};

// The frames a device received: the codes in order.
std::vector<uint64_t> Codes(const std::vector<mirel::reports::LogLine>& frames) {
  std::vector<uint64_t> codes;
  for (const mirel::reports::LogLine& frame : frames) codes.push_back(frame.Number("code"));
  return codes;
}

TEST_F(FlashSerials, SetSerialStoresTheNumberBehindTheDevicesOwnBytesAndReadsItBack) {
  const std::string record = Path("record.jsonl");
  const harness::Outcome o = Flash(kHead, {"--json", "--log", record, "set-serial", "5001"});
  ASSERT_EQ(o.status, kDone) << o.err;
  const std::vector<mirel::reports::LogLine> frames = Frames();
  // Information, set-info, then a new connection's information: the read-back.
  ASSERT_EQ(Codes(frames), (std::vector<uint64_t>{kGetInfo, kSetInfo, kGetInfo}));
  EXPECT_EQ(frames[1].Payload(), SetInfoPayload(5001));
  const std::vector<json> lines = JsonLines(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  EXPECT_EQ(lines[0], (json{{"event", "serial"}, {"port", kOnlyPort}, {"serial_before", 0x1234}, {"serial", 5001}}));
  const std::vector<json> records = JsonLines(harness::Slurp(record));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].value("serial_before", -1), 0x1234);
  EXPECT_EQ(records[0].value("serial", -1), 5001);
  EXPECT_EQ(records[0].value("status", -1), kDone);
  EXPECT_EQ(records[0].value("port", ""), kOnlyPort);
}

// A device that does not end up as it should: 74, what was read back said.
TEST_F(FlashSerials, SetSerialSaysWhatWasReadBackWhenTheNumberWasNotStored) {
  const struct {
    const char* name;
    Args emulator;
    const char* says;  // in the message's context
    size_t frames;     // the device received
  } cases[] = {
      {"keeps its serial", {"--set-info-keeps-serial"}, "read back serial 4660", 3},
      {"keeps another number", {"--set-info-stores", "5002"}, "read back serial 5002, not 5001", 3},
      {"takes its platform from set-info", {"--set-info-takes-platform"}, "platform now 0xffff", 3},
      {"leaves before the read-back", {"--unplug-after-command", "2"}, "reading back", 2},
      {"does not answer set-info", {"--fail", "6:no-reply"}, "did not answer set-info", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const harness::Outcome o = Flash(With(kHead, c.emulator), {"--json", "set-serial", "5001"});
    EXPECT_EQ(o.status, kDeviceFailed) << o.err;
    EXPECT_TRUE(Says(o.err, "Serial number was not stored")) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    const std::vector<mirel::reports::LogLine> frames = Frames();
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames[1].Payload(), SetInfoPayload(5001));
    const std::vector<json> lines = JsonLines(o.out);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].value("event", ""), "error");
    EXPECT_EQ(lines[0].value("status", -1), kDeviceFailed);
  }
}

TEST_F(FlashSerials, SetSerialDryRunAndBadNumbersSendNothing) {
  const harness::Outcome dry = Flash(kHead, {"--dry-run", "set-serial", "0x1389"});
  EXPECT_EQ(dry.status, kDone) << dry.err;
  EXPECT_NE(dry.out.find(kHeadHex), std::string::npos) << dry.out;
  EXPECT_TRUE(Names(dry.out, 5001)) << dry.out;
  EXPECT_EQ(Codes(Frames()), std::vector<uint64_t>{kGetInfo}) << "only the device's information was read";

  for (const std::vector<std::string>& bad :
       std::vector<std::vector<std::string>>{{"-1"}, {"65536"}, {"0x10000"}, {"five"}, {"12x"}, {""}, {}}) {
    Args args = {"set-serial"};
    args.insert(args.end(), bad.begin(), bad.end());
    SCOPED_TRACE(bad.empty() ? "missing" : "'" + bad[0] + "'");
    const harness::Outcome o = Flash({}, args);
    EXPECT_EQ(o.status, kUsage) << o.err;
    EXPECT_NE(o.err.find("try 'mirel-flash --help'"), std::string::npos) << o.err;
    EXPECT_TRUE(Log().empty()) << "the device was not even opened";
  }
}

// Four boards at once: the three unassigned ones each get a number of the
// pool, carried by their set-info; the one with a serial keeps it.
TEST_F(FlashSerials, UpdateNumbersEachUnassignedBoardAndLeavesAnAssignedOneAlone) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst + 9);
  const Args devices = With(kHead, {"--devices", "4", "--serial", "0xFFFF", "--for", "1", "--serial", "0xFFFF", "--for",
                                    "2", "--serial", "0x1234", "--for", "3", "--serial", "0xFFFF"});
  const std::string record = Path("record.jsonl");
  const harness::Outcome o = Flash(devices, {"--all", "--json", "--log", record, "--serials", pool, "update", path});
  ASSERT_EQ(o.status, kDone) << o.err;

  std::map<int, PoolRow> rows = PoolRows(pool);
  EXPECT_EQ(CountIn(rows, "assigned"), 3u);
  EXPECT_EQ(CountIn(rows, "free"), 7u);
  std::set<int> given;
  for (const json& result : EventsOf(JsonLines(o.out), "result")) {
    SCOPED_TRACE(result.dump());
    EXPECT_EQ(result.value("status", -1), kDone);
    const int serial = result.value("serial", -1);
    if (result.value("serial_before", -1) == 0x1234) {
      EXPECT_EQ(serial, 0x1234);
      continue;
    }
    EXPECT_EQ(result.value("serial_before", -1), kUnassigned);
    EXPECT_TRUE(given.insert(serial).second) << "handed out twice";
    ASSERT_EQ(rows.count(serial), 1u);
    EXPECT_EQ(rows[serial].state, "assigned");
    EXPECT_EQ(rows[serial].serialBefore, kUnassigned);
    EXPECT_EQ(rows[serial].port, result.value("port", ""));
    EXPECT_EQ(rows[serial].sha256.size(), 64u);
  }
  EXPECT_EQ(given, (std::set<int>{kFirst, kFirst + 1, kFirst + 2}));
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("device " + std::to_string(k));
    const std::vector<uint16_t> sent = SetInfoSerials(Frames(k));
    if (k == 2) {
      ExpectUpdated(image, k);  // a board with a serial takes no number
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    ExpectNumbered(Frames(k), Dump(k), image, sent[0]);
    EXPECT_EQ(given.count(sent[0]), 1u);
  }
  for (const json& line : JsonLines(harness::Slurp(record))) {
    EXPECT_TRUE(line.contains("serial_before")) << line.dump();
    if (line.value("serial_before", 0) == kUnassigned) {
      EXPECT_EQ(given.count(line.value("serial", -1)), 1u);
    }
  }
}

// What happens to the number when the run does not end well.
TEST_F(FlashSerials, ANumberIsGivenBackOnlyWhenSetInfoWasNeverSent) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    Args emulator;
    int status;
    const char* says;
    const char* state;  // of the first number afterwards
    size_t setInfos;
  } cases[] = {
      {"programming fails", {"--fail", "5:no-reply"}, kDeviceFailed, "", "free", 0},
      {"another platform", {"--platform", "0x0A0B"}, kImageRefused, "", "free", 0},
      {"set-info is not stored",
       {"--set-info-keeps-serial"},
       kDeviceFailed,
       "Serial number was not stored",
       "failed",
       1},
      {"set-info keeps another number",
       {"--set-info-stores", "4242"},
       kDeviceFailed,
       "read back serial 4242, not 5000",
       "failed",
       1},
      {"no reply to set-info", {"--fail", "6:no-reply"}, kDeviceFailed, "Serial number was not stored", "failed", 1},
      // Information, erase, three blocks, the information of set-info's
      // connection, and set-info: the seventh frame.
      {"the board leaves after set-info",
       {"--unplug-after-command", "7"},
       kDeviceFailed,
       "Serial number was not stored",
       "failed",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pool = Path(std::string("pool-") + std::to_string(&c - cases) + ".db");
    CreatePool(pool, kFirst, kFirst + 1);
    const harness::Outcome o =
        Flash(With(With(kHead, {"--serial", "0xFFFF"}), c.emulator), {"--serials", pool, "update", path});
    EXPECT_EQ(o.status, c.status) << o.err;
    if (*c.says != '\0') {
      EXPECT_TRUE(Says(o.err, c.says)) << o.err;
    }
    const std::map<int, PoolRow> rows = PoolRows(pool);
    EXPECT_EQ(rows.at(kFirst).state, c.state);
    EXPECT_EQ(rows.at(kFirst + 1).state, "free");
    EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>(c.setInfos, kFirst));

    // The next board never gets a number that may be on another.
    const harness::Outcome next = Flash(With(kHead, {"--serial", "0xFFFF"}), {"--serials", pool, "update", path});
    EXPECT_EQ(next.status, kDone) << next.err;
    EXPECT_EQ(SetInfoSerials(Frames()),
              std::vector<uint16_t>{uint16_t(std::string(c.state) == "free" ? kFirst : kFirst + 1)});
  }
}

TEST_F(FlashSerials, AFullPoolLeavesTheBoardUntouchedAndADryRunReservesNothing) {
  const std::vector<uint8_t> image = MakeImage(3 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst);

  const harness::Outcome dry =
      Flash({"--serial", "0xFFFF"}, {"--json", "--dry-run", "--serials", pool, "update", path});
  EXPECT_EQ(dry.status, kDone) << dry.err;
  const std::vector<json> results = EventsOf(JsonLines(dry.out), "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("would_get", -1), kFirst) << results[0].dump();
  EXPECT_TRUE(Names(results[0].value("message", ""), kFirst)) << results[0].dump();
  EXPECT_EQ(Codes(Frames()), std::vector<uint64_t>{kGetInfo});
  EXPECT_EQ(PoolRows(pool).at(kFirst).state, "free");

  // Two boards, one number: the second to reserve gets 69 and no erase.
  const harness::Outcome o =
      Flash(With(kHead, {"--devices", "2", "--serial", "0xFFFF", "--for", "1", "--serial", "0xFFFF"}),
            {"--all", "--json", "--serials", pool, "update", path});
  EXPECT_EQ(o.status, kNoDevice) << o.err;
  int numbered = 0, refused = 0;
  for (const json& result : EventsOf(JsonLines(o.out), "result")) {
    const int k = result.value("port", "") == "1-2" ? 0 : 1;
    if (result.value("status", -1) == kDone) {
      ++numbered;
      ExpectNumbered(Frames(k), Dump(k), image, kFirst);
      continue;
    }
    ++refused;
    EXPECT_EQ(result.value("status", -1), kNoDevice) << result.dump();
    EXPECT_EQ(result.value("message", ""), "No serial number left in the pool");
    ExpectUntouched(k);
  }
  EXPECT_EQ(numbered, 1);
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(PoolRows(pool).at(kFirst).state, "assigned");
}

// A dry run tells each board the number a real run would give it: the
// boards in turn take the lowest free numbers, none twice, and the pool
// file is left byte for byte as it was.
TEST_F(FlashSerials, ADryRunNamesTheNumberEachBoardWouldGetAndReservesNothing) {
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst + 9);
  const std::string before = harness::Slurp(pool);
  // Three blank boards and one that keeps its serial, at once.
  const Args four = {"--ports",  "1-1.1,1-1.2,1-1.3,1-1.4",
                     "--for",    "0",
                     "--serial", "0xFFFF",
                     "--for",    "1",
                     "--serial", "0xFFFF",
                     "--for",    "2",
                     "--serial", "0x1234",
                     "--for",    "3",
                     "--serial", "0xFFFF"};
  // Twice each, update --all and a station: each run starts from the pool
  // as it stands.
  const Args commands[] = {{"--all", "update", path}, {"--count", "4", "station", path}};
  for (int run = 0; run < 4; ++run) {
    SCOPED_TRACE("dry run " + std::to_string(run));
    const harness::Outcome o = Flash(four, With({"--json", "--dry-run", "--serials", pool}, commands[run % 2]));
    ASSERT_EQ(o.status, kDone) << o.err;
    std::set<int> promised;
    const std::vector<json> results = EventsOf(JsonLines(o.out), "result");
    ASSERT_EQ(results.size(), 4u) << o.out;
    for (const json& result : results) {
      SCOPED_TRACE(result.dump());
      EXPECT_EQ(result.value("status", -1), kDone);
      if (result.value("serial_before", -1) == 0x1234) {
        EXPECT_FALSE(result.contains("would_get"));
        continue;
      }
      const int number = result.value("would_get", -1);
      EXPECT_TRUE(promised.insert(number).second) << "two boards were told the same number";
      EXPECT_TRUE(Names(result.value("message", ""), number));
    }
    EXPECT_EQ(promised, (std::set<int>{kFirst, kFirst + 1, kFirst + 2}));
    if (run % 2 == 1) {
      // The station's summary counts boards checked, none programmed.
      const std::vector<json> summary = EventsOf(JsonLines(o.out), "summary");
      ASSERT_EQ(summary.size(), 1u) << o.out;
      EXPECT_EQ(summary[0].value("dry_run", false), true) << summary[0].dump();
      EXPECT_NE(o.err.find("4 checked, none programmed (dry run), 0 failed"), std::string::npos) << o.err;
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(Codes(Frames(k)), std::vector<uint64_t>{kGetInfo}) << "device " << k;
    EXPECT_EQ(harness::Slurp(pool), before) << "the dry run changed the pool";
  }
  // The real run then gives exactly those numbers.
  const harness::Outcome real = Flash(four, {"--json", "--all", "--serials", pool, "update", path});
  ASSERT_EQ(real.status, kDone) << real.err;
  const std::map<int, PoolRow> rows = PoolRows(pool);
  EXPECT_EQ(CountIn(rows, "assigned"), 3u);
  for (int number = kFirst; number < kFirst + 3; ++number) EXPECT_EQ(rows.at(number).state, "assigned") << number;
}

// The plain result line names the number the board got, as the station's
// line does; JSON is as it was.
TEST_F(FlashSerials, TheResultLineShowsTheNumberGiven) {
  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  const struct {
    const char* name;
    Args emulator;
    Args args;
    std::vector<std::string> lines;
  } cases[] = {
      {"one board", {}, {"update"}, {"mirel-flash: device 0 at 1-1 (serial 4660 -> 5000): Programing Done"}},
      {"every board",
       {"--devices", "2", "--for", "0", "--serial", "0x4321", "--for", "1", "--serial", "0x1234"},
       {"--all", "update"},
       {"mirel-flash: device 0 at 1-2 (serial 17185): Programing Done",
        "mirel-flash: device 1 at 1-1 (serial 4660 -> 5000): Programing Done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pool = Path(std::string("pool-") + std::to_string(&c - cases) + ".db");
    CreatePool(pool, kFirst, kFirst + 1);
    const harness::Outcome o =
        Flash(With(kHead, c.emulator), With({"--serials", pool, "--unassigned", "0x1234"}, With(c.args, {path})));
    ASSERT_EQ(o.status, kDone) << o.err;
    // Each result line up to its message; the context follows in parentheses.
    std::vector<std::string> said;
    for (const std::string& line : harness::Lines(o.err)) {
      const size_t done = line.find(": Programing Done");
      if (done != std::string::npos) said.push_back(line.substr(0, done) + ": Programing Done");
    }
    std::sort(said.begin(), said.end());
    EXPECT_EQ(said, c.lines) << o.err;
  }
}

// The numbering follows the last block: the progress sampled meanwhile
// already said the whole image, and the end adds no event that says it
// again, for update and for a station.
TEST_F(FlashSerials, ANumberedRunsLastProgressEventIsNews) {
  const std::vector<uint8_t> image = MakeImage(6 * kBlock);
  const std::string path = File("image.dfu", image);
  // Set-info's reply comes late, so that samples fall between the last
  // block and the outcome.
  const Args board = With(kHead, {"--serial", "0xFFFF", "--latency", "20", "--slow", "6:400"});
  for (const Args& command : {Args{"update"}, Args{"--count", "1", "station"}}) {
    SCOPED_TRACE(command.back());
    const std::string pool = Path(command.back() + ".db");
    CreatePool(pool, kFirst, kFirst);
    const harness::Outcome o = Flash(board, With(With({"--json", "--serials", pool}, command), {path}));
    ASSERT_EQ(o.status, kDone) << o.err;
    const std::vector<json> lines = JsonLines(o.out);
    const std::vector<json> results = EventsOf(lines, "result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].value("serial", -1), kFirst);
    ExpectProgressPaced(EventsOf(lines, "progress"), results[0]);
    EXPECT_EQ(EventsOf(lines, "progress").back().value("done", -1), int(image.size()));
    ExpectNumbered(Frames(), Dump(), image, kFirst);
  }
}

// A station numbers the boards in the order they come, shows each number
// on its line, and goes on when the pool runs out.
TEST_F(FlashSerials, AStationNumbersItsBoardsInOrderAndGoesOnWhenThePoolIsEmpty) {
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst + 1);
  // One socket, four boards one after another: unassigned, assigned,
  // unassigned, unassigned (the pool holds two numbers).
  const Args emulator = {"--ports",  "1-1.1,1-1.1,1-1.1,1-1.1",
                         "--serial", "0xFFFF",
                         "--for",    "1",
                         "--serial", "0x1234",
                         "--for",    "2",
                         "--serial", "0xFFFF",
                         "--for",    "3",
                         "--serial", "0xFFFF"};
  // A numbered board is taken out once its serial was read back, the other
  // once it is programmed; each next board comes once the one before left.
  Args timeline = emulator;
  for (int k = 0; k < 4; ++k) {
    const char* leave = k == 1 ? "--leave-after-last-block" : "--leave-after-read-back";
    timeline = With(timeline, {"--for", std::to_string(k), leave, "20"});
    if (k > 0) timeline = With(timeline, {"--for", std::to_string(k), "--appear-after", "1"});
  }
  // Until the board the pool has no number for has its result: the count of
  // results is not waited for, as a board caught while it is plugged in
  // may have one of its own ("Unable to find device").
  const std::string out = Path("stdout"), err = Path("stderr");
  harness::Child run(Command(With(kHead, timeline), {"--json", "--serials", pool, "station", path}), out, err);
  ASSERT_TRUE(run.Started());
  std::vector<json> results;
  ASSERT_TRUE(WaitUntil(run, [&] {
    std::vector<json> events;
    for (const std::string& line : harness::Lines(harness::Slurp(out))) {
      json event = json::parse(line, nullptr, false);
      if (event.is_object() && event.value("event", "") == "result") events.push_back(event);
    }
    results = events;
    return !events.empty() && events.back().value("message", "") == "No serial number left in the pool";
  })) << harness::Slurp(err);
  run.Signal(SIGTERM);
  EXPECT_EQ(run.Wait(std::chrono::minutes(2)), kInterrupted) << harness::Slurp(err);
  std::vector<std::pair<int, int>> programmed;  // serial before, serial
  for (const json& result : results) {
    SCOPED_TRACE(result.dump());
    if (result.value("status", -1) == kDone) {
      programmed.emplace_back(result.value("serial_before", -1), result.value("serial", -1));
    } else if (&result != &results.back()) {
      EXPECT_EQ(result.value("bytes", -1), 0) << "only a board that could not be opened";
    }
  }
  EXPECT_EQ(programmed,
            (std::vector<std::pair<int, int>>{{kUnassigned, kFirst}, {0x1234, 0x1234}, {kUnassigned, kFirst + 1}}));
  EXPECT_EQ(results.back().value("status", -1), kNoDevice);
  EXPECT_EQ(results.back().value("serial", -1), kUnassigned);
  const std::string said = harness::Slurp(err);
  EXPECT_NE(said.find("1-1.1 (serial 65535 -> 5000): Programing Done"), std::string::npos) << said;
  EXPECT_NE(said.find("1-1.1 (serial 4660): Programing Done"), std::string::npos) << said;
  EXPECT_NE(said.find("1-1.1 (serial 65535): No serial number left in the pool"), std::string::npos) << said;
  const uint16_t numbers[] = {kFirst, 0, kFirst + 1, 0};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("board " + std::to_string(k));
    if (k == 0 || k == 2)
      ExpectNumbered(Frames(k), Dump(k), image, numbers[k]);
    else if (k == 1)
      ExpectUpdated(image, k);
    else
      ExpectUntouched(k);
  }
  const std::map<int, PoolRow> rows = PoolRows(pool);
  EXPECT_EQ(CountIn(rows, "assigned"), 2u);
  EXPECT_EQ(rows.at(kFirst).port, "1-1.1");
}

// On a terminal the board's line shows the number it got. The marks given
// replace the default: a board with 0xffff then keeps it.
TEST_F(FlashSerials, AStationsTerminalLineShowsTheNumberTheBoardGot) {
  const std::vector<uint8_t> image = MakeImage(2 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst + 1);
  RawTerminal terminal;
  ASSERT_FALSE(terminal.Name().empty());
  {
    harness::Child run(
        Command(With(kHead, {"--ports", "1-1.1,1-1.2", "--serial", "0x1234", "--for", "1", "--serial", "0xFFFF"}),
                {"--count", "2", "--serials", pool, "--unassigned", "0x1234", "station", path}),
        Path("stdout"), terminal.Name());
    terminal.Release();
    EXPECT_EQ(run.Wait(std::chrono::minutes(2)), kDone);
  }
  const std::string shown = terminal.Shown();
  std::vector<std::string> rows = Screen(shown);
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_EQ(rows.size(), 3u) << shown;
  EXPECT_EQ(rows[0], "1-1.1 (serial 4660 -> 5000)  done");
  EXPECT_EQ(rows[1], "1-1.2 (serial 65535)  done");
  EXPECT_EQ(rows[2].rfind("2 programmed, 0 failed", 0), 0u) << rows[2];
  ExpectNumbered(Frames(0), Dump(0), image, kFirst);
  ExpectUpdated(image, 1);
}

// A pool that cannot be used stops the command before any device is
// touched, and the file is left as it was (a missing one is not made).
TEST_F(FlashSerials, ABadPoolIsRefusedBeforeAnyDeviceIsTouched) {
  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  const std::string garbage = File("garbage.db", std::vector<uint8_t>(4096, 0x5A));
  const std::string empty = File("empty.db", {});
  const std::string other = Path("other.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE notes (text TEXT)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string folder = Path("folder.db");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string missing = Path("missing.db");
  // A pool made before pool create refused the blank serial, holding it free.
  const std::string blankInPool = Path("blank.db");
  CreatePool(blankInPool, 0xFFF0, 0xFFFE);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(blankInPool.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "INSERT INTO mirel_serials (serial, state) VALUES (65535, 'free')", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string assignedMark = Path("marked.db");
  CreatePool(assignedMark, kFirst, kFirst + 4);
  const struct {
    const char* name;
    std::string pool;
    Args more;
    int status;
    const char* says;
  } cases[] = {
      {"garbage", garbage, {}, kNoDevice, "Cannot open the serial pool"},
      {"an empty file", empty, {}, kNoDevice, "Cannot open the serial pool"},
      {"a database without the table", other, {}, kNoDevice, "Cannot open the serial pool"},
      {"a directory", folder, {}, kNoDevice, "Cannot open the serial pool"},
      {"a missing file", missing, {}, kNoDevice, "Cannot open the serial pool"},
      {"a server that cannot be reached",
       "postgresql:///serials?host=/nonexistent",
       {},
       kNoDevice,
       "Cannot open the serial pool"},
      {"the default mark is a free number",
       blankInPool,
       {},
       kUsage,
       "65535 (the blank serial, which --unassigned takes when not given) is a free number"},
      {"a named mark is a free number",
       assignedMark,
       {"--unassigned", "0xFFFF", "--unassigned", "5003"},
       kUsage,
       "--unassigned 5003 is a free number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = harness::Slurp(c.pool);
    for (const char* command : {"update", "station"}) {
      const harness::Outcome o = Flash({"--serial", "0xFFFF"}, With(c.more, {"--serials", c.pool, command, path}));
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_TRUE(Says(o.err, c.says)) << o.err;
      EXPECT_TRUE(Log().empty()) << "a device was touched";
    }
    EXPECT_EQ(harness::Slurp(c.pool), before) << "the file was changed";
    struct stat status {};
    if (c.pool == missing) {
      EXPECT_NE(stat(missing.c_str(), &status), 0) << "a missing pool was made";
    }
  }
}

// A server's credentials never show, whatever becomes of the location.
TEST_F(FlashSerials, NoMessageShowsTheCredentialsOfAServerPool) {
  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  const std::string pool = "postgresql://maker:s3cret@line.example/serials?password=0ther";
  for (const Args& args : {Args{"--json", "pool", "show", pool}, Args{"--json", "pool", "create", pool, "1-9"},
                           Args{"--json", "--serials", pool, "update", path}}) {
    SCOPED_TRACE(args[2]);
    const harness::Outcome o = Flash({}, args);
    EXPECT_NE(o.status, kDone);
    for (const char* secret : {"s3cret", "0ther"}) {
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
      EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
    }
    EXPECT_TRUE(Log().empty()) << "a device was touched";
  }
}

TEST_F(FlashSerials, PoolCommandsMakeShowAndMendAPool) {
  const std::string pool = Path("serials.db");
  const auto run = [](const Args& args) { return harness::RunProgram(With({MIREL_FLASH}, args)); };
  // Bad ranges and an existing pool are refused, and nothing is made or changed.
  for (const char* range : {"10-5", "5", "0-65536", "-3", "a-b", "0-65535", "65535-65535"}) {
    SCOPED_TRACE(range);
    EXPECT_EQ(run({"pool", "create", pool, range}).status, kUsage);
  }
  struct stat status {};
  EXPECT_NE(stat(pool.c_str(), &status), 0);
  ASSERT_EQ(run({"pool", "create", pool, "10-14"}).status, kDone);
  const harness::Outcome again = run({"pool", "create", pool, "20-30"});
  EXPECT_NE(again.status, kDone);
  EXPECT_NE(again.err.find("exists"), std::string::npos) << again.err;
  EXPECT_EQ(PoolRows(pool).size(), 5u);

  // A reserved and a failed number as a crash and a bad board leave them.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(pool.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE mirel_serials SET state = 'reserved', host = 'st-1', port = '1-4.2', "
                         "time = '2026-12-17T10:00:00.000Z' WHERE serial = 11;"
                         "UPDATE mirel_serials SET state = 'failed', host = 'st-2', port = '1-3', "
                         "time = '2026-12-17T11:00:00.000Z' WHERE serial = 12;"
                         "UPDATE mirel_serials SET state = 'assigned' WHERE serial = 10",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const harness::Outcome shown = run({"pool", "show", pool});
  ASSERT_EQ(shown.status, kDone) << shown.err;
  EXPECT_NE(shown.out.find("2 free, 1 reserved, 0 retired, 1 assigned, 1 failed"), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find("reserved    11  host st-1  port 1-4.2  since 2026-12-17T10:00:00.000Z"), std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("failed      12  host st-2  port 1-3"), std::string::npos) << shown.out;
  const std::vector<json> lines = JsonLines(run({"--json", "pool", "show", pool}).out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].value("reserved", -1), 1);
  EXPECT_EQ(lines[1], (json{{"event", "number"},
                            {"serial", 11},
                            {"state", "reserved"},
                            {"host", "st-1"},
                            {"port", "1-4.2"},
                            {"time", "2026-12-17T10:00:00.000Z"}}));

  // Only a reserved number is retired; it keeps where and when it was
  // reserved, and shows apart from a reserved one.
  for (const char* serial : {"10", "12", "13", "99"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(run({"pool", "retire", pool, serial}).status, kUsage);
  }
  const harness::Outcome retired = run({"pool", "retire", pool, "11"});
  EXPECT_EQ(retired.status, kDone) << retired.err;
  EXPECT_NE(retired.out.find("Serial number 11 is retired"), std::string::npos) << retired.out;
  EXPECT_EQ(run({"pool", "retire", pool, "11"}).status, kUsage) << "retired twice";
  const harness::Outcome after = run({"pool", "show", pool});
  EXPECT_NE(after.out.find("2 free, 0 reserved, 1 retired, 1 assigned, 1 failed"), std::string::npos) << after.out;
  EXPECT_NE(after.out.find("retired     11  host st-1  port 1-4.2  since 2026-12-17T10:00:00.000Z"), std::string::npos)
      << after.out;
  EXPECT_EQ(JsonLines(run({"--json", "pool", "show", pool}).out).at(1).value("state", ""), "retired");

  // Only a reserved, retired or failed number is freed.
  for (const char* serial : {"10", "13", "99"}) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(run({"pool", "free", pool, serial}).status, kUsage);
  }
  EXPECT_EQ(run({"pool", "free", pool, "11"}).status, kDone);
  EXPECT_EQ(run({"pool", "free", pool, "12"}).status, kDone);
  const std::map<int, PoolRow> rows = PoolRows(pool);
  EXPECT_EQ(CountIn(rows, "free"), 4u);
  EXPECT_EQ(rows.at(10).state, "assigned");
  EXPECT_EQ(rows.at(11).host, "");

  const std::string missing = Path("missing.db");
  EXPECT_EQ(run({"pool", "show", missing}).status, kNoDevice);
  EXPECT_NE(stat(missing.c_str(), &status), 0) << "only pool create makes a pool";
}

// pool create never turns an existing file into a pool: over a pool, a
// text file, an empty file or another SQLite database it exits 73 and the
// file keeps its bytes and its time.
TEST_F(FlashSerials, PoolCreateLeavesAnyExistingFileAsItWas) {
  const std::string pool = Path("pool.db");
  CreatePool(pool, 1, 5);
  const std::string text = File("notes.db", {'1', '-', '9', '\n'});
  const std::string empty = File("empty.db", {});
  const std::string other = Path("other.db");
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE parts (id INTEGER); INSERT INTO parts VALUES (1)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
  }
  for (const std::string& path : {pool, text, empty, other}) {
    SCOPED_TRACE(path);
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const std::string bytes = harness::Slurp(path);
    const harness::Outcome o = harness::RunProgram({MIREL_FLASH, "pool", "create", path, "100-200"});
    EXPECT_EQ(o.status, kCantCreate) << o.err;
    EXPECT_TRUE(Says(o.err, "exists already")) << o.err;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(harness::Slurp(path), bytes);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  }
  EXPECT_EQ(PoolRows(pool).size(), 5u);
  // Nothing of the attempts is left beside them.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(pool).parent_path()))
    EXPECT_EQ(entry.path().filename().string().find(".new-"), std::string::npos) << entry.path();
}

// Each refusal of the pool says what was refused, with its status, the
// same from update, station and the pool commands: a bad argument is its
// plain reason, only a pool that cannot be used is "Cannot open the
// serial pool".
TEST_F(FlashSerials, EachPoolRefusalSaysWhatWasRefusedWithItsStatus) {
  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  const std::string pool = Path("serials.db");
  CreatePool(pool, 10, 14);
  const std::string text = File("text.db", {'x', '\n'});
  const std::string withPassword = "postgresql://maker:s3cret@127.0.0.1:1/serials";
  const struct {
    Args args;
    int status;
    const char* says;
  } cases[] = {
      {{"pool", "free", pool, "10"}, kUsage, "Cannot free 10: it is free in the serial pool"},
      {{"pool", "free", pool, "99"}, kUsage, "99 is not a number of the serial pool"},
      {{"pool", "retire", pool, "10"}, kUsage, "Cannot retire 10: it is free in the serial pool"},
      {{"pool", "create", Path("new.db"), "0-65535"}, kUsage, "holds 65535, the serial of an erased board"},
      {{"pool", "create", pool, "1-5"}, kCantCreate, "exists already"},
      {{"pool", "create", text, "1-5"}, kCantCreate, "exists already"},
      {{"pool", "show", text}, kNoDevice, "Cannot open the serial pool"},
      {{"pool", "show", withPassword}, kUsage, "a password in the URI is refused"},
      {{"pool", "retire", withPassword, "1"}, kUsage, "a password in the URI is refused"},
      {{"--serials", withPassword, "update", path}, kUsage, "a password in the URI is refused"},
      {{"--serials", withPassword, "--count", "1", "station", path}, kUsage, "a password in the URI is refused"},
      {{"--serials", pool, "--unassigned", "12", "update", path}, kUsage, "--unassigned 12 is a free number"},
      {{"--serials", pool, "--unassigned", "12", "station", path}, kUsage, "--unassigned 12 is a free number"},
      {{"--serials", text, "update", path}, kNoDevice, "Cannot open the serial pool"},
      {{"--serials", text, "--count", "1", "station", path}, kNoDevice, "Cannot open the serial pool"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& word : c.args) line += word + " ";
    SCOPED_TRACE(line);
    for (bool asJson : {false, true}) {
      const harness::Outcome o = Flash({"--serial", "0xFFFF"}, asJson ? With({"--json"}, c.args) : c.args);
      EXPECT_EQ(o.status, c.status) << o.err;
      EXPECT_TRUE(Says(o.err, c.says)) << o.err;
      EXPECT_EQ(o.err.find("refused it"), std::string::npos) << o.err;
      EXPECT_EQ(o.err.find("s3cret"), std::string::npos) << o.err;
      if (c.status != kNoDevice) {
        EXPECT_EQ(o.err.find("Cannot open"), std::string::npos) << o.err;
      }
      if (asJson) {
        const std::vector<json> errors = EventsOf(JsonLines(o.out), "error");
        ASSERT_EQ(errors.size(), 1u) << o.out;
        EXPECT_EQ(errors[0].value("status", -1), c.status);
        EXPECT_NE(errors[0].value("message", "").find(c.says), std::string::npos) << errors[0].dump();
      }
      EXPECT_TRUE(Log().empty()) << "a device was touched";
    }
  }
  EXPECT_EQ(CountIn(PoolRows(pool), "free"), 5u);
}

}  // namespace
}  // namespace flashtest
