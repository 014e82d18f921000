// How a PostgreSQL pool's location is shown, without the PostgreSQL client:
// the program names a server's pool before (and without) loading it.
#pragma once

#include <string>

namespace flash {

// The URI without user, password or any query parameter that could carry
// a secret.
std::string PostgresDisplayName(const std::string& uri);

}  // namespace flash
