// A server pool's location as messages, events and records show it; no
// libpq here, so that the program can name a pool it has not loaded.
#include "pool/PostgresName.h"

#include <algorithm>
#include <iterator>

namespace flash {

namespace {

// The query parameters a display name keeps: none of them carries a secret.
const char* const kShownParameters[] = {
    "host", "hostaddr", "port", "dbname", "service", "sslmode", "target_session_attrs"};

bool Shown(const std::string& parameter) {
  const std::string key = parameter.substr(0, parameter.find('='));
  return std::any_of(std::begin(kShownParameters), std::end(kShownParameters),
                     [&](const char* known) { return key == known; });
}

}  // namespace

std::string PostgresDisplayName(const std::string& uri) {
  const size_t scheme = uri.find("://");
  if (scheme == std::string::npos) return "postgresql://";
  std::string rest = uri.substr(scheme + 3);
  std::string query;
  if (const size_t q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.erase(q);
  }
  // User and password come before the last '@' ahead of the query.
  if (const size_t at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  std::string kept;
  for (size_t start = 0; start <= query.size();) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string parameter = query.substr(start, end - start);
    if (Shown(parameter)) kept += (kept.empty() ? "?" : "&") + parameter;
    start = end + 1;
  }
  return uri.substr(0, scheme + 3) + rest + kept;
}

}  // namespace flash
