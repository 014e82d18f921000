// A throwaway PostgreSQL server for a test: a cluster made with initdb in
// the test's folder, the server on a Unix socket there (no TCP), run as
// `nobody` when the test runs as root (the server refuses root), stopped
// when the test ends. Every login needs the password, which clients find
// only in the file PGPASSFILE names, as a line's stations would.
#pragma once

#include "process_harness.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace pgtest {

// The superuser every test logs in as, and its password (in PGPASSFILE).
constexpr char kUser[] = "mirel";
constexpr char kPassword[] = "line-password-42";

class Cluster {
 public:
  // Makes and starts the cluster in `folder` (which must exist and be
  // readable by every user); a test failure saying why when it cannot,
  // Running() false then. Sets PGPASSFILE for this process and its
  // children to a file that holds the password (owned by `passFileOwner`,
  // a user name, when given, as libpq reads only a file of the user's own).
  explicit Cluster(const std::string& folder, const std::string& passFileOwner = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  bool Running() const { return m_server != nullptr; }
  // The server ends (fast shutdown); Start makes it run again on the same data.
  void Stop();
  void Start();
  // The server and every session of it stopped (SIGSTOP) as a server that
  // hangs, and let go on (SIGCONT); killed (SIGKILL) as a server that dies,
  // after which Start runs it again on the same data.
  void Pause();
  void Resume();
  void Kill();

  // postgresql:///DATABASE?host=SOCKETS&port=PORT&user=mirel
  std::string Uri(const std::string& database) const;
  // A new empty database.
  void CreateDatabase(const std::string& name) const;
  // Runs `sql` in `database`; each row its columns joined by '|' (NULL as
  // an empty column). A test failure when the statement fails.
  std::vector<std::string> Query(const std::string& database, const std::string& sql) const;

 private:
  void Make(const std::string& passFileOwner);
  std::vector<pid_t> Processes() const;
  void SignalAll(int signal) const;

  std::string m_folder, m_data, m_sockets, m_passFile;
  std::unique_ptr<harness::Child> m_server;
};

// A TCP port on 127.0.0.1 that takes connections and never answers: a
// server that hangs. Whether anyone connected tells whether a client got
// as far as the network.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int Port() const { return m_port; }
  bool Connected() const;  // a connection is waiting to be taken

 private:
  void Listen();

  int m_socket = -1;
  int m_port = 0;
};

}  // namespace pgtest
