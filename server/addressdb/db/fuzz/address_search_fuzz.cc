// The plain and the smart search, through the statement cache and on the
// handle, and browsing with a query, over any query text against a small
// database: no search fails, every score lies in 0 to 1, no result list
// passes its limit.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "server/addressdb/db/batch_inserter.h"
#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/file.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/smart_search.h"
#include "server/addressdb/db/street_filter.h"
#include "server/addressdb/db/test_rows.h"

namespace {

using namespace kestova::addressdb;
using kestova::addressdb::testing::Addr;

// Aborts instead of using assert, so the checks also hold in builds with NDEBUG, and the fuzzer
// records the input as a crash.
void Check(bool ok) {
  if (!ok) std::abort();
}

// The database, statement cache and street filter that the inputs share. The constructor fills the
// database before it builds the filter from it, and any failed step aborts.
struct Fixture {
  std::string dir;
  std::shared_ptr<Database> db;
  std::shared_ptr<SearchCache> cache;
  std::shared_ptr<StreetBloomFilter> filter = std::make_shared<StreetBloomFilter>();

  Fixture() {
    const char* tmp = std::getenv("TMPDIR");
    dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestova-address-search-XXXXXX";
    // mkdtemp replaces the six X in place, so they must end the string, and afterwards dir holds
    // the real name.
    Check(mkdtemp(dir.data()) != nullptr);
    auto created = CreateDatabase(dir + "/fuzz.db");
    Check(created.ok());
    db = std::move(*created);
    auto ins = NewBatchInserter(*db, 100000);
    Check(ins.ok());
    // Six rows, a number the browse check below relies on. They include one street with two
    // numbers, a number with a letter, and a row without street or postal code.
    for (const Address& a :
         {Addr("Vodičkova", "681", "18", "Praha", "11000"), Addr("Vodičkova", "700", "1", "Praha", "11000"),
          Addr("Dlouhá", "5", "", "Praha", "11000"), Addr("Vinohradská", "12A", "", "Praha", "12000"),
          Addr("Lom", "7", "", "Brno", "60200"), Addr("", "15", "", "Lhota", "")})
      Check(ins->Insert(a).ok());
    Check(ins->CloseWithMaintenance().ok());
    auto c = NewSearchCache(db);
    Check(c.ok());
    cache = *c;
    Check(filter->BuildFromDatabase(kestova::lib::Background(), *db).ok());
  }
  ~Fixture() {
    // The cache was made from the database, so it is released first. Both go before the files are
    // deleted, and rmdir comes last because it removes only an empty folder.
    cache.reset();
    db.reset();
    (void)DeleteDatabaseFiles(dir + "/fuzz.db");
    rmdir(dir.c_str());
  }
};

void CheckResults(const kestova::lib::Result<SearchResults>& r, std::size_t limit) {
  Check(r.ok());
  Check(r->size() <= limit);
  // A NaN score fails this comparison too, and so aborts.
  for (const SearchResult& x : *r) Check(x.Score >= 0 && x.Score <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and kept for the rest of the process, so no input may change the
  // rows.
  static Fixture f;
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto ctx = kestova::lib::Background();
  for (bool smart : {false, true}) {
    const SearchOptions opts{.Limit = 5, .SmartSearch = smart};
    CheckResults(SearchInDatabaseCached(ctx, f.db, f.cache, f.filter, "fuzz", query, opts), 5);
    CheckResults(SearchInDatabase(ctx, f.db, "fuzz", query, opts), 5);
  }
  // With an empty query 6 rows match, and skipping 1 leaves 5, cut to 3. With a query the total
  // may reach 3 + 1 = 4.
  auto page = BrowseDatabase(ctx, f.db, {.Query = std::string(query), .Offset = 1, .Limit = 3});
  Check(page.ok());
  // Without a query the listing counts every row; with one, at most Limit + Offset.
  Check(query.empty() ? page->TotalCount == 6 : page->TotalCount <= 4);
  Check(!page->Addresses || page->Addresses->size() <= 3);
  return 0;
}
