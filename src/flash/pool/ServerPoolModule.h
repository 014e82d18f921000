// The pools on a PostgreSQL server live in a module of their own, linked to
// libpq, that mirel-flash opens only for a server's location: every other
// command starts without the PostgreSQL client and what it pulls in (TLS,
// Kerberos, LDAP). This is what the module and the program agree on.
#pragma once

#include "pool/SerialPool.h"

#include <cstdint>
#include <memory>
#include <string>

namespace flash {

struct ServerPoolBackend {
  // The version of mirel-flash the module was built with: first, so that a
  // module of another build can be told before anything else is read.
  const char* version;
  std::unique_ptr<SerialPool> (*open)(const std::string& uri);
  void (*create)(const std::string& uri, uint16_t first, uint16_t last);
};

// The module's one export: a function without arguments that returns its
// ServerPoolBackend.
constexpr char kServerPoolEntry[] = "mirel_server_pool_backend";

// Where the module is, fixed when the program is built (a generated unit:
// the installed program's is under the library folder, the build tree's
// beside it).
const char* ServerPoolModulePath();

// The backend for the server pool at `where`; PoolError Unreachable, saying
// why, when the module or libpq is missing or the module is of another build.
const ServerPoolBackend& LoadServerPoolBackend(const std::string& where);

}  // namespace flash
