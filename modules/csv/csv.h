// A streaming reader of delimited text in the manner of the publishers'
// files: records one at a time from a byte source (a table is never held
// whole), lenient quoting (a quote inside an unquoted field, and a lone
// quote inside a quoted one, are text; an input that ends inside a quoted
// field gives the field as it stands), "\r\n" read as "\n" (inside quoted
// fields too), empty lines skipped, no comment lines, and every record
// expected to have as many fields as the first.
//
//   csv::Reader r(csv::StringSource(text), {.Separator = ';'});
//   std::vector<std::string> rec;
//   for (;;) {
//     auto more = r.Next(rec);
//     if (!more.ok()) {
//       if (r.SourceFailed()) return more.error();  // the bytes cannot be read further
//       continue;                                   // this record only is rejected
//     }
//     if (!*more) break;
//     progress += r.RecordBytes();
//   }
//
// A byte-order mark is not removed: it stays at the start of the first
// field, for the caller's header matching to deal with.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

namespace kestova::csv {

// Fills up to `n` bytes of `buf`; 0 at the end of the input.
using ByteSource = std::function<lib::Result<std::size_t>(char* buf, std::size_t n)>;

// The bytes of `text`, which must outlive the source.
ByteSource StringSource(std::string_view text);

struct Options {
  // Between two fields: one ASCII character other than '"', '\r' and '\n'.
  char Separator = ';';
  // White space (Unicode's White_Space, in UTF-8) at the start of every
  // field is dropped, before a quote is looked for, even where the
  // separator is itself white space. Trailing white space is kept.
  bool TrimLeadingSpace = true;
};

class Reader {
 public:
  explicit Reader(ByteSource source, Options opts = {});

  // The next record into `rec`; false at the end of the input.
  //
  // A record whose field count differs from the first record's is rejected
  // alone: the error is "record on line %d: wrong number of fields" (the
  // record's first line), `rec` holds its fields, SourceFailed() is false
  // and the next call reads on after it. A failure of the byte source is
  // returned unchanged with SourceFailed() true; reading can go no further.
  // An invalid separator fails every call with "invalid separator".
  lib::Result<bool> Next(std::vector<std::string>& rec);

  // Whether the last error came from the byte source rather than a record.
  bool SourceFailed() const { return source_failed_; }
  // The bytes of the input that the last call of Next consumed: the
  // record's lines with their line ends and the empty lines before it.
  std::size_t RecordBytes() const { return record_bytes_; }
  // The number of the last line read (1 for the first).
  std::size_t Line() const { return line_no_; }

 private:
  // The next line with its "\n" (none at the end of the input); false at the end.
  lib::Result<bool> ReadLine(std::string& line);

  ByteSource source_;
  Options opts_;
  bool valid_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool source_failed_ = false;
  std::size_t record_bytes_ = 0;
  std::size_t line_no_ = 0;
  std::size_t fields_ = 0;  // of the first record; 0 until it is read
};

}  // namespace kestova::csv
