// A libpq session whose every wait is bounded: the connect by libpq's
// connect_timeout, a statement by the server's statement_timeout, and the
// wait for an answer by a poll on the socket that gives up after
// kPgAnswerTimeout. Every value goes to the server as a parameter, never
// into the text of a statement.
#include "pool/PgSession.h"

#include "platform/SocketWait.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace flash {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kApplicationName[] = "mirel-flash";  // how a station shows in pg_stat_activity
constexpr Oid kTextType = 25;                       // every parameter goes as text

// Connection options that carry a secret: a URI that holds one is refused.
const char* const kSecretOptions[] = {"password", "sslpassword"};

bool OneOf(const std::string& word, const char* const* first, const char* const* last) {
  return std::any_of(first, last, [&](const char* known) { return word == known; });
}

// libpq's and the server's texts on one line, without the password the
// connection used (libpq never puts it in a message; this keeps it so).
std::string OneLine(std::string text, const PGconn* conn) {
  const char* password = conn ? PQpass(conn) : nullptr;
  if (password && *password)
    for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at))
      text.replace(at, std::strlen(password), "***");
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\t' || c == '\r'; }, ' ');
  std::string line;
  for (char c : text)
    if (c != ' ' || (!line.empty() && line.back() != ' ')) line += c;
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

bool Succeeded(const PGresult* r) {
  return r && (PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK);
}

std::string Seconds(std::chrono::seconds s) {
  return std::to_string(s.count());
}

}  // namespace

PgResult::PgResult(pg_result* result) : m_result(result, &PQclear) {}

int PgResult::Rows() const {
  return PQntuples(m_result.get());
}

bool PgResult::IsNull(int row, int column) const {
  return PQgetisnull(m_result.get(), row, column) != 0;
}

std::string PgResult::Text(int row, int column) const {
  return IsNull(row, column) ? std::string() : std::string(PQgetvalue(m_result.get(), row, column));
}

long long PgResult::Integer(int row, int column) const {
  return std::stoll(Text(row, column));
}

bool PgResult::Boolean(int row, int column) const {
  return Text(row, column) == "t";
}

long long PgResult::Affected() const {
  const char* count = PQcmdTuples(m_result.get());
  return count && *count ? std::stoll(count) : 0;
}

PgSession::PgSession(const std::string& uri, std::string name) : m_uri(uri), m_name(std::move(name)) {
  Connect();
  if (PQstatus(m_conn) != CONNECTION_OK) {
    const std::string why = m_conn ? OneLine(PQerrorMessage(m_conn), m_conn) : "out of memory";
    // A constructor that throws runs no destructor: the connection goes here.
    PQfinish(m_conn);
    m_conn = nullptr;
    throw PoolError(PoolError::Unreachable, m_name + " cannot be reached: " + why);
  }
  try {
    SetUp();
  } catch (...) {
    PQfinish(m_conn);
    m_conn = nullptr;
    throw;
  }
}

PgSession::~PgSession() {
  PQfinish(m_conn);
}

void PgSession::Connect() {
  PQfinish(m_conn);
  // Ours first: the URI's own settings, expanded from dbname, override them.
  const std::string connectTimeout = Seconds(kPgConnectTimeout);
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {connectTimeout.c_str(), kApplicationName, m_uri.c_str(), nullptr};
  m_conn = PQconnectdbParams(keys, values, 1);
  // libpq would print the server's notices on standard error, where every
  // line is ours; a step's failure comes with its result.
  if (m_conn)
    PQsetNoticeProcessor(
        m_conn, [](void*, const char*) {}, nullptr);
}

void PgSession::SetUp() {
  // A committed step survives a power cut whatever the server's default.
  Exec("setting up the session", "SET synchronous_commit TO on");
  Exec("setting up the session", "SET statement_timeout TO " + std::to_string(kPgStatementTimeout.count() * 1000));
}

