/*
 * Checks serial numbering from two sides: the frames the emulated board logged, and the rows the
 * pool holds. Frame helpers build the expected set-info payload and take the serials out of logged
 * ones, while PoolRows reads the SQLite file directly, not through the program being tested. The
 * crash scenario joins both: it kills a station between the board and the pool, then flashes the
 * same board twice and compares frames, rows and record after each step. Rows come through a
 * callback, so the scenario does not depend on where the pool is kept.
 */
#include "pool_fixture.h"

#include <sqlite3.h>
#include <unistd.h>

#include <csignal>

namespace flashtest {

// The same sixteen bytes that HeadBytes() builds, as hex text. Change both together, or the
// payload expected of set-info no longer matches the device's reply.
const char kHeadHex[] = "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

std::vector<uint8_t> HeadBytes() {
  std::vector<uint8_t> head;
  for (int i = 0; i < 16; ++i) head.push_back(uint8_t(0xA0 + i));
  return head;
}

// The number goes in low byte first, right after the 16 head bytes: 5000 is 0x1388, so byte 16 is
// 0x88 and byte 17 is 0x13. The resize then fills bytes 18 to 255.
std::vector<uint8_t> SetInfoPayload(uint16_t number) {
  std::vector<uint8_t> payload = HeadBytes();
  payload.push_back(uint8_t(number));
  payload.push_back(uint8_t(number >> 8));
  payload.resize(256, 0xFF);
  return payload;
}

std::vector<uint16_t> SetInfoSerials(const std::vector<mirel::reports::LogLine>& frames) {
  std::vector<uint16_t> serials;
  for (const mirel::reports::LogLine& frame : frames) {
    if (frame.Number("code") != kSetInfo) continue;
    const std::vector<uint8_t> payload = frame.Payload();
    // A payload too short to hold the number counts as 0, so a malformed frame still shows up in
    // the list instead of vanishing from it.
    serials.push_back(payload.size() >= 18 ? uint16_t(payload[16] | payload[17] << 8) : 0);
  }
  return serials;
}

void ExpectNumbered(const std::vector<mirel::reports::LogLine>& frames, const mirel::reports::Ranges& dump,
                    const std::vector<uint8_t>& image, uint16_t number) {
  // Rounded up, as a last partial block still takes a frame of its own: kBlock + 1 bytes make 2
  // blocks.
  const size_t blocks = (image.size() + kBlock - 1) / kBlock;
  const size_t run = 2 + blocks;  // information, erase, the blocks
  // Must stay an ASSERT: the iterator range and the indexes up to run + 2 below rely on this exact
  // count. An image of 4 blocks gives a run of 6 frames and 9 in all.
  ASSERT_EQ(frames.size(), run + 3) << "the run, then information, set-info and information";
  ExpectRunUpTo(std::vector<mirel::reports::LogLine>(frames.begin(), frames.begin() + run), image, blocks);
  EXPECT_EQ(dump, Programmed(image));
  EXPECT_EQ(frames[run].Number("code"), kGetInfo);
  EXPECT_EQ(frames[run + 1].Number("code"), kSetInfo);
  EXPECT_EQ(frames[run + 1].Payload(), SetInfoPayload(number));
  EXPECT_EQ(frames[run + 2].Number("code"), kGetInfo);
}

std::map<int, PoolRow> PoolRows(const std::string& path) {
  std::map<int, PoolRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << path << ": " << sqlite3_errmsg(db);
    // SQLite normally hands out a handle even when opening fails; it carries the error message and
    // still has to be closed.
    sqlite3_close(db);
    return rows;
  }
  sqlite3_stmt* rowsOf = nullptr;
  const char* sql = "SELECT serial, state, host, port, time, serial_before, image_sha256 FROM mirel_serials";
  // On failure the statement stays null, which skips the loop below; finalizing null does nothing,
  // so the function still closes the file and returns an empty map.
  if (sqlite3_prepare_v2(db, sql, -1, &rowsOf, nullptr) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db);
  // Copies the text at once, since SQLite's pointer is only good until the next step or finalize.
  // NULL becomes an empty string.
  auto text = [&rowsOf](int column) {
    const unsigned char* t = sqlite3_column_text(rowsOf, column);
    return t != nullptr ? std::string(reinterpret_cast<const char*>(t)) : std::string();
  };
  while (rowsOf != nullptr && sqlite3_step(rowsOf) == SQLITE_ROW) {
    // The values follow the order of PoolRow's fields, not of the SELECT: column 6, the hash,
    // comes before column 5, which is set apart below.
    PoolRow row{text(1), text(2), text(3), text(4), text(6), std::nullopt};
    // The type is asked first because SQLite reads a NULL integer as 0, which would pass for a
    // real earlier serial.
    if (sqlite3_column_type(rowsOf, 5) != SQLITE_NULL) row.serialBefore = sqlite3_column_int64(rowsOf, 5);
    rows[sqlite3_column_int(rowsOf, 0)] = row;
  }
  sqlite3_finalize(rowsOf);
  sqlite3_close(db);
  return rows;
}

size_t CountIn(const std::map<int, PoolRow>& rows, const std::string& state) {
  size_t n = 0;
  for (const auto& [serial, row] : rows) n += row.state == state ? 1 : 0;
  return n;
}

void CreatePool(const std::string& path, int first, int last) {
  const harness::Outcome o =
      harness::RunProgram({MIREL_FLASH, "pool", "create", path, std::to_string(first) + "-" + std::to_string(last)});
  ASSERT_EQ(o.status, kDone) << o.err;
}

