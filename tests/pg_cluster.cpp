#include "pg_cluster.h"

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pgtest {
namespace {

// The port only names the socket file: the server listens on no network.
constexpr char kPort[] = "5432";
// Longer than any start or stop takes on a busy machine, unless it is broken.
constexpr auto kServerWait = std::chrono::minutes(1);
constexpr auto kReadyPoll = std::chrono::milliseconds(20);
// The user the server runs as when the test is root.
constexpr char kServerUser[] = "nobody";

std::string Program(const std::string& name) {
  return std::string(MIREL_PG_BINDIR) + "/" + name;
}

// The server's programs refuse root: as root they run as nobody.
std::vector<std::string> AsServerUser(std::vector<std::string> argv) {
  if (geteuid() != 0) return argv;
  std::vector<std::string> line = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  line.insert(line.end(), argv.begin(), argv.end());
  return line;
}

// A folder the server's user owns, or the test's.
bool MakeServerFolder(const std::string& path, mode_t mode) {
  if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0) return false;
  if (geteuid() != 0) return true;
  const passwd* user = getpwnam(kServerUser);
  return user && chown(path.c_str(), user->pw_uid, user->pw_gid) == 0;
}

bool WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  out.close();
  return out && chmod(path.c_str(), mode) == 0;
}

harness::Start WithoutPreload() {
  harness::Start how;
  how.withoutPreload = true;
  return how;
}

// initdb takes seconds on a busy machine: it runs once per build, into a
// template that each test copies. The lock keeps tests that start at once
// from making it twice.
bool MakeTemplate() {
  const std::string lockPath = std::string(MIREL_PG_TEMPLATE) + ".lock";
  const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    ADD_FAILURE() << "cannot lock " << lockPath;
    if (lock >= 0) close(lock);
    return false;
  }
  bool made = access(MIREL_PG_TEMPLATE, F_OK) == 0;
  if (!made) {
    const std::string building = std::string(MIREL_PG_TEMPLATE) + ".new";
    const std::string password = building + ".password";
    harness::RunProgram({"rm", "-rf", building}, std::chrono::minutes(1), WithoutPreload());
    made = MakeServerFolder(building, 0700) && WriteFile(password, std::string(kPassword) + "\n", 0644);
    if (made) {
      const harness::Outcome o = harness::RunProgram(
          AsServerUser({Program("initdb"), "-D", building, "-U", kUser, "--auth=scram-sha-256", "--pwfile=" + password,
                        "--no-sync", "--no-instructions", "--locale=C", "-E", "UTF8"}),
          std::chrono::minutes(3), WithoutPreload());
      made = o.status == 0;
      if (!made) ADD_FAILURE() << "initdb failed:\n" << o.out << o.err;
    }
    unlink(password.c_str());
    made = made && rename(building.c_str(), MIREL_PG_TEMPLATE) == 0;
  }
  close(lock);
  return made;
}

}  // namespace

Cluster::Cluster(const std::string& folder, const std::string& passFileOwner)
    : m_folder(folder), m_data(folder + "/pg-data"), m_sockets(folder + "/pg"), m_passFile(folder + "/pgpass") {
  Make(passFileOwner);
}

void Cluster::Make(const std::string& passFileOwner) {
  if (access(Program("initdb").c_str(), X_OK) != 0 || access(Program("postgres").c_str(), X_OK) != 0) {
    ADD_FAILURE() << "the PostgreSQL server's programs are not in " << MIREL_PG_BINDIR
                  << " (scripts/setup --test installs the package postgresql)";
    return;
  }
  ASSERT_TRUE(MakeServerFolder(m_sockets, 0755)) << m_sockets;
  ASSERT_TRUE(MakeTemplate()) << "no cluster to copy in " << MIREL_PG_TEMPLATE;
  const harness::Outcome copied =
      harness::RunProgram({"cp", "-a", MIREL_PG_TEMPLATE, m_data}, std::chrono::minutes(3), WithoutPreload());
  ASSERT_EQ(copied.status, 0) << copied.err;

  // The way a station finds its password: a file of its user's own, mode 0600.
  ASSERT_TRUE(WriteFile(m_passFile, "*:*:*:" + std::string(kUser) + ":" + kPassword + "\n", 0600));
  if (!passFileOwner.empty()) {
    const passwd* owner = getpwnam(passFileOwner.c_str());
    ASSERT_TRUE(owner && chown(m_passFile.c_str(), owner->pw_uid, owner->pw_gid) == 0) << passFileOwner;
  }
  setenv("PGPASSFILE", m_passFile.c_str(), 1);
  Start();
}

Cluster::~Cluster() {
  Stop();
}

