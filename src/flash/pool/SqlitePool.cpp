#include "pool/SqlitePool.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

namespace flash {

namespace {

// The layout this build reads and writes, kept in the file's user_version.
constexpr int kSchemaVersion = 1;
// How long a step waits for a lock that another process holds: long
// beside any one step, so that stations sharing the file never fail on it.
constexpr int kLockWaitMs = 30000;

constexpr char kTable[] = "mirel_serials";
constexpr char kCreateTable[] =
    "CREATE TABLE mirel_serials ("
    " serial INTEGER PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"
    " state TEXT NOT NULL CHECK (state IN ('free', 'reserved', 'assigned', 'failed')),"
    " host TEXT, port TEXT, time TEXT, serial_before INTEGER, image_sha256 TEXT)";

// The lowest free number without a walk over the assigned ones.
constexpr char kCreateIndex[] = "CREATE INDEX mirel_serials_by_state ON mirel_serials (state, serial)";

std::string Where(const std::string& path) {
  return "the serial pool " + path;
}

// One connection, used by one step at a time.
class Connection {
 public:
  Connection(const std::string& path, int flags) : m_path(path) {
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK)
      throw PoolError(PoolError::Unreachable, Where(path) + " cannot be opened: " + Error());
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kLockWaitMs);
  }
  ~Connection() { sqlite3_close_v2(m_db); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* Handle() const { return m_db; }
  const std::string& Path() const { return m_path; }
  std::string Error() const { return m_db != nullptr ? sqlite3_errmsg(m_db) : "out of memory"; }

  // A statement without parameters or rows.
  void Run(const char* sql, PoolError::Kind kind = PoolError::Failed) {
    char* message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK) return;
    const std::string why = message != nullptr ? message : Error();
    sqlite3_free(message);
    throw PoolError(kind, Where(m_path) + ": " + why);
  }

 private:
  sqlite3* m_db = nullptr;
  std::string m_path;
};

