/*
 * Checks the address search on a small loaded database and its scoring rules on hand-made values,
 * then the street filter and the browsing of the database. Each test on the fixture loads the rows
 * anew and starts with an unbuilt filter, so it may drop tables or fill the filter without
 * disturbing the others. Where both search paths run, the one on the handle and the one through
 * the cache must list the same addresses in the same order. Several expected scores are written as
 * sums of weighted parts, which shows which part moved when a weight changes.
 */
#include "server/addressdb/db/smart_search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "server/addressdb/db/browse.h"
#include "server/addressdb/db/db_test_util.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/street_filter.h"
#include "testutil/testutil.h"

namespace kestova::addressdb {
namespace {

using testing::Addr;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LoadDatabase;
using ::testing::Not;

// Vodičkova 681/18 and five other numbers of Vodičkova in Praha (none 681
// nor 18), and a few other streets.
std::vector<Address> Fixture() {
  // The loading order matters: the browsing test expects ids from 1 up in this order. Seven rows
  // share the postal code 11000, six of Vodičkova and Dlouhá, and Dlouhá has no number, which the
  // postal code and no-number cases rest on.
  return {
      Addr("Vodičkova", "681", "18", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "700", "1", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "701", "2", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "702", "3", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "703", "4", "Praha", "11000", "Nové Město"),
      Addr("Vodičkova", "704", "5", "Praha", "11000", "Nové Město"),
      Addr("Dlouhá", "", "", "Praha", "11000", "Staré Město"),
      Addr("Vinohradská", "12A", "", "Praha", "12000", "Vinohrady"),
      Addr("Lom", "5", "", "Brno", "60200"),
      Addr("Lom", "7", "", "Brno", "60200"),
  };
}

// Reduces a result to street and house number, such as "Vodičkova 681"; the orientation number is
// not shown, so it has to be checked apart.
std::vector<std::string> Numbers(const SearchResults& r) { return testing::StreetsAndNumbers(r); }

class SmartSearchTest : public testing::LoadedDatabaseTest {
 protected:
  void SetUp() override {
    Load(Fixture());
    // Left unbuilt, so it skips no street until a test builds or marks it.
    filter_ = std::make_shared<StreetBloomFilter>();
  }

  // The smart search on the handle and through the cache, which must agree.
  SearchResults Both(std::string_view query, int limit = 20, double min_score = 0.3) {
    // EXPECT and an early return are used because the ASSERT macros only work in functions that
    // return void.
    auto plain = SmartSearch(lib::Background(), db_, "ruian", query, limit, min_score);
    EXPECT_TRUE(plain.ok()) << plain.error().message();
    auto cached = SmartSearchCached(lib::Background(), db_, cache_, filter_, "ruian", query, limit, min_score);
    EXPECT_TRUE(cached.ok()) << cached.error().message();
    if (!plain.ok() || !cached.ok()) return {};
    // Compares addresses and their order, not scores or match types. The plain result is handed
    // back for those checks.
    EXPECT_EQ(Numbers(*plain), Numbers(*cached)) << query;
    return *plain;
  }

