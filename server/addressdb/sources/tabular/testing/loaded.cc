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
  for (std::int64_t offset = 0;; offset += 1000) {
    auto page = BrowseDatabase(lib::Background(), db, {.Offset = offset, .Limit = 1000});
    if (!page.ok()) return page.error();
    if (!page->Addresses || page->Addresses->empty()) break;
    out.insert(out.end(), page->Addresses->begin(), page->Addresses->end());
  }
  if (static_cast<std::int64_t>(out.size()) != *n) {
    return lib::Errorf("import reported %d records, the database holds %d", *n, out.size());
  }
  return out;
}

}  // namespace kestova::addressdb::tabular_testing
