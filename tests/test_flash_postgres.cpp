// mirel-flash numbering boards from a pool on a real PostgreSQL server (a
// throwaway cluster per test, password logins answered from PGPASSFILE):
// the pool commands, a crash that leaves a number reserved until a person
// frees it, URIs with a password refused before anything is opened and the
// password never shown, a server that cannot be reached stopping a run
// before any device, and several processes racing on one pool.
#include "server_pool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>

namespace flashtest {
namespace {

constexpr char kDatabase[] = "line";
constexpr int kCantCreate = 73;                      // pool create over a pool
constexpr auto kGenerous = std::chrono::minutes(2);  // never reached unless it is broken

class FlashPostgres : public NumberingTest {
 protected:
  void SetUp() override {
    NumberingTest::SetUp();
    if (HasFatalFailure()) return;
    m_pool = StartServerPool(m_cluster, m_folder, kDatabase);
    ASSERT_FALSE(m_pool.empty()) << "the PostgreSQL server did not start";
  }
  void TearDown() override {
    m_cluster.reset();
    NumberingTest::TearDown();
  }

  std::map<int, PoolRow> Rows() const { return ServerPoolRows(*m_cluster, kDatabase); }

  harness::Outcome Pool(const Args& args) const {
    return harness::RunProgram(With({MIREL_FLASH, "pool"}, args), kGenerous, {true});
  }