void Cluster::Start() {
  if (m_server) return;
  // No durability needed from a cluster that lives for one test; small
  // buffers, as other work shares the machine.
  m_server = std::make_unique<harness::Child>(
      AsServerUser({Program("postgres"), "-D", m_data, "-k", m_sockets, "-p", kPort, "-c", "listen_addresses=", "-c",
                    "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=60"}),
      m_folder + "/pg-server.out", m_folder + "/pg-server.log", [] {
        harness::Start how = WithoutPreload();
        how.diesWithParent = false;  // lost anyway where the user changes; the group is killed at the end
        return how;
      }());
  const std::string ping = "host=" + m_sockets + " port=" + kPort + " dbname=postgres connect_timeout=2";
  const auto end = std::chrono::steady_clock::now() + kServerWait;
  while (std::chrono::steady_clock::now() < end) {
    if (PQping(ping.c_str()) == PQPING_OK) return;
    if (m_server->Wait(kReadyPoll) != harness::kNotEnded) break;
  }
  ADD_FAILURE() << "the PostgreSQL server did not start:\n" << harness::Slurp(m_folder + "/pg-server.log");
  m_server.reset();
}

void Cluster::Stop() {
  if (!m_server) return;
  m_server->Signal(SIGINT);  // fast shutdown: sessions end, the server stops
  EXPECT_NE(m_server->Wait(kServerWait), harness::kNotEnded) << "the PostgreSQL server did not stop";
  m_server.reset();
}

// The server's processes: the postmaster and its children, each of which
// is a session leader of its own, out of the postmaster's group. Each
// works in the data folder, which tells them apart from every other
// process, also once the postmaster is gone and they belong to init.
std::vector<pid_t> Cluster::Processes() const {
  std::error_code error;
  const std::filesystem::path data = std::filesystem::canonical(m_data, error);
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;  // it may end while it is looked at
    if (std::filesystem::read_symlink(entry.path() / "cwd", gone) == data && !gone) found.push_back(std::stoi(name));
  }
  return found;
}

void Cluster::SignalAll(int signal) const {
  if (!m_server) return;
  for (pid_t pid : Processes()) kill(pid, signal);
}

void Cluster::Pause() {
  SignalAll(SIGSTOP);
}

void Cluster::Resume() {
  SignalAll(SIGCONT);
}

void Cluster::Kill() {
  if (!m_server) return;
  SignalAll(SIGKILL);
  EXPECT_NE(m_server->Wait(kServerWait), harness::kNotEnded) << "the PostgreSQL server did not die";
  m_server.reset();
  // A session the postmaster forked while it was being killed outlives
  // it, still attached to the old shared memory, and a new server refuses
  // to start beside it. Those are init's now, not this test's to wait for,
  // so they are looked for until none is left.
  const auto end = std::chrono::steady_clock::now() + kServerWait;
  for (std::vector<pid_t> left = Processes(); !left.empty(); left = Processes()) {
    if (std::chrono::steady_clock::now() > end) {
      ADD_FAILURE() << left.size() << " processes of the killed PostgreSQL server are still there";
      return;
    }
    for (pid_t pid : left) kill(pid, SIGKILL);
    std::this_thread::sleep_for(kReadyPoll);
  }
}

std::string Cluster::Uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + m_sockets + "&port=" + kPort + "&user=" + kUser;
}

void Cluster::CreateDatabase(const std::string& name) const {
  Query("postgres", "CREATE DATABASE \"" + name + "\"");
}

std::vector<std::string> Cluster::Query(const std::string& database, const std::string& sql) const {
  std::vector<std::string> rows;
  const std::string info = "host=" + m_sockets + " port=" + kPort + " user=" + kUser + " dbname=" + database;
  PGconn* conn = PQconnectdb(info.c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    ADD_FAILURE() << "cannot connect to " << database << ": " << PQerrorMessage(conn);
    PQfinish(conn);
    return rows;
  }
  PGresult* result = PQexec(conn, sql.c_str());
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK)
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result);
  for (int row = 0; row < PQntuples(result); ++row) {
    std::string line;
    for (int column = 0; column < PQnfields(result); ++column)
      line += (column ? "|" : "") + std::string(PQgetvalue(result, row, column));
    rows.push_back(line);
  }
  PQclear(result);
  PQfinish(conn);
  return rows;
}

SilentServer::SilentServer() {
  Listen();
}

void SilentServer::Listen() {
  m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool listening = m_socket >= 0 && bind(m_socket, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                         listen(m_socket, 16) == 0 &&
                         getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ASSERT_TRUE(listening) << "no port on 127.0.0.1 to listen on";
  m_port = ntohs(address.sin_port);
}

SilentServer::~SilentServer() {
  if (m_socket >= 0) close(m_socket);
}

bool SilentServer::Connected() const {
  pollfd waiting = {m_socket, POLLIN, 0};
  return poll(&waiting, 1, 0) == 1;
}

}  // namespace pgtest