// A prepared statement; values only ever bound, never written into SQL.
class Statement {
 public:
  Statement(Connection& connection, const char* sql, PoolError::Kind kind = PoolError::Failed)
      : m_connection(connection), m_kind(kind) {
    if (sqlite3_prepare_v2(connection.Handle(), sql, -1, &m_statement, nullptr) != SQLITE_OK) Fail();
  }
  ~Statement() { sqlite3_finalize(m_statement); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& Bind(int at, int64_t value) {
    if (sqlite3_bind_int64(m_statement, at, value) != SQLITE_OK) Fail();
    return *this;
  }
  Statement& Bind(int at, const std::string& text) {
    if (sqlite3_bind_text(m_statement, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      Fail();
    return *this;
  }
  // True while there is a row.
  bool Step() {
    const int result = sqlite3_step(m_statement);
    if (result == SQLITE_ROW) return true;
    if (result != SQLITE_DONE) Fail();
    return false;
  }
  int64_t Integer(int column) const { return sqlite3_column_int64(m_statement, column); }
  std::string Text(int column) const {
    const unsigned char* text = sqlite3_column_text(m_statement, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
  }
  int Changes() const { return sqlite3_changes(m_connection.Handle()); }
  // Ready to run again with new values.
  void Reset() { sqlite3_reset(m_statement); }

 private:
  [[noreturn]] void Fail() const { throw PoolError(m_kind, Where(m_connection.Path()) + ": " + m_connection.Error()); }
  Connection& m_connection;
  PoolError::Kind m_kind;
  sqlite3_stmt* m_statement = nullptr;
};

// BEGIN IMMEDIATE: the write lock from the start, so that two stations
// never both read a number as free. Rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Connection& connection) : m_connection(connection) { connection.Run("BEGIN IMMEDIATE"); }
  ~Transaction() {
    if (!m_done) sqlite3_exec(m_connection.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void Commit() {
    m_connection.Run("COMMIT");
    m_done = true;
  }

 private:
  Connection& m_connection;
  bool m_done = false;
};

bool HoldsTable(Connection& connection) {
  Statement table(connection, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", PoolError::NotAPool);
  return table.Bind(1, kTable).Step();
}

int SchemaVersion(Connection& connection) {
  Statement version(connection, "PRAGMA user_version", PoolError::NotAPool);
  return version.Step() ? static_cast<int>(version.Integer(0)) : 0;
}

// Reads only: a file that is not a pool is left exactly as it was.
void CheckIsPool(Connection& connection) {
  if (!HoldsTable(connection)) throw PoolError(PoolError::NotAPool, Where(connection.Path()) + " holds no pool");
  const int version = SchemaVersion(connection);
  if (version != kSchemaVersion)
    throw PoolError(PoolError::NotAPool, Where(connection.Path()) + " has layout " + std::to_string(version) +
                                             ", this program reads layout " + std::to_string(kSchemaVersion));
}

void CheckIsFile(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) throw PoolError(PoolError::Unreachable, Where(path) + " does not exist");
  if (!S_ISREG(status.st_mode)) throw PoolError(PoolError::NotAPool, Where(path) + " is not a file");
}

// A committed step survives a power cut.
void MakeDurable(Connection& connection) {
  connection.Run("PRAGMA synchronous = FULL");
}

class SqlitePool : public SerialPool {
 public:
  explicit SqlitePool(const std::string& path) : m_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {
    CheckIsPool(m_db);
    if (sqlite3_db_readonly(m_db.Handle(), "main") == 1)
      throw PoolError(PoolError::Unreachable, Where(path) + " cannot be written");
    MakeDurable(m_db);
  }

  std::optional<uint16_t> Reserve(const std::string& host, const std::string& port, const std::string& time) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    const std::optional<uint16_t> serial = Lowest();
    if (!serial) return std::nullopt;
    Statement reserve(m_db,
                      "UPDATE mirel_serials SET state = 'reserved', host = ?1, port = ?2, time = ?3 "
                      "WHERE serial = ?4 AND state = 'free'");
    reserve.Bind(1, host).Bind(2, port).Bind(3, time).Bind(4, *serial).Step();
    transaction.Commit();
    return serial;
  }

  void GiveBack(uint16_t serial) override {
    Change(serial,
           "UPDATE mirel_serials SET state = 'free', host = NULL, port = NULL, time = NULL "
           "WHERE serial = ?1 AND state = 'reserved'");
  }

  void MarkAssigned(uint16_t serial, uint16_t serialBefore, const std::string& sha256,
                    const std::string& time) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    Statement assign(m_db,
                     "UPDATE mirel_serials SET state = 'assigned', serial_before = ?2, image_sha256 = ?3, "
                     "time = ?4 WHERE serial = ?1 AND state = 'reserved'");
    assign.Bind(1, serial).Bind(2, serialBefore).Bind(3, sha256).Bind(4, time).Step();
    ExpectOneChanged(assign, serial);
    transaction.Commit();
  }

  void MarkFailed(uint16_t serial, const std::string& time) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    Statement fail(m_db,
                   "UPDATE mirel_serials SET state = 'failed', time = ?2 WHERE serial = ?1 AND state = 'reserved'");
    fail.Bind(1, serial).Bind(2, time).Step();
    ExpectOneChanged(fail, serial);
    transaction.Commit();
  }

  std::optional<uint16_t> LowestFree() override {
    std::lock_guard<std::mutex> hold(m_lock);
    return Lowest();
  }

  std::vector<uint16_t> FreeNumbers(size_t count) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Statement lowest(m_db, "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT ?1");
    lowest.Bind(1, static_cast<int64_t>(count));
    std::vector<uint16_t> free;
    while (lowest.Step()) free.push_back(static_cast<uint16_t>(lowest.Integer(0)));
    return free;
  }

  bool IsFree(uint16_t serial) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Statement free(m_db, "SELECT 1 FROM mirel_serials WHERE serial = ?1 AND state = 'free'");
    return free.Bind(1, serial).Step();
  }