  std::shared_ptr<StreetBloomFilter> filter_;
};

TEST_F(SmartSearchTest, TheExactAddressWinsAndTheGapCutsTheOtherNumbers) {
  const SearchResults r = Both("Vodičkova 681/18, Praha");
  ASSERT_THAT(Numbers(r), ElementsAre("Vodičkova 681"));
  // 0.3 × 0.7 for the street and number stage, 0.25 for the street, 0.25 for the number and 0.15
  // for the city. The query has no postal code or district, so these add nothing.
  EXPECT_NEAR(r[0].Score, 0.86, 1e-9);
  EXPECT_EQ(r[0].MatchType, "street_number");
  EXPECT_EQ(r[0].Source, "ruian");

  // The other numbers come from the similarity stage and score 0.725, below 0.85 × 0.86.
  const ParsedAddress parsed = ParseAddress("Vodičkova 681/18, Praha");
  const Candidates c = getCandidates(lib::Background(), *db_, "ruian", parsed, parsed.Raw, 20);
  // The six addresses of Vodičkova. Dlouhá and Vinohradská also lie in Praha but are not among the
  // candidates.
  ASSERT_EQ(c.size(), 6u);
  for (const auto& [id, candidate] : c) {
    if (candidate.Address.HouseNumber == "681") continue;
    EXPECT_EQ(candidate.MatchType, "levenshtein");
    EXPECT_DOUBLE_EQ(candidate.Score, 1.0);
    // Ranked alone, a candidate cannot fall to the gap cut, and a minimum of 0 keeps it too, so
    // its raw score shows: 0.3 + 0.25 + 0.025 + 0.15 = 0.725, the number being wrong and worth
    // only 0.1.
    const auto alone = scoreAndRankCandidates({{id, candidate}}, parsed, 20, 0);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_NEAR(alone[0].CombinedScore, 0.725, 1e-9);
    EXPECT_LT(alone[0].CombinedScore, 0.85 * 0.86);
  }
}

TEST_F(SmartSearchTest, QueriesThatFindNothing) {
  // Finding nothing is a success with an empty list, not an error. The empty query returns before
  // it is parsed.
  for (const char* q : {"Praha", "", "---", "Neexistující 5, Praha", "Xy 1"}) EXPECT_TRUE(Both(q).empty()) << q;
}

TEST_F(SmartSearchTest, PostalCodeStageThenStreetAndNumberDecides) {
  const ParsedAddress parsed = ParseAddress("Vodičkova 681/18, 110 00 Praha");
  ASSERT_EQ(parsed.PostalCode, "110 00");
  // Seven candidates stay below the limit of 20, so the later stages run as well. Street and
  // number overwrite the entry of 681, while the similarity stage may not replace what the postal
  // code found.
  const Candidates c = getCandidates(lib::Background(), *db_, "ruian", parsed, parsed.Raw, 20);
  int postal = 0;
  for (const auto& [id, candidate] : c) {
    if (candidate.Address.HouseNumber == "681") {
      EXPECT_EQ(candidate.MatchType, "street_number");
      EXPECT_DOUBLE_EQ(candidate.Score, 0.7);
    } else {
      postal += candidate.MatchType == "postal_code";
    }
  }
  EXPECT_EQ(postal, 6) << "the other addresses of 110 00, found only by the postal code stage";
  const SearchResults r = Both("Vodičkova 681/18, 110 00 Praha");
  ASSERT_THAT(Numbers(r), ElementsAre("Vodičkova 681"));
  // The parts add up to 1.01, the first being 0.3 × 0.7 and the last the bonus for an exact postal
  // code.
  EXPECT_DOUBLE_EQ(r[0].Score, 1.0) << "0.21 + 0.25 + 0.25 + 0.15 + 0.1 + 0.05 is capped";
}

TEST_F(SmartSearchTest, ABuiltFilterSkipsAStreetThatIsNotThere) {
  const ParsedAddress parsed = ParseAddress("Lom 5, Brno");
  ASSERT_EQ(parsed.Street, "Lom");
  // Tells which stage put Lom 7. The query asks for number 5, so the street and number stage does
  // not touch this address and its match type shows whether the street stage ran.
  auto match_of_lom7 = [&](StreetBloomFilter* filter) {
    const Candidates c =
        getCandidatesCached(lib::Background(), *db_, cache_.get(), filter, "ruian", parsed, parsed.Raw, 20);
    for (const auto& [id, candidate] : c)
      if (candidate.Address.HouseNumber == "7") return candidate.MatchType;
    return std::string("none");
  };
  // The street stage ("lom", three characters, the index answers) finds Lom 7.
  EXPECT_EQ(match_of_lom7(nullptr), "fts5");
  EXPECT_EQ(match_of_lom7(filter_.get()), "fts5") << "a filter not built skips nothing";
  ASSERT_TRUE(filter_->BuildFromDatabase(lib::Background(), *db_).ok());
  // Built from the same rows, the filter holds "lom" and lets the street stage run.
  EXPECT_EQ(match_of_lom7(filter_.get()), "fts5");
  // A built filter without the street: the stage is skipped, the similarity stage finds it.
  filter_->Reset();
  // Streets go in as normal forms, the form in which the search asks for them.
  filter_->Add("vodickova");
  filter_->MarkBuilt();
  // Skipping the street stage does not lose the address; only its match type and stage score
  // change.
  EXPECT_EQ(match_of_lom7(filter_.get()), "levenshtein");
}

TEST_F(SmartSearchTest, StreetPrefixes) {
  const struct {
    const char* street;
    std::vector<std::string> patterns;
  } cases[] = {
      {"Dlouhá", {"%dlo%"}},
      {"Vinohradská", {"%vino%"}},
      {"Na Příkopě", {"%prik%"}},
      {"Nábřeží Kapitána Jaroše", {"%nabr%", "%kapi%", "%jar%"}},
      {"U 5", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(streetPrefixPatterns(NormalizeStreet(c.street)), c.patterns) << c.street;
  // A street whose normal form is shorter than 3 bytes skips the stage.
  auto r = searchByPrefixWithLevenshtein(lib::Background(), *db_, "ruian", "Lo", 20);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // Similar enough (at least 0.55), best first.
  auto similar = searchByPrefixWithLevenshtein(lib::Background(), *db_, "ruian", "Vinohradsky", 20);
  ASSERT_TRUE(similar.ok());
  ASSERT_THAT(Numbers(*similar), ElementsAre("Vinohradská 12A"));
  // "vinohradsky" and "vinohradska" differ in one of 11 letters.
  EXPECT_DOUBLE_EQ((*similar)[0].Score, 1.0 - 1.0 / 11);
  EXPECT_EQ((*similar)[0].MatchType, "levenshtein");
}

TEST_F(SmartSearchTest, StreetAndNumberComparesNumbersAsText) {
  ParsedAddress p{.Street = "Vinohradská", .HouseNumber = "12A"};
  auto r = searchByStreetAndNumber(lib::Background(), *db_, "ruian", p, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Numbers(*r), ElementsAre("Vinohradská 12A"));
  // The database compares the number as it is written, so 12a misses 12A here. The number score in
  // the ranking ignores case, but it can only judge addresses that some stage has found.
  p.HouseNumber = "12a";
  r = searchByStreetAndNumber(lib::Background(), *db_, "ruian", p, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  // The orientation number alone matches either column.
  p = {.Street = "Vodičkova", .HouseNumber = "999", .OrientationNum = "3"};
  r = searchByStreetAndNumber(lib::Background(), *db_, "ruian", p, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(Numbers(*r), ElementsAre("Vodičkova 702"));
  // Without either number the stage returns an empty success instead of listing the whole street.
  p = {.Street = "Vodičkova"};
  r = searchByStreetAndNumber(lib::Background(), *db_, "ruian", p, 20);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
}

// Ranking ----------------------------------------------------------------------

SmartSearchResult Scored(double score) {
  // The combined score is the only field the gap filter reads, so the rest keeps its defaults.
  SmartSearchResult r;
  r.CombinedScore = score;
  return r;
}

std::vector<double> Scores(const std::vector<SmartSearchResult>& r) {
  std::vector<double> out;
  for (const SmartSearchResult& x : r) out.push_back(x.CombinedScore);
  return out;
}

TEST(RankingTest, FilterByScoreGap) {
  // Inputs are sorted best first, as the filter requires. In the last cut, 0.3 lies exactly on the
  // bar of 0.6 × 0.5 and stays, because only lower scores go.
  const struct {
    std::vector<double> in, out;
  } cases[] = {
      {{0.95, 0.90, 0.86, 0.80}, {0.95}},  // 0.95 × 0.95 = 0.9025
      {{0.5}, {0.5}},                      // one result is never cut
      {{0.86, 0.74, 0.72}, {0.86, 0.74}},  // 0.85 × 0.86 = 0.731
      {{0.7, 0.53, 0.52}, {0.7, 0.53}},    // 0.75 × 0.7 = 0.525
      {{0.5, 0.3, 0.29}, {0.5, 0.3}},      // 0.6 × 0.5
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<SmartSearchResult> in;
    for (double s : c.in) in.push_back(Scored(s));
    // Exact comparison of doubles works because the filter drops entries but does not change a
    // score.
    EXPECT_EQ(Scores(filterByScoreGap(in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(RankingTest, ScoreAndRankCandidates) {
  const ParsedAddress full{
      .Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .City = "Praha", .PostalCode = "110 00"};
  // Each row is one candidate with the stage score it came with. Where that is 0.7, the first part
  // of the sum is 0.3 × 0.7 = 0.21.
  const struct {
    const char* name;
    ParsedAddress parsed;
    Address a;
    double stage;
    double want;
  } cases[] = {
      {"capped at 1.0", full, Addr("Vodičkova", "681", "18", "Praha", "11000"), 0.7, 1.0},
      {"no number at all: times 0.7",
       {.Street = "Dlouhá", .HouseNumber = "5", .City = "Praha"},
       Addr("Dlouhá", "", "", "Praha", "11000"),
       0.7,
       (0.21 + 0.25 + 0.025 + 0.15) * 0.7},
      {"municipal part scores better than the municipality",
       {.Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .City = "Nové Město"},
       Addr("Vodičkova", "681", "18", "Praha", "", "Nové Město"),
       0.7,
       0.21 + 0.25 + 0.25 + 0.15},
      {"partial postal code",
       {.Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .City = "Praha", .PostalCode = "110"},
       Addr("Vodičkova", "681", "18", "Praha", "11000"),
       0.7,
       0.21 + 0.25 + 0.25 + 0.15 + 0.1 * 0.6},
      {"district",
       {.Street = "Vodičkova", .HouseNumber = "681", .OrientationNum = "18", .District = "Praha 1"},
       [] {
         // The address has no postal code and the query no city, so only stage, street, number and
         // district count: 0.85.
         Address a = Addr("Vodičkova", "681", "18", "Praha", "");
         a.District = "Praha 1";
         return a;
       }(),
       1.0,
       0.3 + 0.25 + 0.25 + 0.05},
  };
  for (const auto& c : cases) {
    SearchResult candidate{.Address = c.a, .Source = "ruian", .Score = c.stage, .MatchType = "street_number"};
    candidate.Address.ID = 1;
    // Ranked alone with a minimum of 0, so neither cut can hide the score under test.
    const auto r = scoreAndRankCandidates({{1, candidate}}, c.parsed, 20, 0);
    ASSERT_EQ(r.size(), 1u) << c.name;
    // A tolerance is needed because the ranking adds the parts in steps that may round differently
    // from the sum in the table.
    EXPECT_NEAR(r[0].CombinedScore, c.want, 1e-9) << c.name;
    EXPECT_EQ(r[0].Result.MatchType, "street_number");
  }
  // Below the minimum score nothing is kept, also when alone.
  SearchResult weak{.Address = Addr("Jiná", "1", "", "Brno", ""), .Score = 0.1};
  // The stage gives only 0.03 and the wrong number 0.025; the little that street and city have in
  // common does not reach 0.3.
  EXPECT_TRUE(scoreAndRankCandidates({{1, weak}}, full, 20, 0.3).empty());
  // Details are serialised with the combined score.
  SearchResult exact{.Address = Addr("Vodičkova", "681", "18", "Praha", "11000"), .Score = 0.7};
  const auto r = scoreAndRankCandidates({{1, exact}}, full, 20, 0);
  ASSERT_EQ(r.size(), 1u);
  auto json = lib::ToJSON(r[0]);
  ASSERT_TRUE(json.ok());
  // The details come from a std::map, so the keys are in alphabetical order. There is no district,
  // as the query has none.
  EXPECT_THAT(*json, HasSubstr("\"matchDetails\":{\"city\":1,\"number\":1,\"postalCode\":1,\"street\":1}"));
  EXPECT_THAT(*json, HasSubstr("\"combinedScore\":1"));
  EXPECT_THAT(*json, HasSubstr("\"MatchType\":"));
}

TEST(RankingTest, ScoreNumberMatchRules) {
  // The columns are the query's house and orientation number, then the candidate's. The rule
  // number follows the order of the branches in the function, 11 being the fallback, and names the
  // branch when a row fails.
  const struct {
    int rule;
    const char *qh, *qo, *ch, *co;
    double want;
  } cases[] = {
      {1, "", "", "681", "18", 0.5},      {2, "681", "18", "681", "18", 1.0}, {3, "681", "", "681", "18", 1.0},
      {3, " 12a ", "", "12A", "", 1.0},  // trimmed and upper-cased
      {4, "18", "", "681", "18", 0.95},   {5, "12", "", "12A", "", 0.8},      {6, "18", "", "681", "18B", 0.75},
      {7, "681", "19", "681", "18", 0.5}, {7, "681", "19", "681", "", 0.7},   {8, "18", "681", "681", "18", 0.85},
      {9, "", "18", "681", "18", 1.0},    {10, "", "681", "681", "18", 0.9},  {11, "1", "", "681", "18", 0.1},
      {11, "681", "18", "700", "1", 0.1},
  };
  for (const auto& c : cases) {
    const ParsedAddress p{.HouseNumber = c.qh, .OrientationNum = c.qo};
    const Address a{.HouseNumber = c.ch, .OrientationNum = c.co};
    EXPECT_DOUBLE_EQ(scoreNumberMatch(p, a), c.want) << "rule " << c.rule << ": " << c.qh << "/" << c.qo;
  }
}

TEST(RankingTest, FieldScores) {
  // The same pair in both directions gives different scores: 0.2 × 5/7 is added to 0.7 when the
  // query is contained in the candidate, but to 0.6 when it is the other way round.
  const struct {
    const char *q, *c;
    double want;
  } cases[] = {
      {"", "Praha", 0},
      {"Praha", "", 0},
      {"Vodičkova", "VODICKOVA", 1.0},
      {"Praha", "Praha 1", 0.7 + 0.2 * 5 / 7},
      {"Praha 1", "Praha", 0.6 + 0.2 * 5 / 7},
      {"abc", "abd", 1.0 - 1.0 / 3},                      // shorter at most 3 bytes: similarity alone
      {"dlouha", "dlouhy", (0.3 + 1.0 - 1.0 / 6) / 1.3},  // same first half
      {"hlouha", "dlouha", 1.0 - 1.0 / 6},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(calculateFieldScore(c.q, c.c), c.want) << c.q << " / " << c.c;
}

TEST(RankingTest, PostalCodesAndNumericParts) {
  // Blanks and hyphens do not count. A prefix is worth its share whichever side is shorter, 3/5
  // here, while 120 is no prefix of 11000 and gets nothing. An empty code is a prefix of length 0
  // and so gives 0 as well.
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("110 00", "11000"), 1.0);
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("110", "11000"), 0.6);
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("11000", "110"), 0.6);
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("120", "11000"), 0);
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("1010-001", "1010001"), 1.0);
  EXPECT_DOUBLE_EQ(scorePostalCodeMatch("", "11000"), 0);
  const struct {
    const char *in, *out;
  } parts[] = {{"12A", "12"}, {"A12B3", "12"}, {"", ""}, {"ABC", ""}, {"007", "007"}};
  for (const auto& c : parts) EXPECT_EQ(extractNumericPart(c.in), c.out) << c.in;
}

// Street filter ------------------------------------------------------------------

TEST(StreetBloomFilterTest, UnbuiltAnswersTrueBuiltKnowsItsStreets) {
  StreetBloomFilter f;
  EXPECT_EQ(f.MemoryUsage(), 625000);
  EXPECT_FALSE(f.IsBuilt());
  EXPECT_TRUE(f.MayContain("vodickova"));
  // Empty text is refused even by an unbuilt filter, which says yes to any other street here.
  EXPECT_FALSE(f.MayContain(""));
  const std::vector<std::string> streets = {"vodickova", "dlouha", "vinohradska", "namesti miru", "lom"};
  for (const std::string& s : streets) f.Add(s);
  f.Add("");
  f.MarkBuilt();
  // These must hold for any filter size, since a Bloom filter does not forget what was added.
  for (const std::string& s : streets) EXPECT_TRUE(f.MayContain(s)) << s;
  // A Bloom filter may also say yes to a street it does not hold. This answer is stable because
  // the hashes are fixed, but another size, hash or set of streets could turn it.
  EXPECT_FALSE(f.MayContain("neexistujici"));
  // It looks the same but has other UTF-8 bytes, and the filter hashes bytes.
  EXPECT_FALSE(f.MayContain("vodickovа"));  // a Cyrillic a
  f.Reset();
  EXPECT_FALSE(f.IsBuilt());
  // After a reset the filter knows nothing, so it must let every street through again rather than
  // deny it.
  EXPECT_TRUE(f.MayContain("neexistujici"));
}

TEST(StreetBloomFilterTest, HashesAreTwoFNV1aValues) {
  // FNV-1a 64 of "" is its offset basis; of "a" the published value.
  EXPECT_EQ(StreetBloomFilter::hash("").first, 0xcbf29ce484222325ULL);
  // The second value uses the same steps from another start, so the empty text returns that start
  // unchanged.
  EXPECT_EQ(StreetBloomFilter::hash("").second, 0x9ea7c9b1d1777670ULL);
  EXPECT_EQ(StreetBloomFilter::hash("a").first, 0xaf63dc4c8601ec8cULL);
  // One round of FNV-1a: xor with the byte, then multiply by the 64-bit prime, where the unsigned
  // product wraps modulo 2^64.
  EXPECT_EQ(StreetBloomFilter::hash("a").second, (0x9ea7c9b1d1777670ULL ^ 'a') * 0x100000001b3ULL);
}

TEST_F(SmartSearchTest, FilterBuildsFromTheDatabaseAndHonoursItsContext) {
  ASSERT_TRUE(filter_->BuildFromDatabase(lib::Background(), *db_).ok());
  EXPECT_TRUE(filter_->IsBuilt());
  // Asked with the normal form, as the search does, each loaded street must be found.
  for (const Address& a : Fixture()) EXPECT_TRUE(filter_->MayContain(NormalizeStreet(a.Street))) << a.Street;
  EXPECT_FALSE(filter_->MayContain("neexistujici"));

  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  // The filter was built before. A cancelled rebuild must not leave it half filled and marked as
  // built, or streets that exist would be skipped; it falls back to saying yes.
  const lib::Status st = filter_->BuildFromDatabase(ctx, *db_);
  EXPECT_TRUE(lib::Is(st, lib::ErrCanceled())) << st.message();
  EXPECT_FALSE(filter_->IsBuilt());
  EXPECT_TRUE(filter_->MayContain("neexistujici"));

  // With the tables gone the build fails on the database instead of the context, and the filter
  // again stays unbuilt.
  ASSERT_TRUE(db_->Exec("DROP TABLE addresses_fts; DROP TABLE addresses").ok());
  EXPECT_FALSE(filter_->BuildFromDatabase(lib::Background(), *db_).ok());
  EXPECT_FALSE(filter_->IsBuilt());
}

// Browsing -----------------------------------------------------------------------

TEST_F(SmartSearchTest, BrowseLimitsAndOffsets) {
  const struct {
    std::int64_t offset, limit, want_offset, want_limit;
  } cases[] = {{0, 0, 0, 100}, {0, -1, 0, 100}, {0, 5000, 0, 1000}, {-5, 10, 0, 10}, {2, 3, 2, 3}};
  for (const auto& c : cases) {
    auto page = BrowseDatabase(lib::Background(), db_, {.Offset = c.offset, .Limit = c.limit});
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_EQ(page->Offset, c.want_offset);
    EXPECT_EQ(page->Limit, c.want_limit);
    EXPECT_EQ(page->TotalCount, 10);
    ASSERT_TRUE(page->Addresses.has_value());
    // The last page may be short: offset 2 with limit 3 gives 3 rows, offset 0 with limit 100 all
    // 10.
    const std::int64_t n = std::min<std::int64_t>(c.want_limit, 10 - c.want_offset);
    ASSERT_EQ(static_cast<std::int64_t>(page->Addresses->size()), n);
    // The ids start at 1, so the first row after skipping n has id n + 1.
    EXPECT_EQ(page->Addresses->front().ID, c.want_offset + 1) << "ordered by id";
  }
  auto json = lib::ToJSON(*BrowseDatabase(lib::Background(), db_, {.Offset = 0, .Limit = 1}));
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr("\"municipality\":\"Praha\",\"municipalPart\":\"Nové Město\",\"street\":\"Vodičkova\""));
  // An import time that was not set is written as the zero time, not left out.
  EXPECT_THAT(*json, HasSubstr("\"importedAt\":\"0001-01-01T00:00:00Z\"}],\"totalCount\":10,\"offset\":0,\"limit\":1,"
                               "\"query\":\"\"}"));
}

TEST_F(SmartSearchTest, BrowseWithAQuery) {
  auto page = BrowseDatabase(lib::Background(), db_, {.Query = "Vodičkova 681/18, Praha", .Offset = 0, .Limit = 10});
  ASSERT_TRUE(page.ok()) << page.error().message();
  // With a query the total counts the results left after the gap cut, not the rows of the table.
  EXPECT_EQ(page->TotalCount, 1);
  ASSERT_TRUE(page->Addresses.has_value());
  ASSERT_EQ(page->Addresses->size(), 1u);
  EXPECT_EQ(page->Addresses->front().HouseNumber, "681");
  auto json = lib::ToJSON(*page);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr("\"importedAt\":\"0001-01-01T00:00:00Z\""));
  EXPECT_THAT(*json, HasSubstr("\"query\":\"Vodičkova 681/18, Praha\""));

  // Minimum score 0.2: the street alone lists every number (0.675 each, none cut).
  page = BrowseDatabase(lib::Background(), db_, {.Query = "Vodičkova", .Offset = 4, .Limit = 10});
  ASSERT_TRUE(page.ok());
  // The total covers all six numbers, of which an offset of 4 leaves two. Each scores 0.3 + 0.25 +
  // 0.125, the last part being the neutral number score, so they tie and the gap cut keeps them
  // all.
  EXPECT_EQ(page->TotalCount, 6);
  EXPECT_EQ(page->Addresses->size(), 2u);

  // The first offset is exactly the end. The last is the greatest 64-bit value, where adding the
  // limit would overflow.
  for (std::int64_t offset : std::vector<std::int64_t>{6, 50, 20000, std::numeric_limits<std::int64_t>::max()}) {
    page = BrowseDatabase(lib::Background(), db_, {.Query = "Vodičkova", .Offset = offset, .Limit = 10});
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page->TotalCount, 6) << offset;
    ASSERT_TRUE(page->Addresses.has_value());
    EXPECT_TRUE(page->Addresses->empty());
    // A query with nothing left on the page gives an empty list, unlike the null of an empty table
    // without a query.
    EXPECT_THAT(*lib::ToJSON(*page), HasSubstr("\"results\":[]"));
  }
}

TEST(BrowseTest, AnEmptyFileListsNull) {
  testutil::TempDir dir;
  auto db = LoadDatabase(dir.Path("empty.db"), {});
  // A default request stands for offset 0, no query and the standard limit of 100.
  auto page = BrowseDatabase(lib::Background(), db, {});
  ASSERT_TRUE(page.ok()) << page.error().message();
  EXPECT_FALSE(page->Addresses.has_value());
  EXPECT_EQ(page->TotalCount, 0);
  EXPECT_EQ(*lib::ToJSON(*page), "{\"results\":null,\"totalCount\":0,\"offset\":0,\"limit\":100,\"query\":\"\"}");
  EXPECT_EQ(BrowseDatabase(lib::Background(), nullptr, {}).error().message(), "database not initialized");
  // Dropping the table makes the count fail, and the error names that step.
  ASSERT_TRUE(db->Exec("DROP TABLE addresses").ok());
  auto failed = BrowseDatabase(lib::Background(), db, {});
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().message(), HasSubstr("failed to count records: "));
}

TEST(BrowseTest, AQueryListsAtMostTenThousand) {
  testutil::TempDir dir;
  std::vector<Address> rows;
  // The addresses differ only in their number, so a query for the street alone scores them the
  // same and the gap cut removes none of them.
  for (int i = 1; i <= 10100; ++i) rows.push_back(Addr("Vodičkova", std::to_string(i), "", "Praha", ""));
  auto db = LoadDatabase(dir.Path("many.db"), rows);
  auto page = BrowseDatabase(lib::Background(), db, {.Query = "Vodičkova", .Offset = 9995, .Limit = 10});
  ASSERT_TRUE(page.ok()) << page.error().message();
  // The total stops at 10000 although 10100 rows fit, so from offset 9995 five are left.
  EXPECT_EQ(page->TotalCount, 10000);
  EXPECT_EQ(page->Addresses->size(), 5u);
  page = BrowseDatabase(lib::Background(), db, {.Query = "Vodičkova", .Offset = 10000, .Limit = 10});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->TotalCount, 10000);
  // Offset 10000 is already past the end, even though the table holds further matching rows.
  EXPECT_TRUE(page->Addresses->empty());
}

}  // namespace
}  // namespace kestova::addressdb