  std::unique_ptr<pgtest::Cluster> m_cluster;
  std::string m_pool;
};

const Args kBlankBoard = {"--info-head", kHeadHex, "--serial", "0xFFFF"};

// A process killed while it programs a board leaves the number reserved:
// the next board takes the next one, `pool show` names the reserved one
// with host and port, and only once a person frees it is it handed out.
TEST_F(FlashPostgres, ANumberLeftByACrashStaysOutUntilAPersonFreesIt) {
  // 200 blocks at 20 ms a reply: seconds of programming for the test to see.
  const std::string path = File("image.dfu", MakeImage(200 * kBlock));
  const harness::Outcome made = Pool({"create", m_pool, "500-503"});
  ASSERT_EQ(made.status, kDone) << made.err;
  EXPECT_EQ(Pool({"create", m_pool, "600-610"}).status, kCantCreate) << "a second pool over the first";
  EXPECT_EQ(Rows().size(), 4u);

  const std::string pidFile = Path("flash.pid");
  const Args wrapper = {"sh", "-c", "echo $$ > '" + pidFile + "'; exec \"$@\"", "sh"};
  // The reservation is committed before the erase: once the board has
  // seen the erase the process is stopped where it is, however late the
  // test looks (a reply held back would only run into the link's time-out),
  // and killed while the pool is read.
  harness::Child run(Command(With(kBlankBoard, {"--latency", "20"}), {"--serials", m_pool, "update", path}, wrapper),
                     Path("out"), Path("err"));
  ASSERT_TRUE(run.Started());
  ASSERT_TRUE(WaitUntil(run, [&] { return FramesTraced(TraceLines(), kErase) >= 1; })) << harness::Slurp(Path("err"));
  ASSERT_TRUE(WaitUntil(run, [&] { return harness::Slurp(pidFile).find('\n') != std::string::npos; }));
  const pid_t flash = std::stoi(harness::Slurp(pidFile));
  ASSERT_EQ(kill(flash, SIGSTOP), 0);
  EXPECT_EQ(Rows().at(500).state, "reserved");
  ASSERT_EQ(kill(flash, SIGKILL), 0);
  EXPECT_EQ(run.Wait(kGenerous), 128 + SIGKILL) << harness::Slurp(Path("err"));
  std::map<int, PoolRow> rows = Rows();
  EXPECT_EQ(rows.at(500).state, "reserved") << "it may be on the board";
  EXPECT_EQ(rows.at(500).host, HostName());
  EXPECT_EQ(rows.at(500).port, kOnlyPort);

  // A server that talks back (a line's own trigger) puts no line of its
  // own on standard error.
  m_cluster->Query(kDatabase,
                   "CREATE FUNCTION note() RETURNS trigger LANGUAGE plpgsql AS "
                   "$$BEGIN RAISE WARNING 'row % changed', NEW.serial; RETURN NEW; END$$");
  m_cluster->Query(kDatabase,
                   "CREATE TRIGGER note BEFORE UPDATE ON mirel_serials FOR EACH ROW EXECUTE FUNCTION note()");
  harness::Outcome next = Flash(kBlankBoard, {"--json", "--serials", m_pool, "update", path});
  ASSERT_EQ(next.status, kDone) << next.err;
  for (const std::string& line : harness::Lines(next.err)) EXPECT_EQ(line.rfind("mirel-flash: ", 0), 0u) << line;
  EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{501});
  const std::vector<json> results = EventsOf(JsonLines(next.out), "result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].value("serial", -1), 501);
  EXPECT_EQ(results[0].value("serial_before", -1), kUnassigned);
  rows = Rows();
  EXPECT_EQ(rows.at(501).state, "assigned");
  EXPECT_EQ(rows.at(501).serialBefore, kUnassigned);
  EXPECT_EQ(rows.at(501).port, kOnlyPort);

  const harness::Outcome shown = Pool({"--json", "show", m_pool});
  ASSERT_EQ(shown.status, kDone) << shown.err;
  const std::vector<json> standing = JsonLines(shown.out);
  ASSERT_EQ(standing.size(), 2u) << shown.out;
  EXPECT_EQ(standing[0].value("free", -1), 2);
  EXPECT_EQ(standing[0].value("reserved", -1), 1);
  EXPECT_EQ(standing[0].value("assigned", -1), 1);
  EXPECT_EQ(standing[1].value("serial", -1), 500);
  EXPECT_EQ(standing[1].value("state", ""), "reserved");
  EXPECT_EQ(standing[1].value("host", ""), HostName());
  EXPECT_EQ(standing[1].value("port", ""), kOnlyPort);

  // An assigned or free number is not given back; the checked one is.
  EXPECT_EQ(Pool({"free", m_pool, "501"}).status, kUsage);
  EXPECT_EQ(Pool({"free", m_pool, "502"}).status, kUsage);
  EXPECT_EQ(Rows().at(501).state, "assigned");
  const harness::Outcome freed = Pool({"free", m_pool, "500"});
  EXPECT_EQ(freed.status, kDone) << freed.err;
  next = Flash(kBlankBoard, {"--serials", m_pool, "update", path});
  ASSERT_EQ(next.status, kDone) << next.err;
  EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{500});
}

// A dry run on a server's pool: three boards at once are told three
// different numbers, the lowest free ones, and every row stays as it was.
TEST_F(FlashPostgres, ADryRunNamesEachBoardsNumberAndLeavesThePoolRowForRow) {
  const std::string path = File("image.dfu", MakeImage(2 * kBlock));
  ASSERT_EQ(Pool({"create", m_pool, "700-709"}).status, kDone);
  m_cluster->Query(kDatabase, "UPDATE mirel_serials SET state = 'assigned', port = '1-9' WHERE serial = 700");
  // Each row as text, every column, to compare before and after.
  const auto table = [this] {
    return m_cluster->Query(kDatabase, "SELECT string_agg(s::text, ';' ORDER BY serial) FROM mirel_serials s");
  };
  const std::vector<std::string> before = table();
  const Args three = {"--devices", "3",        "--for",  "0",     "--serial", "0xFFFF",   "--for",
                      "1",         "--serial", "0xFFFF", "--for", "2",        "--serial", "0xFFFF"};
  const harness::Outcome o = Flash(three, {"--json", "--dry-run", "--all", "--serials", m_pool, "update", path});
  ASSERT_EQ(o.status, kDone) << o.err;
  std::set<int> promised;
  for (const json& result : EventsOf(JsonLines(o.out), "result")) promised.insert(result.value("would_get", -1));
  EXPECT_EQ(promised, (std::set<int>{701, 702, 703})) << o.out;
  EXPECT_EQ(table(), before) << "the dry run changed the pool";
}

// A station killed after set-info leaves the number reserved on the
// server; the board it is on settles it when it comes back, and a person
// may have retired it meanwhile. Each case on a pool of its own.
TEST_F(FlashPostgres, ABoardBackAfterACrashSettlesItsNumber) {
  for (const bool retire : {false, true}) {
    SCOPED_TRACE(retire ? "retired meanwhile" : "left reserved");
    const std::string database = retire ? "retired" : "reserved";
    m_cluster->CreateDatabase(database);
    const std::string pool = m_cluster->Uri(database);
    ExpectACrashAfterSetInfoSettled(
        pool, [this, &database] { return ServerPoolRows(*m_cluster, database); }, retire);
  }
}

// A password in the URI, wherever libpq would read it, is refused (64)
// by every command that takes a pool, before the server or any device is
// reached; the password appears in no output and no record.
TEST_F(FlashPostgres, APasswordInThePoolUriIsRefusedAndNeverShown) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  const std::string record = File("record.jsonl", {});
  const pgtest::SilentServer silent;             // where two of the URIs point
  const std::string secret = pgtest::kPassword;  // the right one: refused all the same
  const std::string hostPart = "127.0.0.1:" + std::to_string(silent.Port());
  const Args uris = {
      "postgresql://" + std::string(pgtest::kUser) + ":" + secret + "@" + hostPart + "/line",
      "postgres://" + hostPart + "/line?user=mirel&password=" + secret,
      m_pool + "&password=" + secret,
  };
  for (const std::string& uri : uris) {
    const std::vector<Args> runs = {
        {"pool", "create", uri, "1-10"},
        {"pool", "show", uri},
        {"--json", "pool", "show", uri},
        {"pool", "free", uri, "1"},
        {"--json", "--log", record, "--serials", uri, "update", path},
        {"--log", record, "--serials", uri, "--count", "1", "station", path},
    };
    for (const Args& args : runs) {
      SCOPED_TRACE(uri + " | " + args[0] + " " + args[1]);
      const harness::Outcome o = Flash(kBlankBoard, args);
      EXPECT_EQ(o.status, kUsage) << o.err;
      EXPECT_TRUE(Says(o.err, "password")) << o.err;
      EXPECT_EQ(o.out.find(secret), std::string::npos) << o.out;
      EXPECT_EQ(o.err.find(secret), std::string::npos) << o.err;
      EXPECT_TRUE(Log().empty()) << "a device was sent something";
    }
  }
  EXPECT_EQ(harness::Slurp(record).find(secret), std::string::npos);
  EXPECT_FALSE(silent.Connected()) << "a URI with a password reached the network";
  EXPECT_EQ(m_cluster->Query(kDatabase, "SELECT to_regclass('mirel_serials') IS NULL"), std::vector<std::string>{"t"});
}

