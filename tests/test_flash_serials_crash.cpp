// The pool's promise under crashes and races, shown on real processes: a
// mirel-flash killed (SIGKILL) at each point between the steps leaves no
// number free that a board may hold, and no later run hands such a number
// out; two processes numbering boards from one pool file at once never
// hand out a number twice, nor fail because the other holds the lock.
#include "pool_fixture.h"

#include <sqlite3.h>

#include <climits>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace flashtest {
namespace {

using FlashSerialsCrash = NumberingTest;

constexpr uint16_t kFirst = 5000;
constexpr auto kGenerous = std::chrono::minutes(2);  // never reached unless it is broken

// Holds the pool's write lock, as another station may for a moment: a
// step of the process under test waits for it (the pool's lock wait is far
// longer than any test takes), so the process is surely still between two
// steps when it is killed.
class PoolLock {
 public:
  explicit PoolLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &m_db), SQLITE_OK);
    sqlite3_busy_timeout(m_db, 60000);
    EXPECT_EQ(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(m_db);
  }
  ~PoolLock() {
    sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(m_db);
  }
  PoolLock(const PoolLock&) = delete;
  PoolLock& operator=(const PoolLock&) = delete;

 private:
  sqlite3* m_db = nullptr;
};

TEST_F(FlashSerialsCrash, AProcessKilledBetweenTheStepsLeavesItsNumberReserved) {
  const std::vector<uint8_t> image = MakeImage(200 * kBlock);
  const std::string path = File("image.dfu", image);
  const struct {
    const char* name;
    Args emulator;
    uint64_t code;  // killed once the device has received this frame...
    size_t nth;     // ...this many times
  } points[] = {
      // The number is reserved and the erase under way; the blocks take
      // seconds after it.
      {"after the reservation", {"--latency", "30"}, kErase, 1},
      {"while programming", {"--latency", "30"}, kProgram, 3},
      // Set-info is on the board and read back; the pool has not been told,
      // as the process waits for the lock the test holds.
      {"after set-info", {}, kGetInfo, 3},
  };
  for (const auto& point : points) {
    SCOPED_TRACE(point.name);
    const std::string pool = Path(std::string("pool-") + std::to_string(&point - points) + ".db");
    CreatePool(pool, kFirst, kFirst + 9);
    // Nothing of the point before may be taken for this one.
    const std::string pidFile = Path("flash.pid");
    for (const std::string& file : {pidFile, m_trace, m_log}) unlink(file.c_str());
    const Args wrapper = {"sh", "-c", "echo $$ > '" + pidFile + "'; exec \"$@\"", "sh"};
    const Args emulator = With({"--info-head", kHeadHex, "--serial", "0xFFFF"}, point.emulator);
    harness::Child run(Command(emulator, {"--serials", pool, "update", path}, wrapper), Path("out"), Path("err"));
    ASSERT_TRUE(run.Started());
    // The erase comes after the reservation is committed; from then on the
    // process commits nothing more.
    ASSERT_TRUE(WaitUntil(run, [&] { return FramesTraced(TraceLines(), kErase) >= 1; })) << harness::Slurp(Path("err"));
    {
      PoolLock lock(pool);
      ASSERT_TRUE(WaitUntil(run, [&] { return FramesTraced(TraceLines(), point.code) >= point.nth; }))
          << harness::Slurp(Path("err"));
      if (point.code == kGetInfo) {
        EXPECT_EQ(FramesTraced(TraceLines(), kSetInfo), 1u);
      }
      ASSERT_TRUE(WaitUntil(run, [&] { return harness::Slurp(pidFile).find('\n') != std::string::npos; }));
      const pid_t flash = std::stoi(harness::Slurp(pidFile));
      ASSERT_EQ(kill(flash, SIGKILL), 0);
      EXPECT_EQ(run.Wait(kGenerous), 128 + SIGKILL) << harness::Slurp(Path("err"));
    }
    if (point.code == kProgram) {
      EXPECT_LT(Count(Frames(), kProgram), image.size() / kBlock) << "killed too late";
    }

    std::map<int, PoolRow> rows = PoolRows(pool);
    EXPECT_EQ(rows.at(kFirst).state, "reserved") << "it may be on the board";
    EXPECT_EQ(rows.at(kFirst).host, HostName());
    EXPECT_EQ(rows.at(kFirst).port, kOnlyPort);
    EXPECT_EQ(CountIn(rows, "free"), 9u);

    // The next run takes the next number, and the reserved one stays out.
    const harness::Outcome next =
        Flash({"--info-head", kHeadHex, "--serial", "0xFFFF"}, {"--json", "--serials", pool, "update", path});
    ASSERT_EQ(next.status, kDone) << next.err;
    EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{kFirst + 1});
    rows = PoolRows(pool);
    EXPECT_EQ(rows.at(kFirst).state, "reserved");
    EXPECT_EQ(rows.at(kFirst + 1).state, "assigned");
    const harness::Outcome shown = harness::RunProgram({MIREL_FLASH, "pool", "show", pool});
    EXPECT_NE(shown.out.find("reserved  " + std::to_string(kFirst) + "  host " + HostName() + "  port " + kOnlyPort),
              std::string::npos)
        << shown.out;
  }
}

