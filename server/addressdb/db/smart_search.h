// The smart search: a free-text address parsed into street, numbers, city,
// district and postal code, narrow queries that collect candidates, a score
// per candidate from field scores against the parsed query, and a relative
// cut that keeps only the results close to the best.
//
//   auto r = addressdb::SmartSearchCached(ctx, db, cache, filter, "ruian", "Vodičkova 681/18, Praha", 20, 0.3);
//   // the exact address, Score 0.86, MatchType "street_number"
//
// Candidate stages (L the limit): the whole query (3L), the street (2L) and
// the city (L) as full-text phrases, the postal code (L); while fewer than
// 2L candidates are known, street and house number (L), and while fewer
// than L, street prefixes scored by similarity (2L, reading up to 20L rows).
// A stage that fails (a phrase the index rejects, a database error, the
// context ending) only drops out; the search fails only without a handle.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "server/addressdb/db/parse.h"
#include "server/addressdb/db/search.h"

namespace kestova::addressdb {

lib::Result<SearchResults> SmartSearch(const lib::ContextPtr& ctx, SharedDatabase db, const std::string& source,
                                       std::string_view query, int limit, double min_score);
// As SmartSearch, with the cache's statements where it has them, and the
// street stage skipped when a built filter knows the street is absent.
lib::Result<SearchResults> SmartSearchCached(const lib::ContextPtr& ctx, SharedDatabase db,
                                             std::shared_ptr<SearchCache> cache,
                                             std::shared_ptr<StreetBloomFilter> filter, const std::string& source,
                                             std::string_view query, int limit, double min_score);

// One scored candidate inside the ranking.
struct SmartSearchResult {
  SearchResult Result;                         // as its stage found it; Score the stage score
  const ParsedAddress* ParsedQuery = nullptr;  // not serialised
  std::map<std::string, double> MatchDetails;  // "street", "number", "city", "postalCode", "district"
  double CombinedScore = 0;

  static const lib::RecordInfo& Describe();
};

// Candidates by address id; the stage that put an id last decides.
using Candidates = std::map<std::int64_t, SearchResult>;

Candidates getCandidates(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                         const ParsedAddress& parsed, std::string_view raw_query, int limit);
Candidates getCandidatesCached(const lib::ContextPtr& ctx, Database& db, SearchCache* cache, StreetBloomFilter* filter,
                               const std::string& source, const ParsedAddress& parsed, std::string_view raw_query,
                               int limit);

// Stage queries on the handle.
lib::Result<SearchResults> searchFTS5WithLimit(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                               std::string_view text, int limit);
lib::Result<SearchResults> searchByPostalCode(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                              std::string_view code, int limit);
lib::Result<SearchResults> searchByStreetAndNumber(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                                   const ParsedAddress& parsed, int limit);
lib::Result<SearchResults> searchByPrefixWithLevenshtein(const lib::ContextPtr& ctx, Database& db,
                                                         const std::string& source, std::string_view street, int limit);
// The LIKE patterns of the similarity stage for a normalised street: one per
// word longer than 2 bytes, "%" + its first 4 bytes (words over 6 bytes) or
// 3 bytes + "%".
std::vector<std::string> streetPrefixPatterns(std::string_view normalized_street);

// Ranking.
std::vector<SmartSearchResult> scoreAndRankCandidates(const Candidates& candidates, const ParsedAddress& parsed,
                                                      int limit, double min_score);
double calculateFieldScore(std::string_view query_value, std::string_view candidate_value);
double scoreNumberMatch(const ParsedAddress& parsed, const Address& a);
std::string extractNumericPart(std::string_view text);
double scorePostalCodeMatch(std::string_view query_code, std::string_view candidate_code);
// Keeps the results within a band below the best (sorted input, best first).
std::vector<SmartSearchResult> filterByScoreGap(std::vector<SmartSearchResult> sorted);

}  // namespace kestova::addressdb
