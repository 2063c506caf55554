/*
 * Turns a free-text address into a ranked list in two steps: several queries fill one map keyed by
 * address id, then every entry is scored against the parsed query. The plain and the cached search
 * share one collector and differ only in the table of stage functions they hand to it. The order
 * of the stages matters, because a later stage may replace an earlier entry and with it the stage
 * score that enters the ranking. The ranking sorts before it cuts by score gap, which relies on
 * the best result being first, and applies the limit last.
 */
#include "server/addressdb/db/smart_search.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "lib/record_builder.h"
#include "lib/text.h"
#include "lib/unicode_case.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/street_filter.h"

namespace kestova::addressdb {
namespace {

// Weights of the combined score.
constexpr double kStageWeight = 0.3;
constexpr double kStreetWeight = 0.25;
constexpr double kNumberWeight = 0.25;
constexpr double kCityWeight = 0.15;
constexpr double kPostalCodeWeight = 0.1;
// The weights and this bonus add up to 1.15, so a candidate that fits in every field would pass 1;
// the ranking caps the sum.
constexpr double kExactPostalCodeBonus = 0.05;
constexpr double kDistrictWeight = 0.05;
// A query with a house number against an address without any number.
constexpr double kNoNumberFactor = 0.7;
// Least similarity the similarity stage keeps, and rows it reads per result.
constexpr double kMinSimilarity = 0.55;
constexpr int kSimilarityRowsPerResult = 10;

// Bound in this order: street pattern, house number twice, orientation number twice, row limit.
// One number that fits one column is enough, so 999/3 also finds 702/3.
const std::string kStreetNumberBoth = "SELECT " + sql::kAddressColumns +
                                      " FROM addresses WHERE search_street LIKE ? AND (house_number = ? OR "
                                      "orientation_num = ? OR house_number = ? OR orientation_num = ?) LIMIT ?";
const std::string kStreetNumberOne = "SELECT " + sql::kAddressColumns +
                                     " FROM addresses WHERE search_street LIKE ? AND (house_number = ? OR "
                                     "orientation_num = ?) LIMIT ?";

// Puts every result of a stage that did not fail; the last put of an id wins.
void Put(Candidates& into, lib::Result<SearchResults> stage) {
  if (!stage.ok()) return;
  for (SearchResult& r : *stage) {
    // The key is copied first, so it does not depend on whether the move or the key argument is
    // evaluated first.
    const std::int64_t id = r.Address.ID;
    into.insert_or_assign(id, std::move(r));
  }
}

// Adds the results whose id is not yet held.
void AddNew(Candidates& into, lib::Result<SearchResults> stage) {
  if (!stage.ok()) return;
  // try_emplace keeps an entry already held. An address found by street and number holds 0.7 where
  // the similarity stage would give its street 1.0; overwriting it would lose the match type and
  // raise its stage part from 0.21 to 0.3.
  for (SearchResult& r : *stage) into.try_emplace(r.Address.ID, std::move(r));
}

// The stages that differ between the cached search and the one on the handle.
struct Stages {
  // All four must be set before Collect runs, since calling an empty std::function throws. The int
  // is the row limit of the stage.
  std::function<lib::Result<SearchResults>(std::string_view, int)> all, street, city, postal_code;
  // False when the street query cannot succeed.
  std::function<bool(std::string_view)> street_may_exist = [](std::string_view) { return true; };
};

// Runs the stages from broad to narrow into one map. Street and number come after the broad stages
// and overwrite, so an exact address carries that match type even when the postal code found it
// first. The similarity stage comes last and only fills gaps.
Candidates Collect(const lib::ContextPtr& ctx, Database& db, const std::string& source, const ParsedAddress& parsed,
                   std::string_view raw_query, int limit, const Stages& stages) {
  Candidates c;
  const int wide = 3 * limit;
  const int twice = 2 * limit;
  // A query whose normal form is empty skips only this stage; the parsed fields are still tried.
  if (const std::string q = NormalizeForSearch(raw_query); !q.empty()) Put(c, stages.all(q, wide));
  if (!parsed.Street.empty()) {
    const std::string street = NormalizeStreet(parsed.Street);
    if (stages.street_may_exist(street)) Put(c, stages.street(street, twice));
  }
  if (!parsed.City.empty()) Put(c, stages.city(NormalizeCity(parsed.City), limit));
  if (!parsed.PostalCode.empty()) Put(c, stages.postal_code(NormalizePostalCode(parsed.PostalCode), limit));
  // std::cmp_less compares by value. A plain < would convert a negative limit to a huge unsigned
  // number and let the extra stages run. With a limit of 20 they run below 40 candidates.
  if (std::cmp_less(c.size(), twice)) {
    if (!parsed.HouseNumber.empty() && !parsed.Street.empty())
      Put(c, searchByStreetAndNumber(ctx, db, source, parsed, limit));
    // The size is read again because the stage just before may have added addresses.
    if (!parsed.Street.empty() && std::cmp_less(c.size(), limit))
      AddNew(c, searchByPrefixWithLevenshtein(ctx, db, source, parsed.Street, twice));
  }
  return c;
}

// Replaces the stage score by the combined one, while match type and source still tell which stage
// found the address. Only the inner result leaves, so the pointer to the parsed query does not
// escape.
SearchResults Ranked(const Candidates& candidates, const ParsedAddress& parsed, int limit, double min_score) {
  SearchResults out;
  for (SmartSearchResult& r : scoreAndRankCandidates(candidates, parsed, limit, min_score)) {
    r.Result.Score = r.CombinedScore;
    out.push_back(std::move(r.Result));
  }
  return out;
}

std::string UpperTrimmed(std::string_view s) { return lib::ToUpperUnicode(lib::TrimSpace(s)); }

}  // namespace

// Built once on first use; a static local is initialised safely even with several threads. The
// pointer to the parsed query is not registered and so stays out of the output.
const lib::RecordInfo& SmartSearchResult::Describe() {
  using Self = SmartSearchResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SmartSearchResult")
                                          .KESTOVA_FIELD(Result, "", kFlatten)
                                          .KESTOVA_FIELD(MatchDetails, "matchDetails", kOmitEmpty)
                                          .KESTOVA_FIELD(CombinedScore, "combinedScore", kAlways)
                                          .Build();
  return info;
}

// Entry points ---------------------------------------------------------------

lib::Result<SearchResults> SmartSearch(const lib::ContextPtr& ctx, SharedDatabase db, const std::string& source,
                                       std::string_view query, int limit, double min_score) {
  if (!db) return ErrNoDatabase();
  if (query.empty()) return SearchResults{};
  // Has to outlive the ranking, whose results point to it.
  const ParsedAddress parsed = ParseAddress(query);
  const Candidates c = getCandidates(ctx, *db, source, parsed, query, limit);
  if (c.empty()) return SearchResults{};
  return Ranked(c, parsed, limit, min_score);
}

lib::Result<SearchResults> SmartSearchCached(const lib::ContextPtr& ctx, SharedDatabase db,
                                             std::shared_ptr<SearchCache> cache,
                                             std::shared_ptr<StreetBloomFilter> filter, const std::string& source,
                                             std::string_view query, int limit, double min_score) {
  if (!db) return ErrNoDatabase();
  if (query.empty()) return SearchResults{};
  const ParsedAddress parsed = ParseAddress(query);
  // The helper borrows raw pointers; the shared pointers taken by value here keep cache and filter
  // alive until the search is done. Either may be null.
  const Candidates c = getCandidatesCached(ctx, *db, cache.get(), filter.get(), source, parsed, query, limit);
  if (c.empty()) return SearchResults{};
  return Ranked(c, parsed, limit, min_score);
}

// Candidates -----------------------------------------------------------------

namespace {

// Every stage as a one-off query on the handle.
Stages OnHandle(const lib::ContextPtr& ctx, Database& db, const std::string& source) {
  // The captures refer to the caller's objects, not to this function's own, so they stay valid
  // after the return. The stages must still not outlive the call that supplied the context, handle
  // and source.
  auto fts = [&ctx, &db, &source](std::string_view text, int n) {
    return searchFTS5WithLimit(ctx, db, source, text, n);
  };
  return Stages{
      .all = fts, .street = fts, .city = fts, .postal_code = [&ctx, &db, &source](std::string_view code, int n) {
        return searchByPostalCode(ctx, db, source, code, n);
      }};
}

}  // namespace

Candidates getCandidates(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                         const ParsedAddress& parsed, std::string_view raw_query, int limit) {
  return Collect(ctx, db, source, parsed, raw_query, limit, OnHandle(ctx, db, source));
}

// Starts from the handle's stages and swaps in what the cache offers, so a null cache or one
// without full-text statements still gets a complete set. The lambdas capture parameters by
// reference, which holds because Collect finishes before this function returns.
Candidates getCandidatesCached(const lib::ContextPtr& ctx, Database& db, SearchCache* cache, StreetBloomFilter* filter,
                               const std::string& source, const ParsedAddress& parsed, std::string_view raw_query,
                               int limit) {
  Stages stages = OnHandle(ctx, db, source);
  if (cache != nullptr) {
    if (cache->HasFTS5()) {
      stages.all = [&](std::string_view text, int n) { return cache->SearchFTS5(ctx, source, text, n); };
      stages.street = [&](std::string_view text, int n) { return cache->SearchFTS5Street(ctx, source, text, n); };
      stages.city = [&](std::string_view text, int n) { return cache->SearchFTS5City(ctx, source, text, n); };
    }
    stages.postal_code = [&](std::string_view code, int n) { return cache->SearchByPostalCode(ctx, source, code, n); };
  }
  if (filter != nullptr) {
    stages.street_may_exist = [filter](std::string_view street) {
      // An unbuilt filter must not veto anything. A Bloom filter may claim a street that is
      // absent, which costs one query, but does not deny one that was added.
      return !filter->IsBuilt() || filter->MayContain(street);
    };
  }
  return Collect(ctx, db, source, parsed, raw_query, limit, stages);
}

// Stage queries --------------------------------------------------------------

lib::Result<SearchResults> searchFTS5WithLimit(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                               std::string_view text, int limit) {
  const std::string phrase = escapeFTS5Query(text);
  return QueryOnce(ctx, db, sql::kFTS5, {phrase, std::int64_t{limit}},
                   [&](Statement& rows) { return scanAddressRowsWithScore(rows, source); });
}

lib::Result<SearchResults> searchByPostalCode(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                              std::string_view code, int limit) {
  // The code is bound as it is and as a prefix pattern, 110 giving 110%. The rows share one fixed
  // stage score; how much of the code fits is weighed later in the ranking.
  const std::string prefix = std::string(code) + "%";
  return QueryOnce(ctx, db, sql::kPostalCode, {code, prefix, std::int64_t{limit}},
                   [&](Statement& rows) { return scanAddressRows(rows, source, kMatchPostalCode, kPostalCodeScore); });
}

lib::Result<SearchResults> searchByStreetAndNumber(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                                   const ParsedAddress& parsed, int limit) {
  const std::string pattern = "%" + NormalizeStreet(parsed.Street) + "%";
  const std::string& house = parsed.HouseNumber;
  const std::string& orientation = parsed.OrientationNum;
  auto read = [&](Statement& rows) { return scanAddressRows(rows, source, kMatchStreetNumber, kStreetNumberScore); };
  const std::int64_t n = limit;
  // With an orientation number both numbers are compared with both columns. Without one the
  // shorter statement serves, and with no number at all the database is not asked.
  if (!orientation.empty())
    return QueryOnce(ctx, db, kStreetNumberBoth, {pattern, house, house, orientation, orientation, n}, read);
  if (house.empty()) return SearchResults{};
  return QueryOnce(ctx, db, kStreetNumberOne, {pattern, house, house, n}, read);
}

std::vector<std::string> streetPrefixPatterns(std::string_view normalized_street) {
  std::vector<std::string> out;
  // The normal form separates its words by single blanks.
  for (const std::string& word : lib::Split(normalized_street, " ")) {
    // Lengths are in bytes of the normal form. Short words such as "na" would match too many
    // streets, and an empty word drops out here too.
    if (word.size() <= 2) continue;
    // Only the start of a word has to fit, so "vinohradsky" gives %vino% and still reads
    // "vinohradska"; the later difference is left to the similarity score.
    out.push_back("%" + word.substr(0, word.size() > 6 ? 4 : 3) + "%");
  }
  return out;
}

lib::Result<SearchResults> searchByPrefixWithLevenshtein(const lib::ContextPtr& ctx, Database& db,
                                                         const std::string& source, std::string_view street,
                                                         int limit) {
  const std::string t = NormalizeStreet(street);
  if (t.size() < 3) return SearchResults{};
  const std::vector<std::string> patterns = streetPrefixPatterns(t);
  // Three bytes can still hold no usable word, as in "u 5", and the statement would then have a
  // WHERE without a condition.
  if (patterns.empty()) return SearchResults{};
  // Only the fixed condition texts enter the statement; every value is bound.
  std::string text = "SELECT DISTINCT " + sql::kAddressColumns + " FROM addresses WHERE ";
  std::vector<Param> params;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    text += i == 0 ? "search_street LIKE ?" : " OR search_street LIKE ?";
    // The pattern list outlives the query below, so the views bound here stay valid.
    params.emplace_back(std::string_view(patterns[i]));
  }
  text += " LIMIT ?";
  // This limits the rows read before scoring, not the results. The multiplication is done in 64
  // bits, so a large limit does not overflow an int.
  params.emplace_back(std::int64_t{kSimilarityRowsPerResult} * limit);
  return QueryOnce(ctx, db, text, params, [&](Statement& rows) -> lib::Result<SearchResults> {
    std::map<std::int64_t, SearchResult> kept;
    for (;;) {
      auto row = rows.Step();
      if (!row.ok()) return row.error();
      if (!*row) break;
      auto a = readAddressRow(rows);
      if (!a.ok()) continue;  // an unreadable row is skipped
      const double score = CalculateLevenshteinScore(t, a->SearchStreet);
      if (score < kMinSimilarity) continue;
      auto it = kept.find(a->ID);
      // One id keeps its best score, and an equal score leaves the first row in place.
      if (it != kept.end() && it->second.Score >= score) continue;
      const std::int64_t id = a->ID;
      kept.insert_or_assign(
          id,
          SearchResult{
              .Address = std::move(*a), .Source = source, .Score = score, .MatchType = std::string(kMatchLevenshtein)});
    }
    SearchResults out;
    out.reserve(kept.size());
    for (auto& [id, r] : kept) out.push_back(std::move(r));
    // The map hands the rows over by id, and a stable sort keeps that order among equal scores, so
    // ties come out the same each time.
    std::stable_sort(out.begin(), out.end(),
                     [](const SearchResult& x, const SearchResult& y) { return x.Score > y.Score; });
    if (std::cmp_greater(out.size(), limit)) out.resize(static_cast<std::size_t>(std::max(limit, 0)));
    return out;
  });
}

