/*
 * Puts a serial pool's database on a throwaway PostgreSQL server and reads its table into the same
 * row map that the SQLite reader gives, so the same checks can run on either.
 */
#include "server_pool.h"

namespace flashtest {

std::string StartServerPool(std::unique_ptr<pgtest::Cluster>& cluster, const std::string& folder,
                            const std::string& database) {
  cluster = std::make_unique<pgtest::Cluster>(folder);
  if (!cluster->Running()) return {};
  cluster->CreateDatabase(database);
  return cluster->Uri(database);
}

std::map<int, PoolRow> ServerPoolRows(const pgtest::Cluster& cluster, const std::string& database) {
  std::map<int, PoolRow> rows;
  for (const std::string& line : cluster.Query(database,
                                               "SELECT serial, state, host, port, \"time\", image_sha256, "
                                               "coalesce(serial_before::text, 'null') FROM mirel_serials")) {
    std::vector<std::string> column;
    // An empty column is kept: "a||b" gives three. For the last column the length comes out huge
    // and substr stops at the line's end.
    for (size_t start = 0;; start = line.find('|', start) + 1) {
      column.push_back(line.substr(start, line.find('|', start) - start));
      if (line.find('|', start) == std::string::npos) break;
    }
    PoolRow row{column[1], column[2], column[3], column[4], column[5], std::nullopt};
    // Query shows NULL as an empty column, so the SELECT writes the word null instead.
    if (column[6] != "null") row.serialBefore = std::stoll(column[6]);
    rows[std::stoi(column[0])] = row;
  }
  return rows;
}

}  // namespace flashtest
