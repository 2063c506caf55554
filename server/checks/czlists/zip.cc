/*
 * Picks the first file entry with a table name out of a ZIP and hands it on as a counted stream,
 * so the size cap is enforced on bytes really inflated.
 */
#include "server/checks/czlists/zip.h"

#include "lib/format.h"
#include "server/core/http/router/api.h"

namespace kestova::server::czlists {

namespace {

bool IsTableName(std::string_view name) {
  return name.size() >= 4 && (name.ends_with(".csv") || name.ends_with(".CSV"));
}

}  // namespace

lib::Result<std::size_t> CSVEntry::Read(char* buf, std::size_t n) {
  auto got = in_->Read(buf, n);
  if (!got.ok()) return lib::Errorf("failed to read CSV: %w", got.error());
  read_ += *got;
  // The check follows the read, so the count can pass the cap by up to one buffer before the
  // error; exactly max_bytes still passes.
  if (read_ > max_bytes_) {
    return lib::Errorf("CSV too large (max %s)", formatByteLimit(static_cast<std::int64_t>(max_bytes_)));
  }
  return *got;
}

ByteSource CSVEntry::Source() {
  // The lambda holds a bare `this`, so the entry must outlive any reader that uses the source.
  return [this](char* buf, std::size_t n) { return Read(buf, n); };
}

lib::Result<std::unique_ptr<CSVEntry>> extractCSVFromZip(const std::string& path, std::uint64_t max_bytes) {
  auto zip = zipfile::Archive::OpenFile(path);
  if (!zip.ok()) {
    if (lib::Is(zip.error(), zipfile::ErrInvalidArchive())) return lib::Errorf("failed to open ZIP: %w", zip.error());
    return lib::Errorf("failed to read ZIP: %w", zip.error());
  }
  for (const zipfile::Entry& e : (*zip)->Entries()) {
    if (!IsTableName(e.Name) || e.Folder) continue;
    auto in = (*zip)->Open(e.Name);
    if (!in.ok()) return lib::Errorf("failed to open CSV in ZIP: %w", in.error());
    return std::unique_ptr<CSVEntry>(new CSVEntry(std::move(*in), e.Name, max_bytes));
  }
  return lib::Error("no CSV file found in ZIP");
}

}  // namespace kestova::server::czlists
