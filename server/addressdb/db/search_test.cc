/*
 * Checks the plain search, the statement cache and the scoring helpers against a six-row database
 * loaded afresh for each database test. Most plain queries go through a helper that runs them with
 * and without the cache and compares the rows. Other tests call the cache directly, drop the
 * index, put NULL into columns, or borrow connections to control which one a search gets.
 * Statement lifetime is observed from outside, by walking the SQLite handle and counting the
 * cache's own statements. The scoring tests at the end need no database.
 */
#include "server/addressdb/db/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/smart_search.h"
#include "testutil/testutil.h"

namespace kestova::addressdb {
namespace {

using testing::Addr;
using ::testing::Each;
using ::testing::Field;
using ::testing::HasSubstr;
using testing::LoadDatabase;
using testing::Query;
using ::testing::UnorderedElementsAre;

// The tests count on these rows: three in Vodičkova, five in Praha, and five postal codes that
// begin with 110, one of them being just 110. Adding or changing a row can break expectations far
// from here.
std::vector<Address> Fixture() {
  return {
      Addr("Vodičkova", "681", "18", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "700", "1", "Praha", "11000"),
      Addr("Vodičkova", "701", "2", "Praha", "11000"),
      Addr("Dlouhá", "5", "", "Praha", "11000"),
      Addr("Vinohradská", "12A", "", "Praha", "12000"),
      Addr("Masarykova", "3", "", "Brno", "110"),
  };
}

std::vector<std::string> Streets(const SearchResults& r) { return testing::StreetsAndNumbers(r); }

// The negated bm25 rank of each row that the phrase finds, by id.
std::map<std::int64_t, double> Ranks(Database& db, const std::string& phrase) {
  std::map<std::int64_t, double> out;
  auto lease = db.Borrow(lib::Background());
  EXPECT_TRUE(lease.ok());
  // SQLite's bm25 gives better matches the lower value, so the sign is turned to make higher
  // better, as normalizeScore expects.
  auto stmt =
      Statement::Prepare(**lease, "SELECT rowid, -bm25(addresses_fts) FROM addresses_fts WHERE addresses_fts MATCH ?");
  EXPECT_TRUE(stmt.ok());
  EXPECT_TRUE(stmt->BindText(1, phrase).ok());
  while (*stmt->Step()) out[stmt->ColumnInt64(0)] = stmt->ColumnDouble(1);
  return out;
}

// The cache's statements prepared on a connection (the full-text module
// keeps statements of its own there).
int CacheStatements(sqlite3* handle) {
  int n = 0;
  // A null second argument starts the walk at the connection's first statement; the walk ends when
  // SQLite returns null.
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s != nullptr; s = sqlite3_next_stmt(handle, s)) {
    const std::string text = sqlite3_sql(s);
    // The comparisons joined by || give one bool, so each statement adds 0 or 1. Matching on the
    // exact text leaves out statements that SQLite or the test prepared itself.
    n += text == sql::kFTS5 || text == sql::kFTS5Street || text == sql::kFTS5City || text == sql::kLikeFallback ||
         text == sql::kPostalCode;
  }
  return n;
}

class SearchTest : public testing::LoadedDatabaseTest {
 protected:
  void SetUp() override { Load(Fixture()); }

