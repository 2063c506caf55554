// The list table inside a downloaded ZIP (zipfile's seekable reader): the
// first entry, in the order of the local headers, whose name ends in ".csv"
// or ".CSV" exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/error.h"
#include "server/checks/czlists/csv.h"
#include "zipfile/zipfile.h"

namespace kestova::server::czlists {

// One open table entry; Read gives its inflated bytes, at most `max_bytes`
// of them ("CSV too large (max 1 GB)" beyond).
class CSVEntry {
 public:
  CSVEntry(const CSVEntry&) = delete;
  CSVEntry& operator=(const CSVEntry&) = delete;

  const std::string& Name() const { return name_; }
  // Errors: "failed to read CSV: %w", "CSV too large (max %s)".
  lib::Result<std::size_t> Read(char* buf, std::size_t n);
  // A source for CSVReader over this entry.
  ByteSource Source();

 private:
  friend lib::Result<std::unique_ptr<CSVEntry>> extractCSVFromZip(const std::string&, std::uint64_t);
  CSVEntry(std::unique_ptr<zipfile::EntryReader> in, std::string name, std::uint64_t max_bytes)
      : in_(std::move(in)), name_(std::move(name)), max_bytes_(max_bytes) {}

  std::unique_ptr<zipfile::EntryReader> in_;
  std::string name_;
  std::uint64_t max_bytes_;
  std::uint64_t read_ = 0;
};

// Opens the table of the ZIP at `path`. Errors: "failed to read ZIP: %w",
// "failed to open ZIP: %w", "no CSV file found in ZIP",
// "failed to open CSV in ZIP: %w".
lib::Result<std::unique_ptr<CSVEntry>> extractCSVFromZip(const std::string& path, std::uint64_t max_bytes);

}  // namespace kestova::server::czlists