  PoolStanding Show() override {
    std::lock_guard<std::mutex> hold(m_lock);
    PoolStanding standing;
    Statement counts(m_db, "SELECT state, count(*) FROM mirel_serials GROUP BY state");
    while (counts.Step()) {
      const std::string state = counts.Text(0);
      const auto n = static_cast<uint32_t>(counts.Integer(1));
      if (state == "free") standing.free = n;
      if (state == "reserved") standing.reserved = n;
      if (state == "assigned") standing.assigned = n;
      if (state == "failed") standing.failed = n;
    }
    Statement out(m_db,
                  "SELECT serial, state, host, port, time FROM mirel_serials "
                  "WHERE state IN ('reserved', 'failed') ORDER BY serial");
    while (out.Step())
      standing.out.push_back(
          PoolNumber{static_cast<uint16_t>(out.Integer(0)), out.Text(1), out.Text(2), out.Text(3), out.Text(4)});
    return standing;
  }

  void Free(uint16_t serial) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    Statement state(m_db, "SELECT state FROM mirel_serials WHERE serial = ?1");
    if (!state.Bind(1, serial).Step())
      throw PoolError(PoolError::Refused, std::to_string(serial) + " is not a number of " + Where(m_db.Path()));
    const std::string was = state.Text(0);
    if (was != "reserved" && was != "failed")
      throw PoolError(PoolError::Refused,
                      std::to_string(serial) + " is " + was + ": only a reserved or failed number is given back");
    Statement free(m_db,
                   "UPDATE mirel_serials SET state = 'free', host = NULL, port = NULL, time = NULL, "
                   "serial_before = NULL, image_sha256 = NULL WHERE serial = ?1");
    free.Bind(1, serial).Step();
    transaction.Commit();
  }

 private:
  std::optional<uint16_t> Lowest() {
    Statement lowest(m_db, "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT 1");
    if (!lowest.Step()) return std::nullopt;
    return static_cast<uint16_t>(lowest.Integer(0));
  }

  void Change(uint16_t serial, const char* sql) {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    Statement change(m_db, sql);
    change.Bind(1, serial).Step();
    ExpectOneChanged(change, serial);
    transaction.Commit();
  }

  void ExpectOneChanged(const Statement& statement, uint16_t serial) const {
    if (statement.Changes() != 1)
      throw PoolError(PoolError::Failed,
                      Where(m_db.Path()) + ": " + std::to_string(serial) + " is no longer reserved for this board");
  }

  Connection m_db;
  std::mutex m_lock;  // one step at a time on the connection (a station's runs share it)
};

}  // namespace

std::unique_ptr<SerialPool> OpenSqlitePool(const std::string& path) {
  CheckIsFile(path);
  return std::make_unique<SqlitePool>(path);
}

void CreateSqlitePool(const std::string& path, uint16_t first, uint16_t last) {
  struct stat status {};
  const bool existed = stat(path.c_str(), &status) == 0;
  if (existed && !S_ISREG(status.st_mode)) throw PoolError(PoolError::NotAPool, Where(path) + " is not a file");
  if (existed && status.st_size > 0) {
    // Only ever into a new (or empty) file: someone else's database is left alone.
    Connection existing(path, SQLITE_OPEN_READONLY);
    if (HoldsTable(existing)) throw PoolError(PoolError::Exists, Where(path) + " exists already");
    throw PoolError(PoolError::NotAPool, path + " holds something other than a serial pool");
  }
  Connection db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  db.Run("PRAGMA journal_mode = WAL");
  MakeDurable(db);
  Transaction transaction(db);
  if (HoldsTable(db)) throw PoolError(PoolError::Exists, Where(path) + " exists already");
  db.Run(kCreateTable);
  db.Run(kCreateIndex);
  Statement add(db, "INSERT INTO mirel_serials (serial, state) VALUES (?1, 'free')");
  for (uint32_t serial = first; serial <= last; ++serial) {
    add.Bind(1, serial).Step();
    add.Reset();
  }
  db.Run(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
  transaction.Commit();
}

}  // namespace flash