  // The plain search without and with the cache, which must agree.
  SearchResults Both(std::string_view query, int limit = 20) {
    const SearchOptions opts{.Limit = limit};
    auto plain = SearchInDatabase(lib::Background(), db_, "ruian", query, opts);
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    auto cached = SearchInDatabaseCached(lib::Background(), db_, cache_, nullptr, "ruian", query, opts);
    EXPECT_TRUE(cached.ok()) << cached.error().message();
    // The EXPECT lines record a failure but do not stop, and ASSERT cannot be used in a function
    // that returns a value. This return keeps a failed result from being dereferenced below.
    if (!plain.ok() || !cached.ok()) return {};
    // Compares streets and house numbers in order, so both ways must also sort alike; match type
    // and score are not compared. Only the uncached results are returned, so a caller's further
    // checks apply to those.
    EXPECT_EQ(Streets(*plain), Streets(*cached)) << query;
    return *plain;
  }
};

TEST_F(SearchTest, LongerQueriesAnswerFromTheSubstringStatement) {
  const SearchResults r = Both("vodickova");
  EXPECT_THAT(Streets(r), UnorderedElementsAre("Vodičkova 681", "Vodičkova 700", "Vodičkova 701"));
  // Each also holds for an empty list, so it proves something only because the line above has
  // fixed the three rows.
  EXPECT_THAT(r, Each(Field(&SearchResult::MatchType, "contains")));
  EXPECT_THAT(r, Each(Field(&SearchResult::Score, 0.7)));
  EXPECT_THAT(r, Each(Field(&SearchResult::Source, "ruian")));
  // The query goes through its normal form first.
  EXPECT_THAT(Streets(Both("VODIČKOVA 681")), UnorderedElementsAre("Vodičkova 681"));
  // The limit reaches the statement.
  EXPECT_EQ(Both("praha", 2).size(), 2u);
}

TEST_F(SearchTest, ThreeCharactersAnswerFromTheFullTextIndex) {
  const SearchResults r = Both("Vod");
  // Stops here on a wrong count, since the loop below would pass without checking anything if the
  // list were empty.
  ASSERT_EQ(r.size(), 3u);
  // The ranks come from a separate query with the phrase already quoted and in lower case, so the
  // expected scores do not depend on the search's own statement.
  const std::map<std::int64_t, double> ranks = Ranks(*db_, "\"vod\"");
  for (const SearchResult& x : r) {
    EXPECT_EQ(x.MatchType, "fts5");
    // Must be an ASSERT, because at() throws for an id that is not in the map.
    ASSERT_EQ(ranks.count(x.Address.ID), 1u);
    EXPECT_DOUBLE_EQ(x.Score, normalizeScore(ranks.at(x.Address.ID)));
  }
  // A phrase that finds nothing: no substring search after it.
  EXPECT_TRUE(Both("xyz").empty());
}

TEST_F(SearchTest, QueriesWithoutSearchableTextGiveNoResults) {
  // The last two are wildcards in a LIKE pattern and would match rows at large if they reached the
  // statement unnormalised.
  for (const char* q : {"", "---", "  ", "%", "_"}) EXPECT_TRUE(Both(q).empty()) << q;
}

TEST_F(SearchTest, WithoutTheFullTextTableTheSubstringStatementAnswers) {
  ASSERT_TRUE(db_->Exec("DROP TABLE addresses_fts").ok());
  // A new cache is needed, because a cache settles whether it has the full-text statement once,
  // when it is made; the one from the set-up was made while the table still existed.
  auto cache = NewSearchCache(db_);
  ASSERT_TRUE(cache.ok()) << cache.error().message();
  EXPECT_FALSE((*cache)->HasFTS5());
  cache_ = *cache;
  // With the index these three characters would be answered by it as "fts5", so "contains" below
  // shows that the fallback was taken.
  const SearchResults r = Both("vod");
  EXPECT_EQ(r.size(), 3u);
  EXPECT_THAT(r, Each(Field(&SearchResult::MatchType, "contains")));
  EXPECT_THAT(r, Each(Field(&SearchResult::Score, 0.7)));
  // The street and city statements fall back to the all-columns one, which is missing too.
  auto street = (*cache)->SearchFTS5Street(lib::Background(), "ruian", "vod", 5);
  EXPECT_TRUE(lib::Is(street.status(), ErrDatabaseClosed()));
}

TEST_F(SearchTest, WithoutACacheTheSubstringStatementAnswersOnTheHandle) {
  // The index exists here and the query is short enough for it, yet without a cache the substring
  // statement is the one used.
  auto r = SearchInDatabaseCached(lib::Background(), db_, nullptr, nullptr, "ruian", "vod", {.Limit = 20});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 3u);
  EXPECT_THAT(*r, Each(Field(&SearchResult::MatchType, "contains")));
}