void PgSession::Reconnect() {
  if (m_conn && PQstatus(m_conn) == CONNECTION_OK) return;
  Connect();
  if (PQstatus(m_conn) != CONNECTION_OK)
    throw PoolError(PoolError::Failed, m_name + " cannot be reached: " + OneLine(PQerrorMessage(m_conn), m_conn));
  SetUp();
}

// The statement sent, then its results waited for on the socket, never
// longer than kPgAnswerTimeout in all. No answer by then: the session is
// dropped (nullptr), as a server that does not answer may never.
pg_result* PgSession::Run(const std::string& sql, const std::vector<std::string>& params) {
  if (!m_conn || PQstatus(m_conn) != CONNECTION_OK) return nullptr;
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  const std::vector<Oid> types(params.size(), kTextType);
  if (!PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()), types.data(), values.data(), nullptr,
                         nullptr, 0))
    return nullptr;
  const Clock::time_point deadline = Clock::now() + kPgAnswerTimeout;
  bool lost = false;
  for (;;) {
    const int flushed = PQflush(m_conn);  // 1: more to send
    if (flushed < 0) break;
    if (flushed == 0 && !PQisBusy(m_conn)) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      lost = true;
      break;
    }
    int error = 0;
    const int ready = platform::WaitForSocket(PQsocket(m_conn), flushed == 1, static_cast<int>(left.count()), &error);
    if (ready < 0 && error != EINTR) break;
    if (ready > 0 && !PQconsumeInput(m_conn)) break;
  }
  if (lost) {
    PQfinish(m_conn);
    m_conn = nullptr;
    return nullptr;
  }
  // The last result is the statement's; the ones before it (none for one
  // statement) are dropped.
  pg_result* last = nullptr;
  while (pg_result* r = PQgetResult(m_conn)) {
    PQclear(last);
    last = r;
  }
  return last;
}

std::string PgSession::Why(pg_result* result) const {
  if (!m_conn) return "the server did not answer within " + Seconds(kPgAnswerTimeout) + " s";
  return OneLine(result ? PQresultErrorMessage(result) : PQerrorMessage(m_conn), m_conn);
}

void PgSession::Fail(const std::string& what, pg_result* result) {
  const std::string why = Why(result);
  PQclear(result);
  throw PoolError(PoolError::Failed, m_name + ": " + what + " failed: " + why);
}

PgResult PgSession::Exec(const std::string& what, const std::string& sql, const std::vector<std::string>& params) {
  pg_result* r = Run(sql, params);
  if (!Succeeded(r)) Fail(what, r);
  return PgResult(r);
}

std::string PgSession::TryExec(const std::string& what, const std::string& sql) {
  pg_result* r = Run(sql, {});
  if (Succeeded(r)) {
    PQclear(r);
    return {};
  }
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  if (!state) Fail(what, r);
  const std::string code = state;
  PQclear(r);
  return code;
}

void PgSession::Transaction(const std::string& what, const std::function<void()>& step, const char* begin) {
  Reconnect();
  Exec(what, begin);
  try {
    step();
  } catch (...) {
    PQclear(Run("ROLLBACK", {}));  // a broken session has rolled back already
    throw;
  }
  Exec(what, "COMMIT");
}

void RefusePgSecrets(const std::string& uri, const std::string& shown) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(uri.c_str(), &error);
  if (!options) {
    // libpq's reason may quote the URI, password and all.
    PQfreemem(error);
    throw PoolError(
        PoolError::BadLocation,
        "the serial pool " + shown + " is not a PostgreSQL URI that libpq can read (postgresql://HOST/DATABASE)");
  }
  bool secret = false;
  for (const PQconninfoOption* o = options; o->keyword; ++o)
    if (o->val && OneOf(o->keyword, std::begin(kSecretOptions), std::end(kSecretOptions))) secret = true;
  PQconninfoFree(options);
  if (secret)
    throw PoolError(PoolError::BadLocation, "the serial pool " + shown +
                                                ": a password in the URI is refused; put it in ~/.pgpass "
                                                "or the file that PGPASSFILE names");
}

}  // namespace flash
