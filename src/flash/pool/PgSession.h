// One session with a PostgreSQL server on libpq: the connection with its
// time-outs, statements with parameters, typed results, and transactions.
// It knows nothing of the pool; its failures are PoolErrors that start with
// the name the pool gave it.
#pragma once

#include "pool/SerialPool.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pg_conn;
struct pg_result;

namespace flash {

// How long a server has to take a connection: a server that hangs must not
// hang a station before its first board, and a busy line PC with a busy
// server must not miss it. A URI may set its own connect_timeout.
constexpr std::chrono::seconds kPgConnectTimeout{20};
// How long one statement may take before the server ends it (a lock held
// by a session that hangs); a step that waits on it fails with nothing done.
constexpr std::chrono::seconds kPgStatementTimeout{20};
// How long the client waits for any one answer of the server, beyond the
// statement's own time-out: a server that is stopped or cut off cannot end
// the statement itself. The session is dropped then; the next step
// connects again.
constexpr std::chrono::seconds kPgAnswerTimeout = kPgStatementTimeout + std::chrono::seconds(10);

// The rows of a statement, each column read as the type the caller expects.
class PgResult {
 public:
  explicit PgResult(pg_result* result);
  int Rows() const;
  bool IsNull(int row, int column) const;
  std::string Text(int row, int column) const;  // empty for NULL
  long long Integer(int row, int column) const;
  bool Boolean(int row, int column) const;
  // How many rows an INSERT, UPDATE or DELETE changed.
  long long Affected() const;

 private:
  std::shared_ptr<pg_result> m_result;
};

class PgSession {
 public:
  // Connects to `uri` (already checked by RefusePgSecrets); `name` starts
  // every message. Unreachable when the server cannot be reached.
  PgSession(const std::string& uri, std::string name);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // Runs `sql` with `params` (all sent as text, each cast in the SQL where
  // a number is meant); Failed, saying `what` failed, unless it succeeded.
  PgResult Exec(const std::string& what, const std::string& sql, const std::vector<std::string>& params = {});
  // The SQLSTATE of a statement's failure, or empty when it succeeded.
  std::string TryExec(const std::string& what, const std::string& sql);
  // `step` in one transaction (begun with `begin`), committed, or rolled
  // back when it throws. A dropped session is connected again first.
  void Transaction(const std::string& what, const std::function<void()>& step, const char* begin = "BEGIN");
  // Connects again if the server dropped the session (a restart between
  // two boards); Failed when it cannot.
  void Reconnect();

 private:
  void Connect();
  void SetUp();
  pg_result* Run(const std::string& sql, const std::vector<std::string>& params);
  std::string Why(pg_result* result) const;
  [[noreturn]] void Fail(const std::string& what, pg_result* result);

  std::string m_uri;
  std::string m_name;
  pg_conn* m_conn = nullptr;
};

// Refuses a URI that libpq cannot read or that carries a secret, before
// anything is opened (BadLocation, the URI shown as `shown`).
void RefusePgSecrets(const std::string& uri, const std::string& shown);

}  // namespace flash
