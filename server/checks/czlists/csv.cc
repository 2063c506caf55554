/*
 * Collects the rows of an in-memory table into one vector; the first error ends the reading and
 * discards the rows gathered so far.
 */
#include "server/checks/czlists/csv.h"

namespace kestova::server::czlists {

lib::Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view data) {
  CSVReader r(StringSource(data));
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  for (;;) {
    auto more = r.Next(row);
    if (!more.ok()) return more.error();
    if (!*more) return rows;
    rows.push_back(row);
  }
}

}  // namespace kestova::server::czlists