// Ranking --------------------------------------------------------------------

std::vector<SmartSearchResult> scoreAndRankCandidates(const Candidates& candidates, const ParsedAddress& parsed,
                                                      int limit, double min_score) {
  std::vector<SmartSearchResult> kept;
  for (const auto& [id, candidate] : candidates) {
    const Address& a = candidate.Address;
    // The candidate is copied because the map is const. The pointer is borrowed from the caller.
    SmartSearchResult r{.Result = candidate, .ParsedQuery = &parsed};
    double score = kStageWeight * candidate.Score;
    if (!parsed.Street.empty() && !a.Street.empty()) {
      const double s = calculateFieldScore(parsed.Street, a.Street);
      r.MatchDetails["street"] = s;
      score += kStreetWeight * s;
    }
    // The number is scored even when the query has none; it then counts as a neutral 0.5 and adds
    // 0.125.
    const double n = scoreNumberMatch(parsed, a);
    r.MatchDetails["number"] = n;
    score += kNumberWeight * n;
    if (!parsed.City.empty() && !a.Municipality.empty()) {
      const double c = calculateFieldScore(parsed.City, a.Municipality);
      r.MatchDetails["city"] = c;
      score += kCityWeight * c;
      if (!a.MunicipalPart.empty()) {
        const double p = calculateFieldScore(parsed.City, a.MunicipalPart);
        if (p > c) {
          r.MatchDetails["city"] = p;
          // Adds only the difference, so the city counts once with the better of the two names.
          // "Nové Město" against Praha, Nové Město ends at 0.15 × 1.0, whatever the municipality
          // gave.
          score += kCityWeight * (p - c);
        }
      }
    }
    if (!parsed.PostalCode.empty() && !a.PostalCode.empty()) {
      const double z = scorePostalCodeMatch(parsed.PostalCode, a.PostalCode);
      r.MatchDetails["postalCode"] = z;
      score += kPostalCodeWeight * z;
      // Comparing with == is sound here: equal codes return the literal 1.0, and a mere prefix
      // gives a ratio below it.
      if (z == 1.0) score += kExactPostalCodeBonus;
    }
    if (!parsed.District.empty() && !a.District.empty()) {
      const double d = calculateFieldScore(parsed.District, a.District);
      r.MatchDetails["district"] = d;
      score += kDistrictWeight * d;
    }
    // Scales the whole sum, not just the number part. "Dlouhá 5, Praha" against Dlouhá without
    // numbers at stage score 0.7: (0.21 + 0.25 + 0.025 + 0.15) × 0.7 = 0.4445.
    if (!parsed.HouseNumber.empty() && a.HouseNumber.empty() && a.OrientationNum.empty()) score *= kNoNumberFactor;
    score = std::min(score, 1.0);
    if (score < min_score) continue;
    r.CombinedScore = score;
    kept.push_back(std::move(r));
  }
  std::stable_sort(kept.begin(), kept.end(), [](const SmartSearchResult& x, const SmartSearchResult& y) {
    return x.CombinedScore > y.CombinedScore;
  });
  // Needs the sorted order from above. Cutting by gap before the limit does not change which
  // result is best.
  kept = filterByScoreGap(std::move(kept));
  // A negative limit compares as smaller than any size and ends as an empty list.
  if (std::cmp_greater(kept.size(), limit)) kept.resize(static_cast<std::size_t>(std::max(limit, 0)));
  return kept;
}