TEST_F(FlashSerialsCrash, TwoProcessesSharingAPoolFileNeverHandOutANumberTwice) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  const std::string pool = Path("serials.db");
  constexpr int kBoards = 4, kRounds = 3;
  CreatePool(pool, kFirst, kFirst + 2 * kBoards * kRounds + 1);
  Args devices = {"--devices", std::to_string(kBoards), "--latency", "1"};
  for (int k = 0; k < kBoards; ++k) devices = With(devices, {"--for", std::to_string(k), "--serial", "0xFFFF"});
  std::set<int> given;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::unique_ptr<harness::Child>> runs;
    for (const char* name : {"a", "b"}) {
      Args line = {MIREL_EMULATOR, "--log", Path(std::string(name) + ".log")};
      line = With(line, devices);
      line = With(line, {"--", MIREL_FLASH, "--all", "--json", "--serials", pool, "update", path});
      runs.push_back(
          std::make_unique<harness::Child>(line, Path(std::string(name) + ".out"), Path(std::string(name) + ".err")));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const std::string name = i == 0 ? "a" : "b";
      EXPECT_EQ(runs[i]->Wait(kGenerous), kDone) << harness::Slurp(Path(name + ".err"));
      const std::string err = harness::Slurp(Path(name + ".err"));
      EXPECT_EQ(err.find("locked"), std::string::npos) << err;
      const std::vector<json> results = EventsOf(JsonLines(harness::Slurp(Path(name + ".out"))), "result");
      EXPECT_EQ(results.size(), size_t(kBoards));
      for (const json& result : results) {
        EXPECT_EQ(result.value("serial_before", -1), kUnassigned) << result.dump();
        EXPECT_TRUE(given.insert(result.value("serial", -1)).second) << "handed out twice: " << result.dump();
      }
    }
  }
  const std::map<int, PoolRow> rows = PoolRows(pool);
  EXPECT_EQ(CountIn(rows, "assigned"), given.size());
  EXPECT_EQ(given.size(), size_t(2 * kBoards * kRounds));
  for (const int serial : given) EXPECT_EQ(rows.at(serial).state, "assigned") << serial;
  // The lowest numbers went first: none left free below the highest given.
  EXPECT_EQ(*given.rbegin(), kFirst + 2 * kBoards * kRounds - 1);
}

// A pool step that cannot have the lock within the pool's wait (another
// process holds it, as a hung station might) fails its board, bounded:
// before the reservation with nothing erased (69), and after set-info
// with the number left reserved (74), never given back, as it is on the
// board.
TEST_F(FlashSerialsCrash, AStepThatCannotHaveTheLockNeverGivesBackANumberOnABoard) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  const std::string pool = Path("serials.db");
  CreatePool(pool, kFirst, kFirst + 3);
  const struct {
    const char* name;
    uint64_t lockedAfter;  // the lock taken once the device has this frame; 0: before the run
    int status;
    const char* says;
    const char* state;  // the number's state afterwards
  } cases[] = {
      {"before the reservation", 0, kNoDevice, "nothing was erased", "free"},
      {"after set-info", kSetInfo, kDeviceFailed, "stays reserved", "reserved"},
  };
  uint16_t number = kFirst;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<PoolLock> lock;
    if (c.lockedAfter == 0) lock = std::make_unique<PoolLock>(pool);
    harness::Child run(Command({"--info-head", kHeadHex, "--serial", "0xFFFF", "--slow", "6:3000"},
                               {"--serials", pool, "update", path}),
                       Path("out"), Path("err"));
    if (c.lockedAfter != 0) {
      ASSERT_TRUE(WaitUntil(run, [&] { return FramesTraced(TraceLines(), c.lockedAfter) == 1; }))
          << harness::Slurp(Path("err"));
      lock = std::make_unique<PoolLock>(pool);
    }
    EXPECT_EQ(run.Wait(kGenerous), c.status) << harness::Slurp(Path("err"));
    lock.reset();
    EXPECT_TRUE(Says(harness::Slurp(Path("err")), c.says)) << harness::Slurp(Path("err"));
    EXPECT_EQ(PoolRows(pool).at(number).state, c.state);
    if (c.lockedAfter == 0) {
      EXPECT_EQ(Count(Frames(), kErase), 0u) << "erased without a number";
    } else {
      EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{number});
      ++number;
    }
  }
}

// A crash after set-info leaves the number reserved; the board it is on
// settles it when it comes back, and a person may have retired it meanwhile.
TEST_F(FlashSerialsCrash, ABoardBackAfterACrashSettlesItsNumber) {
  for (const bool retire : {false, true}) {
    SCOPED_TRACE(retire ? "retired meanwhile" : "left reserved");
    const std::string pool = Path(retire ? "retired.db" : "reserved.db");
    ExpectACrashAfterSetInfoSettled(
        pool, [&pool] { return PoolRows(pool); }, retire);
  }
}

}  // namespace
}  // namespace flashtest
