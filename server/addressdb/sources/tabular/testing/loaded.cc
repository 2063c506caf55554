/*
 * Runs an import function on a test file and returns the addresses that the new database then
 * holds. Files numbers its inputs and databases and hands their paths to Load, which creates the
 * database, imports, and reads everything back page by page.
 */
#include "server/addressdb/sources/tabular/testing/loaded.h"

#include <memory>

#include "lib/context.h"
#include "lib/format.h"
#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/file.h"

namespace kestova::addressdb::tabular_testing {

lib::Result<std::vector<Address>> Load(const source::ImportFunc& import, const std::string& path,
                                       const std::string& dbPath, const source::ProgressFunc& progress) {
  auto created = CreateDatabase(dbPath);
  if (!created.ok()) return created.error();
  SharedDatabase db(std::move(*created));
  auto n = import(lib::Background(), *db, path, progress);
  if (!n.ok()) return n.error();
  std::vector<Address> out;
  // Pages of 1000 are read until an empty one: 2,500 addresses take pages of 1000, 1000 and 500
  // and a fourth that ends the loop.
  for (std::int64_t offset = 0;; offset += 1000) {
    auto page = BrowseDatabase(lib::Background(), db, {.Offset = offset, .Limit = 1000});
    if (!page.ok()) return page.error();
    if (!page->Addresses || page->Addresses->empty()) break;
    out.insert(out.end(), page->Addresses->begin(), page->Addresses->end());
  }
  // Catches an import whose reported count differs from what was stored.
  if (static_cast<std::int64_t>(out.size()) != *n) {
    return lib::Errorf("import reported %d records, the database holds %d", *n, out.size());
  }
  return out;
}

lib::Result<std::vector<Address>> Files::Import(std::string_view content, const source::ProgressFunc& progress) {
  const std::string n = std::to_string(++n_);
  testutil::WriteFile(dir_.Path("in" + n), content);
  return Load(import_, dir_.Path("in" + n), dir_.Path(n + ".db"), progress);
}

lib::Result<std::vector<Address>> Files::ImportZip(const zipfile_testing::Entries& entries) {
  return Import(zipfile_testing::MakeZip(entries));
}

lib::Result<std::vector<Address>> Files::ImportMissing() {
  // Counts up here too, so the failing import gets a database of its own.
  const std::string n = std::to_string(++n_);
  return Load(import_, dir_.Path("missing" + n), dir_.Path(n + ".db"));
}

// The function keeps a reference, so `into` must outlive it.
source::ProgressFunc Record(Reports& into) {
  return [&into](int p, const std::string& m) { into.emplace_back(p, m); };
}

}  // namespace kestova::addressdb::tabular_testing