TEST_F(SearchTest, WithoutAHandleTheSearchFails) {
  for (auto r : {SearchInDatabase(lib::Background(), nullptr, "ruian", "vod", {}),
                 SearchInDatabaseCached(lib::Background(), nullptr, cache_, nullptr, "ruian", "vod", {}),
                 SmartSearch(lib::Background(), nullptr, "ruian", "vod", 20, 0.3)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "database not initialized");
  }
}

TEST_F(SearchTest, CacheStatementsAnswerByColumn) {
  const lib::ContextPtr ctx = lib::Background();
  auto street = cache_->SearchFTS5Street(ctx, "ruian", "vin", 10);
  ASSERT_TRUE(street.ok()) << street.error().message();
  EXPECT_THAT(Streets(*street), UnorderedElementsAre("Vinohradská 12A"));
  // "pra" lies in the city and the full text, never in a street.
  auto in_street = cache_->SearchFTS5Street(ctx, "ruian", "pra", 10);
  ASSERT_TRUE(in_street.ok());
  EXPECT_TRUE(in_street->empty());
  auto city = cache_->SearchFTS5City(ctx, "ruian", "brn", 10);
  ASSERT_TRUE(city.ok());
  EXPECT_THAT(Streets(*city), UnorderedElementsAre("Masarykova 3"));
  // Longer phrases are rejected by the index with detail=column.
  auto rejected = cache_->SearchFTS5(ctx, "ruian", "vodi", 10);
  // The trigram tokeniser splits vodi into vod and odi. Two tokens in a row make a phrase query,
  // which needs positions that detail=column does not store; vod alone is a single token and
  // passes.
  ASSERT_FALSE(rejected.ok());
  EXPECT_THAT(rejected.error().message(), HasSubstr("phrase queries are not supported"));
  // A double quote stays inside the phrase, so the query is no syntax error.
  auto quoted = cache_->SearchFTS5(ctx, "ruian", "v\"", 10);
  EXPECT_TRUE(quoted.ok()) << quoted.error().message();
}

TEST_F(SearchTest, PostalCodeFindsTheCodeAndEveryCodeBeginningWithIt) {
  // The same expectations run over the cached statement and the one-off query on the handle.
  for (auto r : {cache_->SearchByPostalCode(lib::Background(), "ruian", "110", 20),
                 searchByPostalCode(lib::Background(), *db_, "ruian", "110", 20)}) {
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<std::string> codes;
    for (const SearchResult& x : *r) codes.push_back(x.Address.PostalCode);
    // Four rows have 11000 and one has exactly 110; 12000 does not begin with 110 and stays out.
    EXPECT_THAT(codes, UnorderedElementsAre("11000", "11000", "11000", "11000", "110"));
    EXPECT_THAT(*r, Each(Field(&SearchResult::MatchType, "postal_code")));
    EXPECT_THAT(*r, Each(Field(&SearchResult::Score, 0.5)));
  }
  auto exact = cache_->SearchByPostalCode(lib::Background(), "ruian", "12000", 20);
  ASSERT_TRUE(exact.ok());
  EXPECT_THAT(Streets(*exact), UnorderedElementsAre("Vinohradská 12A"));
}