// A server that is down or never answers: 69 "Cannot open the serial
// pool" before any device is asked anything, for update and for a station.
TEST_F(FlashPostgres, AServerThatCannotBeReachedStopsTheRunBeforeAnyDevice) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  const pgtest::SilentServer silent;
  ASSERT_EQ(Pool({"create", m_pool, "1-10"}).status, kDone);
  const std::string hanging = "postgresql://127.0.0.1:" + std::to_string(silent.Port()) + "/line?user=mirel";
  m_cluster->Stop();
  for (const std::string& uri : {hanging, m_pool}) {
    for (const Args& args : std::vector<Args>{{"--serials", uri, "update", path},
                                              {"--json", "--serials", uri, "--count", "1", "station", path},
                                              {"pool", "show", uri}}) {
      SCOPED_TRACE(uri + " | " + args[0] + " " + args[2]);
      const harness::Outcome o = Flash(kBlankBoard, args);
      EXPECT_EQ(o.status, kNoDevice) << o.err;
      EXPECT_TRUE(Says(o.err, "Cannot open the serial pool")) << o.err;
      EXPECT_TRUE(Log().empty()) << "a device was sent something";
    }
  }
}

// Four processes, each numbering four boards at once (--all), share one
// pool of 14 numbers: no number goes to two boards, each assigned row
// names its board's port and host, the two boards left over get 69 with
// nothing erased, and the counts add up.
TEST_F(FlashPostgres, ProcessesRacingOnOnePoolNeverShareANumber) {
  constexpr int kProcesses = 4, kBoards = 4, kNumbers = 14;
  const std::vector<uint8_t> image = MakeImage(6 * kBlock);
  const std::string path = File("image.dfu", image);
  ASSERT_EQ(Pool({"create", m_pool, "1000-" + std::to_string(1000 + kNumbers - 1)}).status, kDone);
  Args devices = {"--devices", std::to_string(kBoards), "--latency", "1", "--info-head", kHeadHex};
  for (int k = 0; k < kBoards; ++k) devices = With(devices, {"--for", std::to_string(k), "--serial", "0xFFFF"});

  std::vector<std::unique_ptr<harness::Child>> runs;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string name = "p" + std::to_string(p);
    Args line = With({MIREL_EMULATOR, "--log", Path(name + ".log"), "--dump", Path(name + ".dump")}, devices);
    line = With(line, {"--", MIREL_FLASH, "--all", "--json", "--serials", m_pool, "update", path});
    runs.push_back(std::make_unique<harness::Child>(line, Path(name + ".out"), Path(name + ".err")));
  }
  std::map<int, std::string> portOf;  // number -> the port of the board that got it
  int leftOver = 0;
  for (int p = 0; p < kProcesses; ++p) {
    const std::string name = "p" + std::to_string(p);
    SCOPED_TRACE(name);
    const int status = runs[p]->Wait(kGenerous);
    EXPECT_TRUE(status == kDone || status == kNoDevice) << status << harness::Slurp(Path(name + ".err"));
    const std::vector<json> results = EventsOf(JsonLines(harness::Slurp(Path(name + ".out"))), "result");
    ASSERT_EQ(results.size(), size_t(kBoards));
    for (const json& result : results) {
      const int k = kBoards - 1 - (result.value("port", "")[2] - '1');  // device K is at port 1-(N-K)
      const std::vector<mirel::reports::LogLine> frames =
          mirel::reports::Frames(mirel::reports::ReadLog(Path(name + ".log." + std::to_string(k))));
      if (result.value("status", -1) == kNoDevice) {
        ++leftOver;
        EXPECT_EQ(Count(frames, kErase), 0u) << result.dump();
        EXPECT_TRUE(SetInfoSerials(frames).empty());
        continue;
      }
      EXPECT_EQ(result.value("status", -1), kDone) << result.dump();
      const int number = result.value("serial", -1);
      EXPECT_TRUE(portOf.emplace(number, result.value("port", "")).second) << "handed out twice: " << number;
      EXPECT_EQ(SetInfoSerials(frames), std::vector<uint16_t>{uint16_t(number)}) << result.dump();
    }
  }
  EXPECT_EQ(leftOver, kProcesses * kBoards - kNumbers);
  const std::map<int, PoolRow> rows = Rows();
  EXPECT_EQ(CountIn(rows, "assigned"), size_t(kNumbers));
  EXPECT_EQ(portOf.size(), size_t(kNumbers));
  for (const auto& [number, port] : portOf) {
    EXPECT_EQ(rows.at(number).state, "assigned") << number;
    EXPECT_EQ(rows.at(number).port, port) << number;
    EXPECT_EQ(rows.at(number).host, HostName()) << number;
    EXPECT_EQ(rows.at(number).serialBefore, kUnassigned) << number;
  }
}

