#include "pool/SqlitePool.h"

#include "platform/Files.h"
#include "platform/NewFile.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace flash {

namespace {

// The layout this build reads and writes, kept in the file's user_version;
// a pool of the layout before 'retired' is brought to it on open.
constexpr int kSchemaVersion = 2;
constexpr int kSchemaBeforeRetired = 1;
// How long a step waits for a lock that another process holds: long
// beside any one step, so that stations sharing the file never fail on it.
constexpr int kLockWaitMs = 30000;

constexpr char kTable[] = "mirel_serials";
#define MIREL_SERIALS_COLUMNS                                                                    \
  " (serial INTEGER PRIMARY KEY CHECK (serial BETWEEN 0 AND 65535),"                             \
  " state TEXT NOT NULL CHECK (state IN ('free', 'reserved', 'retired', 'assigned', 'failed'))," \
  " host TEXT, port TEXT, time TEXT, serial_before INTEGER, image_sha256 TEXT)"
constexpr char kCreateTable[] = "CREATE TABLE mirel_serials" MIREL_SERIALS_COLUMNS;
// Layout 1 to 2: SQLite changes a CHECK only by a new table.
constexpr char kMigrateTable[] = "CREATE TABLE mirel_serials_layout_2" MIREL_SERIALS_COLUMNS;
#undef MIREL_SERIALS_COLUMNS
constexpr char kRowColumns[] = "serial, state, host, port, time, serial_before, image_sha256";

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
  bool IsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
  int Changes() const { return sqlite3_changes(m_connection.Handle()); }
  int Parameters() const { return sqlite3_bind_parameter_count(m_statement); }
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
  explicit Transaction(Connection& connection, const char* begin = "BEGIN IMMEDIATE") : m_connection(connection) {
    connection.Run(begin);
  }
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

// Reads only: a file that is not a pool is left exactly as it was. True
// when the pool is of the layout before this one.
bool CheckIsPool(Connection& connection) {
  if (!HoldsTable(connection)) throw PoolError(PoolError::NotAPool, Where(connection.Path()) + " holds no pool");
  const int version = SchemaVersion(connection);
  if (version == kSchemaBeforeRetired) return true;
  if (version != kSchemaVersion)
    throw PoolError(PoolError::NotAPool, Where(connection.Path()) + " has layout " + std::to_string(version) +
                                             ", this program reads layout " + std::to_string(kSchemaVersion));
  return false;
}

void SetSchemaVersion(Connection& connection) {
  connection.Run(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
}

// Layout 1 to 2 in one transaction, every row kept; a station that opened
// the file meanwhile has done it already.
void Migrate(Connection& connection) {
  Transaction transaction(connection);
  if (SchemaVersion(connection) != kSchemaBeforeRetired) return;
  connection.Run(kMigrateTable);
  connection.Run(
      (std::string("INSERT INTO mirel_serials_layout_2 SELECT ") + kRowColumns + " FROM mirel_serials").c_str());
  connection.Run("DROP TABLE mirel_serials");
  connection.Run("ALTER TABLE mirel_serials_layout_2 RENAME TO mirel_serials");
  connection.Run(kCreateIndex);
  SetSchemaVersion(connection);
  transaction.Commit();
}

std::string Parameter(int n) {
  return "?" + std::to_string(n);
}

PoolNumber NumberOf(const Statement& row) {
  PoolNumber number{static_cast<uint16_t>(row.Integer(0)),
                    row.Text(1),
                    row.Text(2),
                    row.Text(3),
                    row.Text(4),
                    std::nullopt,
                    row.Text(6)};
  if (!row.IsNull(5)) number.serialBefore = static_cast<uint16_t>(row.Integer(5));
  return number;
}

void CheckIsFile(const std::string& path) {
  const platform::NameIs name = platform::LookUp(path);
  if (name == platform::NameIs::Absent) throw PoolError(PoolError::Unreachable, Where(path) + " does not exist");
  if (name != platform::NameIs::RegularFile) throw PoolError(PoolError::NotAPool, Where(path) + " is not a file");
}

// A committed step survives a power cut.
void MakeDurable(Connection& connection) {
  connection.Run("PRAGMA synchronous = FULL");
}

class SqlitePool : public SerialPool {
 public:
  explicit SqlitePool(const std::string& path) : m_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX) {
    const bool old = CheckIsPool(m_db);
    if (sqlite3_db_readonly(m_db.Handle(), "main") == 1)
      throw PoolError(PoolError::Unreachable, Where(path) + " cannot be written");
    MakeDurable(m_db);
    if (old) Migrate(m_db);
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
    if (reserve.Changes() != 1)
      throw PoolError(PoolError::Failed, Name() + ": reserving " + std::to_string(*serial) + " failed");
    transaction.Commit();
    return serial;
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

  std::optional<PoolNumber> Lookup(uint16_t serial) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Statement row(m_db, (std::string("SELECT ") + kRowColumns + " FROM mirel_serials WHERE serial = ?1").c_str());
    if (!row.Bind(1, serial).Step()) return std::nullopt;
    return NumberOf(row);
  }

  PoolStanding Show() override {
    std::lock_guard<std::mutex> hold(m_lock);
    PoolStanding standing;
    // One snapshot: the counts and the list agree.
    Transaction snapshot(m_db, "BEGIN");  // read only: ends by its rollback
    Statement counts(m_db, "SELECT state, count(*) FROM mirel_serials GROUP BY state");
    while (counts.Step()) standing.Count(counts.Text(0), static_cast<uint32_t>(counts.Integer(1)));
    Statement out(m_db, (std::string("SELECT ") + kRowColumns +
                         " FROM mirel_serials WHERE state IN ('reserved', 'retired', 'failed') ORDER BY serial")
                            .c_str());
    while (out.Step()) standing.out.push_back(NumberOf(out));
    return standing;
  }

  std::string Name() const override { return Where(m_db.Path()); }

 protected:
  bool Apply(PoolStep step, uint16_t serial, const BoardMarks& marks) override {
    std::lock_guard<std::mutex> hold(m_lock);
    Transaction transaction(m_db);
    const std::string sql = StepSql(step, Parameter);
    Statement change(m_db, sql.c_str());
    const std::vector<std::string> values = StepValues(serial, marks);
    // The serial and the serial before as numbers; each value only where
    // the step's SQL names it.
    for (int n = 1; n <= change.Parameters() && n <= static_cast<int>(values.size()); ++n) {
      if (n <= 2)
        change.Bind(n, static_cast<int64_t>(std::stoll(values[n - 1])));
      else
        change.Bind(n, values[n - 1]);
    }
    change.Step();
    if (change.Changes() != 1) return false;
    transaction.Commit();
    return true;
  }

 private:
  std::optional<uint16_t> Lowest() {
    Statement lowest(m_db, "SELECT serial FROM mirel_serials WHERE state = 'free' ORDER BY serial LIMIT 1");
    if (!lowest.Step()) return std::nullopt;
    return static_cast<uint16_t>(lowest.Integer(0));
  }

  Connection m_db;
  std::mutex m_lock;  // one step at a time on the connection (a station's runs share it)
};

// A file of our own beside `path`, for the new pool until it is whole.
std::string NewFileBeside(const std::string& path) {
  std::string name;
  const int error = platform::MakeFileBeside(path, &name);
  if (error != 0) throw PoolError(PoolError::Unreachable, Where(path) + " cannot be made: " + std::strerror(error));
  return name;
}

void Fill(const std::string& file, uint16_t first, uint16_t last) {
  Connection db(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  db.Run("PRAGMA journal_mode = WAL");
  MakeDurable(db);
  Transaction transaction(db);
  db.Run(kCreateTable);
  db.Run(kCreateIndex);
  Statement add(db, "INSERT INTO mirel_serials (serial, state) VALUES (?1, 'free')");
  for (uint32_t serial = first; serial <= last; ++serial) {
    add.Bind(1, serial).Step();
    add.Reset();
  }
  SetSchemaVersion(db);
  transaction.Commit();
}

}  // namespace

std::unique_ptr<SerialPool> OpenSqlitePool(const std::string& path) {
  CheckIsFile(path);
  return std::make_unique<SqlitePool>(path);
}

// The pool is made whole in a file of its own, then linked in under `path`
// only if nothing is there: an existing file (a pool, an empty file,
// someone else's database) is never opened, and a crash part way leaves
// no half pool under `path`.
void CreateSqlitePool(const std::string& path, uint16_t first, uint16_t last) {
  if (platform::LookUp(path) != platform::NameIs::Absent)
    throw PoolError(PoolError::Exists, Where(path) +
                                           " exists already: pool create makes a new file and leaves any "
                                           "file there as it is");
  const std::string file = NewFileBeside(path);
  try {
    Fill(file, first, last);
  } catch (...) {
    platform::RemoveFile(file);
    throw;
  }
  const int error = platform::PutInPlace(file, path);
  if (error == 0) return;
  if (error == EEXIST)
    throw PoolError(PoolError::Exists, Where(path) +
                                           " exists already: pool create makes a new file and leaves any "
                                           "file there as it is");
  throw PoolError(PoolError::Unreachable, Where(path) + " cannot be made: " + std::strerror(error));
}

}  // namespace flash
