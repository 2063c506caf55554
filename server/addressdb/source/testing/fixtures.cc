/*
 * Gives the country sources' tests numbered input paths, a fresh database per import and a way to
 * read back what was loaded.
 */
#include "server/addressdb/source/testing/fixtures.h"

#include <cstdlib>

#include "lib/context.h"
#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/db_test_util.h"

namespace kestova::addressdb::source_testing {

void BypassProxy() {
  // Both spellings are set because HTTP clients differ in which one they read; the 1 overwrites an
  // existing value.
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  setenv("no_proxy", "127.0.0.1,localhost", 1);
}

lib::Time DefaultNow() { return lib::Time::DateLocal(2025, 3, 7, 12, 0, 0); }

std::string ImportTest::NextPath(std::string_view stem, std::string_view ext) {
  return dir_.Path(std::string(stem) + std::to_string(++n_) + std::string(ext));
}

Database& ImportTest::NewDatabase() {
  // Replaces db_, so a reference from an earlier call must not be used afterwards.
  db_ = testing::NewDatabase(dir_.Path("n" + std::to_string(++databases_) + ".db"));
  return *db_;
}

std::vector<Address> ImportTest::Rows() {
  auto page = BrowseDatabase(lib::Background(), db_, {.Limit = 100});
  EXPECT_TRUE(page.ok());
  return page.ok() && page->Addresses ? *page->Addresses : std::vector<Address>{};
}

}  // namespace kestova::addressdb::source_testing