TEST_F(SearchTest, ARowWithNullInARequiredColumnEndsTheRead) {
  ASSERT_TRUE(db_->Exec("UPDATE addresses SET region = NULL WHERE house_number = '700'").ok());
  auto r = cache_->SearchLikeFallback(lib::Background(), "ruian", "vodickova", 20);
  // Two of the three matching rows are still readable, but the search fails as a whole and does
  // not return them.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "failed to read column region: NULL where text is required");
  auto plain = SearchInDatabase(lib::Background(), db_, "ruian", "vodickova", {.Limit = 20});
  EXPECT_FALSE(plain.ok());
  // NULL search columns read as empty text.
  ASSERT_TRUE(db_->Exec("UPDATE addresses SET region = '', search_full = NULL WHERE house_number = '700'").ok());
  auto fine = cache_->SearchLikeFallback(lib::Background(), "ruian", "vodickova", 20);
  ASSERT_TRUE(fine.ok()) << fine.error().message();
  // The changed row is still among the three, so another search column matches while search_full
  // is NULL.
  EXPECT_EQ(fine->size(), 3u);
}

TEST_F(SearchTest, ResultsSerialiseWithTheirKeysAndTheZeroImportTime) {
  const SearchResults r = Both("dlouha");
  ASSERT_EQ(r.size(), 1u);
  auto json = lib::ToJSON(r.front());
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr("{\"Address\":{\"id\":"));
  EXPECT_THAT(*json, HasSubstr("\"importedAt\":\"0001-01-01T00:00:00Z\"},\"Source\":\"ruian\",\"Score\":0.7,"
                               "\"MatchType\":\"contains\"}"));
}

