// The reader of the ministry's list tables: fields separated by ";", lenient
// quoting (a quote inside an unquoted field, and a lone quote inside a
// quoted one, are text), leading white space of every field removed, no
// comment lines, empty lines skipped, and every row with as many fields as
// the first. Rows come one at a time from a byte source, so a table is never
// held whole.
//
//   czlists::CSVReader r(czlists::StringSource(text));
//   std::vector<std::string> row;
//   for (;;) {
//     auto more = r.Next(row);
//     if (!more.ok()) return more.error();  // "record on line 3: wrong number of fields"
//     if (!*more) break;
//   }
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::server::czlists {

// Fills up to `n` bytes; 0 at the end.
using ByteSource = std::function<lib::Result<std::size_t>(char* buf, std::size_t n)>;

ByteSource StringSource(std::string_view text);

class CSVReader {
 public:
  explicit CSVReader(ByteSource source) : source_(std::move(source)) {}

  // The next row into `row`; false at the end.
  lib::Result<bool> Next(std::vector<std::string>& row);
  // Whether the last error came from the source rather than the table.
  bool SourceFailed() const { return source_failed_; }

 private:
  // The next line with its "\n" (none at the end of the input); false at the end.
  lib::Result<bool> ReadLine(std::string& line);

  ByteSource source_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool source_failed_ = false;
  std::size_t line_no_ = 0;
  std::size_t fields_ = 0;  // of the first row; 0 until it is read
};

// Every row of `data`, or the reader's error.
lib::Result<std::vector<std::vector<std::string>>> parseCSV(std::string_view data);

}  // namespace kestova::server::czlists
