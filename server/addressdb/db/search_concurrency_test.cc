// Searches of every kind on many threads while the statement cache is closed
// and the database handle is closed and dropped under them, as a source does
// when it closes its database: each search completes on the old database or
// fails with the closed-database error, and nothing is freed under it.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/search.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/smart_search.h"
#include "server/addressdb/db/street_filter.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::addressdb {
namespace {

using testing::Addr;
using testing::LoadDatabase;

// What a source hands its searches: taken under its lock, used after.
class Held {
 public:
  struct Snapshot {
    std::shared_ptr<Database> db;
    std::shared_ptr<SearchCache> cache;
    std::shared_ptr<StreetBloomFilter> filter;
  };
  void Set(Snapshot s) {
    std::lock_guard lock(mu_);
    s_ = std::move(s);
  }
  Snapshot Take() {
    std::lock_guard lock(mu_);
    return s_;
  }
  // The cache closed, the handle closed, all three dropped.
  void Drop() {
    std::lock_guard lock(mu_);
    if (s_.cache) {
      EXPECT_TRUE(s_.cache->Close().ok());
    }
    if (s_.db) s_.db->Close();
    s_ = {};
  }

 private:
  std::mutex mu_;
  Snapshot s_;
};

// Fails the test unless the search gave the fixture's answer or the
// closed-database error.
template <class R>
void Check(const lib::Result<R>& r, const std::function<bool(const R&)>& right, std::atomic<int>& closed,
           const char* what) {
  if (!r.ok()) {
    EXPECT_TRUE(lib::Is(r.error(), ErrDatabaseClosed())) << what << ": " << r.error().message();
    ++closed;
    return;
  }
  EXPECT_TRUE(right(*r)) << what;
}

TEST(SearchConcurrencyTest, SearchesRunWhileTheCacheClosesAndTheHandleGoes) {
  testutil::TempDir dir;
  std::vector<Address> rows;
  rows.push_back(Addr("Vodičkova", "681", "18", "Praha", "11000"));
  for (int i = 1; i <= 300; ++i) rows.push_back(Addr("Vodičkova", std::to_string(1000 + i), "", "Praha", "11000"));
  for (int i = 1; i <= 300; ++i) rows.push_back(Addr("Dlouhá", std::to_string(i), "", "Praha", "11000"));
  auto db = LoadDatabase(dir.Path("ruian.db"), rows);
  ASSERT_NE(db, nullptr);
  auto cache = NewSearchCache(db);
  ASSERT_TRUE(cache.ok());
  Held held;
  held.Set({db, *cache, std::make_shared<StreetBloomFilter>()});
  db.reset();

  std::atomic<int> searches{0}, closed{0};
  std::vector<std::thread> workers;
  // One filling of the filter while the searches run.
  workers.emplace_back([&] {
    Held::Snapshot s = held.Take();
    if (s.db) (void)s.filter->BuildFromDatabase(lib::Background(), *s.db);
  });
  for (int t = 0; t < 6; ++t) {
    workers.emplace_back([&, t] {
      const lib::ContextPtr ctx = lib::Background();
      Held::Snapshot s;
      for (bool last = false; !last;) {
        // Once the source has dropped them, one more round on what this
        // search took before: all of it closed by now.
        if (Held::Snapshot now = held.Take(); now.db)
          s = std::move(now);
        else
          last = true;
        if (!s.db) return;  // started after the drop
        for (int k = 0; k < 3; ++k) {
          switch ((t + k) % 5) {
            case 0:
              Check<SearchResults>(
                  SearchInDatabaseCached(ctx, s.db, s.cache, s.filter, "ruian", "vodickova", {.Limit = 10}),
                  [](const SearchResults& r) { return r.size() == 10; }, closed, "substring");
              break;
            case 1:
              Check<SearchResults>(
                  SearchInDatabaseCached(ctx, s.db, s.cache, s.filter, "ruian", "dlo", {.Limit = 5}),
                  [](const SearchResults& r) { return r.size() == 5 && r[0].MatchType == "fts5"; }, closed,
                  "full text");
              break;
            case 2:
              // Every stage may fail once the handle is closed: then no results.
              Check<SearchResults>(
                  SearchInDatabaseCached(ctx, s.db, s.cache, s.filter, "ruian", "Vodičkova 681/18, Praha",
                                         {.Limit = 20, .SmartSearch = true}),
                  [](const SearchResults& r) {
                    return r.empty() || (r.size() == 1 && r[0].Address.HouseNumber == "681");
                  },
                  closed, "smart");
              break;
            case 3:
              Check<SearchResults>(
                  s.cache->SearchFTS5Street(ctx, "ruian", "dlo", 5),
                  [](const SearchResults& r) { return r.size() == 5; }, closed, "street");
              break;
            case 4:
              Check<BrowseResult>(
                  BrowseDatabase(ctx, s.db, {.Offset = 10, .Limit = 20}),
                  [](const BrowseResult& r) { return r.Addresses && r.Addresses->size() == 20; }, closed, "browse");
              break;
          }
          ++searches;
        }
      }
    });
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return searches.load() >= 120; })) << "the searches never ran";
  held.Drop();
  for (std::thread& w : workers) w.join();
  EXPECT_GE(searches.load(), 120);
  EXPECT_GT(closed.load(), 0) << "the rounds after the drop fail as closed";
}

TEST(SearchConcurrencyTest, ACacheClosedWhileItsConnectionsAreBorrowedFinalisesAtGiveBack) {
  testutil::TempDir dir;
  auto db = LoadDatabase(dir.Path("ruian.db"), {Addr("Dlouhá", "1", "", "Praha", "11000")});
  ASSERT_NE(db, nullptr);
  for (int round = 0; round < 20; ++round) {
    auto cache = NewSearchCache(db);
    ASSERT_TRUE(cache.ok());
    std::shared_ptr<SearchCache> c = *cache;
    std::atomic<bool> stop{false};
    std::atomic<int> runs{0};
    std::vector<std::thread> searchers;
    for (int t = 0; t < 4; ++t) {
      searchers.emplace_back([&] {
        while (!stop.load()) {
          auto r = c->SearchByPostalCode(lib::Background(), "ruian", "110", 5);
          if (!r.ok()) {
            EXPECT_TRUE(lib::Is(r.error(), ErrDatabaseClosed())) << r.error().message();
            return;
          }
          EXPECT_EQ(r->size(), 1u);
          ++runs;
        }
      });
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return runs.load() >= 8; }));
    EXPECT_TRUE(c->Close().ok());
    stop = true;
    for (std::thread& s : searchers) s.join();
    c.reset();  // the last hold on this cache; the next round's cache gets sets of its own
  }
}

}  // namespace
}  // namespace kestova::addressdb
