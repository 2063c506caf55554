// The reader of the ministry's list tables: the shared delimited-text
// reader with fields separated by ";" and leading white space of every
// field removed (lenient quoting, no comment lines, empty lines skipped,
// every row with as many fields as the first). Rows come one at a time
// from a byte source, so a table is never held whole.
//
//   czlists::CSVReader r(czlists::StringSource(text));
//   std::vector<std::string> row;
//   for (;;) {
//     auto more = r.Next(row);
//     if (!more.ok()) return more.error();  // "record on line 3: wrong number of fields"
//     if (!*more) break;
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "csv/csv.h"
#include "lib/error.h"

namespace kestova::server::czlists {

using csv::ByteSource;
using csv::StringSource;

class CSVReader : public csv::Reader {
 public:
  explicit CSVReader(ByteSource source) : csv::Reader(std::move(source), {.Separator = ';', .TrimLeadingSpace = true}) {}
};

// Every row of `data`, or the reader's first error.
lib::Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view data);

}  // namespace kestova::server::czlists
