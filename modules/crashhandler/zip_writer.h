// A ZIP writer for sinks that cannot seek (a file, a part of a multipart
// HTTP body of unknown length).
//
//   crashhandler::ZipStreamWriter zip(sink);
//   if (auto st = zip.CreateEntry("crash_x/crash_info.txt"); !st.ok()) ...
//   if (auto st = zip.Write(content); !st.ok()) ...
//   if (auto st = zip.Close(); !st.ok()) ...
//
// Every entry is deflated (level 9 unless told otherwise) and followed by a
// data descriptor (general-purpose flag bit 3), so no header is ever
// rewritten. Entries made with a name alone carry no modification time (DOS
// date and time 0) and no extra fields, as crash packages want; entries made
// with an EntryInfo carry the source file's modification time (DOS local
// time and an extended timestamp field) and its Unix mode. Output is buffered; the first failure of the sink is kept and
// returned by every later call. Archives beyond the classic ZIP limits
// (4 GiB, 65535 entries) are refused rather than written without ZIP64.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "lib/error.h"
#include "lib/time.h"

namespace kestova::crashhandler {

// What an entry's headers tell of the file it was made from.
struct EntryInfo {
  lib::Time modified;       // written in local time, and as Unix seconds
  std::uint32_t mode = 0;   // st_mode: file type and permission bits
};

// A byte sink: receives the package in order, in pieces of any size.
using Writer = std::function<lib::Status(std::string_view)>;

class ZipStreamWriter {
 public:
  // `sink` must outlive the writer.
  explicit ZipStreamWriter(const Writer& sink, int level = 9);
  ~ZipStreamWriter();
  ZipStreamWriter(const ZipStreamWriter&) = delete;
  ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;

  // Ends the current entry and starts a new one; names use "/" between parts.
  lib::Status CreateEntry(std::string_view name);
  // The same, with the file's time and mode in the headers.
  lib::Status CreateEntry(std::string_view name, const EntryInfo& info);
  // Appends to the current entry.
  lib::Status Write(std::string_view data);
  // Ends the current entry, writes the central directory and flushes. Later
  // calls do nothing and return the same result.
  lib::Status Close();

  // Entries started so far.
  int entries() const;

 private:
  lib::Status CreateEntry(std::string_view name, const EntryInfo* info);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestova::crashhandler
