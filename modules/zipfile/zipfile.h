// ZIP archives read through libarchive's seekable reader: the entries of
// the central directory with their declared sizes, each opened by name as
// a stream, from a file or from bytes in memory.
//
//   auto zip = zipfile::Archive::OpenFile(path);
//   if (!zip.ok()) return lib::Errorf("failed to open zip: %w", zip.error());
//   for (const zipfile::Entry& e : (*zip)->Entries()) ...
//   auto in = (*zip)->Open("list.csv");            // in->Read(buf, n) until 0
//
// An entry is read up to its declared size: one that yields more fails
// with ErrLargerThanDeclared, so a declared size bounds what a reader takes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.h"

struct archive;

namespace kestova::zipfile {

// The cause of every failure of the archive's own structure.
const lib::Error& ErrInvalidArchive();  // "invalid ZIP archive"
// The cause of an entry whose data runs past its declared size.
const lib::Error& ErrLargerThanDeclared();  // "entry larger than declared"

struct Entry {
  std::string Name;
  std::int64_t Size = -1;  // declared (inflated) bytes; -1 when not declared
  bool Folder = false;
};

// One open entry.
class EntryReader {
 public:
  ~EntryReader();
  EntryReader(const EntryReader&) = delete;
  EntryReader& operator=(const EntryReader&) = delete;

  const Entry& entry() const { return entry_; }
  // Up to `n` inflated bytes; 0 at the end. Errors: "read %s: %s",
  // ErrLargerThanDeclared.
  lib::Result<std::size_t> Read(char* buf, std::size_t n);

  struct Handle;  // the reader positioned on the entry

 private:
  friend class Archive;
  EntryReader(std::unique_ptr<Handle> h, Entry entry);
  std::unique_ptr<Handle> h_;
  Entry entry_;
  std::uint64_t read_ = 0;
};

class Archive {
 public:
  // Errors: "open %s: %s" (the file), ErrInvalidArchive (the structure).
  static lib::Result<std::unique_ptr<Archive>> OpenFile(const std::string& path);
  static lib::Result<std::unique_ptr<Archive>> OpenMemory(std::string bytes);

  // In the order of their local headers (the directory order of ordinary ZIPs).
  const std::vector<Entry>& Entries() const { return entries_; }
  // The entry of exactly this name. Errors: "no entry %s in archive",
  // ErrInvalidArchive.
  lib::Result<std::unique_ptr<EntryReader>> Open(std::string_view name) const;

 public:
  struct Source;  // where the bytes come from

 private:
  Archive() = default;
  static lib::Result<std::unique_ptr<Archive>> Make(std::shared_ptr<const Source> src);
  std::shared_ptr<const Source> src_;
  std::vector<Entry> entries_;
};

}  // namespace kestova::zipfile