std::vector<SmartSearchResult> filterByScoreGap(std::vector<SmartSearchResult> sorted) {
  if (sorted.size() < 2) return sorted;
  const double top = sorted.front().CombinedScore;
  // The better the best result, the narrower the band. A top of 0.86 sets the bar at 0.731, which
  // drops 0.725; a top of 0.5 keeps everything from 0.3 up. A score equal to the bar stays.
  double threshold = 0.6 * top;
  if (top >= 0.9) {
    threshold = 0.95 * top;
  } else if (top >= 0.75) {
    threshold = 0.85 * top;
  } else if (top >= 0.6) {
    threshold = 0.75 * top;
  }
  std::erase_if(sorted, [threshold](const SmartSearchResult& r) { return r.CombinedScore < threshold; });
  return sorted;
}

// Compares normal forms, so case and accents do not count. A query contained in the candidate
// scores higher than the reverse: "Praha" against "Praha 1" gives 0.7 + 0.2 × 5/7, about 0.843,
// and swapped about 0.743.
double calculateFieldScore(std::string_view query_value, std::string_view candidate_value) {
  if (query_value.empty() || candidate_value.empty()) return 0;
  const std::string q = NormalizeForSearch(query_value);
  const std::string c = NormalizeForSearch(candidate_value);
  if (q == c) return 1.0;
  // No division by zero: an empty form is contained in the other, so c is
  // not empty in the first case, nor q in the second.
  if (c.find(q) != std::string::npos) return 0.7 + 0.2 * static_cast<double>(q.size()) / static_cast<double>(c.size());
  if (q.find(c) != std::string::npos) return 0.6 + 0.2 * static_cast<double>(c.size()) / static_cast<double>(q.size());
  const double lev = CalculateLevenshteinScore(q, c);
  const std::size_t shorter = std::min(q.size(), c.size());
  if (shorter <= 3) return lev;
  const std::size_t half = shorter / 2;
  // An equal first half lifts the similarity without passing 1. "dlouha" and "dlouhy" share "dlo",
  // so 5/6 becomes (0.3 + 0.833) / 1.3, about 0.872; "hlouha" stays at 5/6.
  if (q.compare(0, half, c, 0, half) == 0) return (0.3 + lev) / 1.3;
  return lev;
}