// A server that hangs (stopped) or dies (killed) while a board is between
// set-info and the pool's last step: the board ends 74 and its number
// stays reserved (never given back: it is on the board). The hang is
// bounded by the pool's answer time-out.
TEST_F(FlashPostgres, AServerLostAfterSetInfoNeverGetsTheNumberBack) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  ASSERT_EQ(Pool({"create", m_pool, "700-709"}).status, kDone);
  // Set-info's reply comes late, so the server goes while the board holds it.
  const Args slowSetInfo = With(kBlankBoard, {"--slow", "6:3000"});
  const struct {
    const char* what;
    std::function<void()> lose, restore;
  } kLosses[] = {
      {"a server that hangs", [&] { m_cluster->Pause(); }, [&] { m_cluster->Resume(); }},
      {"a server that dies", [&] { m_cluster->Kill(); }, [&] { m_cluster->Start(); }},
      // The server stays up: a step after the failed one would succeed, so
      // a number given back after set-info would show as free.
      {"a session the server ends",
       [&] {
         m_cluster->Query(kDatabase,
                          "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = "
                          "'mirel-flash'");
       },
       [] {}},
  };
  // Whether device K has received set-info, from the trace the emulator
  // writes as things arrive (its log comes only at the end).
  const auto setInfoSent = [&](int k) {
    for (const std::string& line : TraceLines())
      if (line.rfind(std::to_string(k) + " frame code=" + std::to_string(kSetInfo) + " ", 0) == 0) return true;
    return false;
  };
  int number = 700;
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.what);
    std::filesystem::remove(Path("device.trace"));
    harness::Child run(Command(slowSetInfo, {"--json", "--serials", m_pool, "update", path}), Path("out"), Path("err"));
    ASSERT_TRUE(WaitUntil(run, [&] { return setInfoSent(0); })) << harness::Slurp(Path("err"));
    loss.lose();
    const int status = run.Wait(kGenerous);
    loss.restore();
    EXPECT_EQ(status, kDeviceFailed) << harness::Slurp(Path("err"));
    EXPECT_TRUE(Says(harness::Slurp(Path("err")), "stays reserved")) << harness::Slurp(Path("err"));
    EXPECT_EQ(SetInfoSerials(Frames()), std::vector<uint16_t>{uint16_t(number)});
    const std::map<int, PoolRow> rows = Rows();
    EXPECT_EQ(rows.at(number).state, "reserved") << "a number that may be on a board was given back";
    EXPECT_EQ(rows.at(number).port, kOnlyPort);
    ++number;
  }
}