TEST_F(SearchTest, AClosedCacheFailsAndFinalisesItsStatements) {
  {
    // The inner scope gives the connection back before the close. Were it still borrowed, its
    // statements would outlive Close and the count at the end would not be 0.
    auto lease = db_->Borrow(lib::Background());
    ASSERT_TRUE(lease.ok());
    ASSERT_EQ(CacheStatements((*lease)->handle()), 5) << "the first set, on the idle connection";
  }
  ASSERT_TRUE(cache_->Close().ok());
  EXPECT_FALSE(cache_->HasFTS5());
  const lib::ContextPtr ctx = lib::Background();
  for (auto r : {cache_->SearchFTS5(ctx, "ruian", "vod", 5), cache_->SearchFTS5Street(ctx, "ruian", "vod", 5),
                 cache_->SearchFTS5City(ctx, "ruian", "vod", 5), cache_->SearchLikeFallback(ctx, "ruian", "vod", 5),
                 cache_->SearchByPostalCode(ctx, "ruian", "110", 5)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(lib::Is(r.error(), ErrDatabaseClosed())) << r.error().message();
  }
  EXPECT_TRUE(cache_->Close().ok());
  // No statement of the cache is left on the idle connection.
  auto lease = db_->Borrow(ctx);
  ASSERT_TRUE(lease.ok());
  EXPECT_EQ(CacheStatements((*lease)->handle()), 0);
}

TEST_F(SearchTest, EachConnectionGetsItsOwnStatementsAndGivesThemUpOnClose) {
  // Two searches at once on two connections: hold one connection, search on another.
  const lib::ContextPtr ctx = lib::Background();
  // This borrow takes the idle connection that got the first set when the cache was made, so the
  // search below has to open a second one and prepare a set there.
  auto held = db_->Borrow(ctx);
  ASSERT_TRUE(held.ok());
  auto r = cache_->SearchLikeFallback(ctx, "ruian", "dlouha", 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
  EXPECT_EQ(db_->stats().open, 2);
  // The held connection has the first set; give it back after the close.
  EXPECT_EQ(CacheStatements((*held)->handle()), 5);
  sqlite3* const held_handle = (*held)->handle();
  ASSERT_TRUE(cache_->Close().ok());
  EXPECT_EQ(CacheStatements(held_handle), 5) << "a borrowed connection's set stays until give-back";
  held->Release();
  // Both borrows are held at the same time, so they are two different connections and each one's
  // statements get counted.
  auto a = db_->Borrow(ctx);
  auto b = db_->Borrow(ctx);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(CacheStatements((*a)->handle()), 0);
  EXPECT_EQ(CacheStatements((*b)->handle()), 0);
}

TEST_F(SearchTest, ACancelledContextEndsTheSearchAtOnce) {
  // Every connection is busy: a search that waited for one would hang.
  std::vector<Lease> busy;
  for (int i = 0; i < 4; ++i) {
    auto lease = db_->Borrow(lib::Background());
    ASSERT_TRUE(lease.ok());
    busy.push_back(std::move(*lease));
  }
  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  // Cancelled before the searches start, so they have to notice the context while no connection
  // can be had.
  cancel();
  auto plain = SearchInDatabase(ctx, db_, "ruian", "vodickova", {.Limit = 20});
  ASSERT_FALSE(plain.ok());
  EXPECT_TRUE(lib::Is(plain.error(), lib::ErrCanceled())) << plain.error().message();
  auto cached = SearchInDatabaseCached(ctx, db_, cache_, nullptr, "ruian", "vodickova", {.Limit = 20});
  ASSERT_FALSE(cached.ok());
  EXPECT_TRUE(lib::Is(cached.error(), lib::ErrCanceled()));
  // In the smart search every stage drops out.
  for (auto smart : {SearchInDatabase(ctx, db_, "ruian", "Vodičkova 681/18, Praha", {.Limit = 20, .SmartSearch = true}),
                     SearchInDatabaseCached(ctx, db_, cache_, nullptr, "ruian", "Vodičkova 681/18, Praha",
                                            {.Limit = 20, .SmartSearch = true})}) {
    // Unlike the plain search above, the smart search reports no error here, only an empty list.
    ASSERT_TRUE(smart.ok()) << smart.error().message();
    EXPECT_TRUE(smart->empty());
  }
}

TEST(SearchScoreTest, NormalizeScore) {
  // Worked values: 10 / (10 + 10) is 0.5, 30 / 40 is 0.75 and 90 / 100 is 0.9. Zero and negative
  // ranks get the floor of 0.1, and a huge rank comes out as 1.
  const struct { double rank, score; } cases[] = {{10, 0.5}, {30, 0.75}, {0, 0.1}, {-3, 0.1}, {1e300, 1.0}, {90, 0.9}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(normalizeScore(c.rank), c.score) << c.rank;
  // NaN compares false with every number, so a guard written as rank <= 0 would let it through.
  EXPECT_DOUBLE_EQ(normalizeScore(std::nan("")), 0.1);
}

TEST(SearchScoreTest, EscapeFTS5Query) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"vod", "\"vod\""}, {"", "\"\""}, {"a\"b", "\"a\"\"b\""}, {"\"", "\"\"\"\""}, {"a OR b*", "\"a OR b*\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeFTS5Query(c.in), c.out) << c.in;
}

TEST(SearchScoreTest, LevenshteinCountsBytes) {
  // In UTF-8 č is two bytes, neither equal to c, so it takes one substitution and one deletion:
  // distance 2 over length 2 scores 0. For kitten and sitting, 3 edits over 7 bytes score 1 - 3/7.
  // Two empty texts score 1, where the formula would divide by zero.
  const struct {
    const char* a;
    const char* b;
    int distance;
    double score;
  } cases[] = {
      {"", "", 0, 1.0},
      {"abc", "abd", 1, 1.0 - 1.0 / 3},
      {"č", "c", 2, 0.0},  // two bytes against one
      {"", "abc", 3, 0.0},
      {"kitten", "sitting", 3, 1.0 - 3.0 / 7},
      {"vodickova", "vodickova", 0, 1.0},
      {"dlouha", "dlouhy", 1, 1.0 - 1.0 / 6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levenshteinDistance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The distance has to be the same with the arguments swapped, which also tries each unequal
    // pair with the longer text first.
    EXPECT_EQ(levenshteinDistance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    EXPECT_DOUBLE_EQ(CalculateLevenshteinScore(c.a, c.b), c.score) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kestova::addressdb