std::string extractNumericPart(std::string_view text) {
  auto is_digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  auto first = std::find_if(text.begin(), text.end(), is_digit);
  // Takes the first run of ASCII digits, "A12B3" giving "12". Without digits both ends meet and
  // the result is empty.
  auto last = std::find_if_not(first, text.end(), is_digit);
  return std::string(first, last);
}

// Checks the pairs from the best fit down and returns at the first that holds, so the order of the
// tests is part of the rule. Trimming and upper-casing make " 12a " equal 12A.
double scoreNumberMatch(const ParsedAddress& parsed, const Address& a) {
  const std::string qh = UpperTrimmed(parsed.HouseNumber);
  const std::string qo = UpperTrimmed(parsed.OrientationNum);
  const std::string ch = UpperTrimmed(a.HouseNumber);
  const std::string co = UpperTrimmed(a.OrientationNum);
  const bool has_qh = !qh.empty();
  const bool has_qo = !qo.empty();
  if (!has_qh && !has_qo) return 0.5;
  if (has_qh && has_qo && qh == ch && qo == co) return 1.0;
  if (has_qh && !has_qo) {
    if (qh == ch) return 1.0;
    if (qh == co) return 0.95;
    const std::string num = extractNumericPart(qh);
    if (num == extractNumericPart(ch)) return 0.8;
    if (num == extractNumericPart(co)) return 0.75;
  }
  if (has_qh && has_qo) {
    // A full match has returned above, so the orientation numbers differ here. A candidate without
    // one does not contradict the query and gets 0.7; 681/19 against 681/18 gets 0.5.
    if (qh == ch) return co.empty() ? 0.7 : 0.5;
    if (qh == co && qo == ch) return 0.85;
  }
  if (!has_qh && has_qo) {
    if (qo == co) return 1.0;
    if (qo == ch) return 0.9;
  }
  return 0.1;
}

double scorePostalCodeMatch(std::string_view query_code, std::string_view candidate_code) {
  auto clean = [](std::string_view s) {
    std::string out;
    for (char ch : s)
      if (ch != ' ' && ch != '-') out.push_back(ch);
    return out;
  };
  const std::string q = clean(query_code);
  const std::string c = clean(candidate_code);
  if (q == c) return 1.0;
  const std::string& shorter = q.size() <= c.size() ? q : c;
  const std::string& longer = q.size() <= c.size() ? c : q;
  // A prefix scores by its share of the longer code: 110 of 11000 gives 3/5 = 0.6, in either
  // direction, and an empty code gives 0. Equal codes have returned, so the longer one is not
  // empty and the division holds.
  if (longer.compare(0, shorter.size(), shorter) == 0)
    return static_cast<double>(shorter.size()) / static_cast<double>(longer.size());
  return 0;
}

}  // namespace kestova::addressdb