// A station whose server hangs or dies after its first board's set-info:
// that board ends 74 with its number reserved, and the second board, put
// in later, gets the next number once the server is back.
TEST_F(FlashPostgres, AStationGoesOnWithTheNextBoardOnceItsServerIsBack) {
  const std::string path = File("image.dfu", MakeImage(4 * kBlock));
  ASSERT_EQ(Pool({"create", m_pool, "800-809"}).status, kDone);
  const struct {
    const char* what;
    bool hangs;  // else it dies
  } kLosses[] = {{"a server that hangs", true}, {"a server that dies", false}};
  int number = 800;
  for (const auto& loss : kLosses) {
    SCOPED_TRACE(loss.what);
    const std::string out = Path("station.out"), err = Path("station.err");
    std::filesystem::remove(Path("device.trace"));
    // The second board comes at the first one's place once it has left,
    // and not before the pool's answer time-out has passed for the first.
    const Args boards = {"--info-head", kHeadHex, "--ports", "1-1,1-2", "--for",          "0",     "--serial",
                         "0xFFFF",      "--for",  "0",       "--slow",  "6:3000",         "--for", "1",
                         "--serial",    "0xFFFF", "--for",   "1",       "--appear-after", "30000"};
    harness::Child station(Command(boards, {"--json", "--serials", m_pool, "station", path}), out, err);
    const auto setInfoSent = [&] {
      for (const std::string& line : TraceLines())
        if (line.rfind("0 frame code=" + std::to_string(kSetInfo) + " ", 0) == 0) return true;
      return false;
    };
    const auto results = [&] { return EventsOf(JsonLines(harness::Slurp(out)), "result"); };
    ASSERT_TRUE(WaitUntil(station, setInfoSent)) << harness::Slurp(err);
    if (loss.hangs) {
      m_cluster->Pause();
      // Back once the first board has failed on it.
      const bool failed = WaitUntil(station, [&] { return results().size() == 1; });
      m_cluster->Resume();
      ASSERT_TRUE(failed) << harness::Slurp(err);
    } else {
      m_cluster->Kill();
      m_cluster->Start();
    }
    ASSERT_TRUE(WaitUntil(station, [&] { return results().size() == 2; })) << harness::Slurp(err);
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(kGenerous), kInterrupted) << harness::Slurp(err);
    const std::vector<json> done = results();
    EXPECT_EQ(done[0].value("status", -1), kDeviceFailed) << done[0].dump();
    EXPECT_NE(done[0].value("detail", "").find("stays reserved"), std::string::npos) << done[0].dump();
    EXPECT_EQ(done[1].value("status", -1), kDone) << done[1].dump();
    EXPECT_EQ(done[1].value("serial", -1), number + 1) << done[1].dump();
    EXPECT_EQ(SetInfoSerials(Frames(1)), std::vector<uint16_t>{uint16_t(number + 1)});
    const std::map<int, PoolRow> rows = Rows();
    EXPECT_EQ(rows.at(number).state, "reserved");
    EXPECT_EQ(rows.at(number + 1).state, "assigned");
    number += 2;
  }
}

}  // namespace
}  // namespace flashtest