// Four numbers, 5000 to 5003, go into the pool and one board uses one of them, so 3 must stay free
// to the end. The state the number was left in, reserved or retired, must come back in the
// message, the result event and the record.
void NumberingTest::ExpectACrashAfterSetInfoSettled(const std::string& pool, const RowsOf& rows, bool retire) {
  constexpr uint16_t kNumber = 5000;
  constexpr auto kGenerous = std::chrono::minutes(2);  // never reached unless it is broken
  const std::vector<uint8_t> image = MakeImage(4 * kBlock);
  const std::string path = File("image.dfu", image);
  const std::string record = Path("record.jsonl"), pidFile = Path("flash.pid");
  // Leftovers of an earlier call in the same folder could satisfy the waits below too soon, or add
  // lines to the record counted at the end.
  for (const std::string& file : {record, pidFile, m_trace, m_log}) unlink(file.c_str());
  CreatePool(pool, kNumber, kNumber + 3);
  const Args station = {"--json", "--serials", pool, "--log", record, "station", path};

  // Set-info's reply never comes in time: the board holds the number, and
  // the process has not told the pool when it is killed.
  const Args wrapper = {"sh", "-c", "echo $$ > '" + pidFile + "'; exec \"$@\"", "sh"};
  // The shell writes its own process id and then execs the command, which keeps that id; the kill
  // below therefore hits the command itself and not a shell around it.
  harness::Child run(Command({"--info-head", kHeadHex, "--serial", "0xFFFF", "--slow", "6:60000"}, station, wrapper),
                     Path("out"), Path("err"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(WaitUntil(run, [&] {
    for (const std::string& line : TraceLines())
      if (line.find("frame code=" + std::to_string(kSetInfo) + " ") != std::string::npos) return true;
    return false;
  })) << harness::Slurp(Path("err"));
  // The newline is the last thing echo writes, so once it is there the id is complete and can be
  // parsed.
  ASSERT_TRUE(WaitUntil(run, [&] { return harness::Slurp(pidFile).find('\n') != std::string::npos; }));
  ASSERT_EQ(kill(std::stoi(harness::Slurp(pidFile)), SIGKILL), 0);
  // 128 plus the signal number, 137 here, is the shell's way of reporting a death by signal.
  EXPECT_EQ(run.Wait(kGenerous), 128 + SIGKILL) << harness::Slurp(Path("err"));
  ASSERT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{kNumber});
  // The pool already holds the number as reserved while set-info is under way, so the crash does
  // not leave it free for another board.
  ASSERT_EQ(rows().at(kNumber).state, "reserved");
  // The killed run recorded nothing, which is why exactly one line is expected after the next run.
  EXPECT_TRUE(harness::Slurp(record).empty());
  const std::string state = retire ? "retired" : "reserved";
  if (retire) {
    const harness::Outcome retired = harness::RunProgram({MIREL_FLASH, "pool", "retire", pool, "5000"});
    ASSERT_EQ(retired.status, kDone) << retired.err;
    ASSERT_EQ(rows().at(kNumber).state, "retired");
  }

  // The board comes back with the number on it: programmed, not numbered
  // again, and its number is assigned to it.
  const Args back = {"--info-head", kHeadHex, "--serial", std::to_string(kNumber)};
  const Args once = With({"--count", "1"}, station);
  harness::Outcome o = Flash(back, once);
  ASSERT_EQ(o.status, kDone) << o.err;
  ExpectUpdated(image);
  EXPECT_TRUE(SetInfoSerials(Frames()).empty()) << "numbered again";
  EXPECT_TRUE(Says(o.err, "its serial number 5000, " + state + " in the pool, is now assigned to it")) << o.err;
  const std::vector<json> results = EventsOf(JsonLines(o.out), "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("settled", ""), state) << results[0].dump();
  // Kept as a snapshot: the last run compares its assignment time with this one.
  std::map<int, PoolRow> now = rows();
  EXPECT_EQ(now.at(kNumber).state, "assigned");
  EXPECT_EQ(now.at(kNumber).port, kOnlyPort);
  EXPECT_EQ(now.at(kNumber).host, HostName());
  EXPECT_EQ(now.at(kNumber).sha256.size(), 64u);
  EXPECT_EQ(CountIn(now, "free"), 3u) << "another number was taken";
  std::vector<json> lines = JsonLines(harness::Slurp(record));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].value("serial", -1), kNumber);
  EXPECT_EQ(lines[0].value("serial_before", -1), kNumber);
  EXPECT_EQ(lines[0].value("status", -1), kDone);
  EXPECT_EQ(lines[0].value("settled", ""), state);

  // Once more: it already has its number, and the pool is as it was.
  o = Flash(back, once);
  ASSERT_EQ(o.status, kDone) << o.err;
  EXPECT_TRUE(SetInfoSerials(Frames()).empty()) << "numbered again";
  EXPECT_TRUE(Says(o.err, "it already has serial number 5000, assigned in the pool")) << o.err;
  // An unchanged time shows that the row was not assigned a second time.
  EXPECT_EQ(rows().at(kNumber).time, now.at(kNumber).time);
  EXPECT_EQ(CountIn(rows(), "free"), 3u);
  lines = JsonLines(harness::Slurp(record));
  // The record grows by one line per run. The second line has no "settled", as the number was
  // already assigned when that run began.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[1].contains("settled")) << lines[1].dump();
}

}  // namespace flashtest
