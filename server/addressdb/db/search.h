// The plain search of one address database: the query's normal form as one
// full-text phrase, and the substring statement on the three search columns
// when the index cannot answer (no index, or a phrase the trigram index with
// detail=column rejects: anything longer than three characters).
//
//   SearchOptions opts{.Limit = 20};
//   auto r = addressdb::SearchInDatabaseCached(ctx, db, cache, filter, "ruian", "Vodičkova 18", opts);
//   // r->front().MatchType == "contains", Score 0.7
//
// With opts.SmartSearch the smart search answers instead (smart_search.h).
// A running search holds the handle, cache and filter it was given, so a
// close elsewhere never frees them under it. Nothing here logs; a query that
// normalises to nothing gives no results and no error.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/db/statement.h"

namespace kestova::addressdb {

class SearchCache;
class StreetBloomFilter;
using SharedDatabase = std::shared_ptr<Database>;

// Match types.
inline constexpr std::string_view kMatchFTS5 = "fts5";
inline constexpr std::string_view kMatchContains = "contains";
inline constexpr std::string_view kMatchPostalCode = "postal_code";
inline constexpr std::string_view kMatchStreetNumber = "street_number";
inline constexpr std::string_view kMatchLevenshtein = "levenshtein";

// Stage scores of the match types found with a fixed score.
inline constexpr double kContainsScore = 0.7;
inline constexpr double kPostalCodeScore = 0.5;
inline constexpr double kStreetNumberScore = 0.7;

// "database not initialized": a search without a database handle.
const lib::Error& ErrNoDatabase();

struct SearchResult {
  addressdb::Address Address;
  std::string Source;
  double Score = 0;  // 0 to 1, higher is better
  std::string MatchType;

  static const lib::RecordInfo& Describe();
};
using SearchResults = std::vector<SearchResult>;

struct SearchOptions {
  int Limit = 20;      // positive
  int MinResults = 0;  // carried, not consulted
  std::string Source;  // one source; "" for all
  bool SmartSearch = false;
  std::string Country;  // carried, not consulted
};

lib::Result<SearchResults> SearchInDatabase(const lib::ContextPtr& ctx, SharedDatabase db, const std::string& source,
                                            std::string_view query, const SearchOptions& opts);
// As SearchInDatabase, through the cache's statements when there is a cache
// (the full-text one only when the database has the index); without a cache
// the substring statement alone, on the handle.
lib::Result<SearchResults> SearchInDatabaseCached(const lib::ContextPtr& ctx, SharedDatabase db,
                                                  std::shared_ptr<SearchCache> cache,
                                                  std::shared_ptr<StreetBloomFilter> filter, const std::string& source,
                                                  std::string_view query, const SearchOptions& opts);

// The text as one full-text phrase: double quotes doubled, the whole quoted.
std::string escapeFTS5Query(std::string_view text);
// The negated bm25 rank as a score: 0.1 up to 0, else s / (10 + s), at most 1.
double normalizeScore(double rank);

// Byte-wise edit distance (insert, delete, substitute, each 1).
int levenshteinDistance(std::string_view a, std::string_view b);
// 1 for equal texts (both empty included), else 1 - distance / longer length,
// lengths in bytes.
double CalculateLevenshteinScore(std::string_view a, std::string_view b);

// One-off queries on the handle.
lib::Result<SearchResults> searchFTS5(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                      std::string_view normalized, int limit);
lib::Result<SearchResults> searchLikeFallback(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                              std::string_view normalized, int limit);

// The statement texts. Every one selects the thirteen address columns and
// ends with "LIMIT ?".
namespace sql {
extern const std::string kFTS5;
extern const std::string kFTS5Street;
extern const std::string kFTS5City;
extern const std::string kLikeFallback;
extern const std::string kPostalCode;
// The thirteen address columns, for the smart search's own statements.
extern const std::string kAddressColumns;
}  // namespace sql

// Row reading. Rows of the thirteen address columns, each result with the
// given match type and score; the fourteen-column full-text rows get "fts5"
// and normalizeScore of their rank. The first row that cannot be read (NULL
// in a required text column) ends the read with its error and no results;
// so does an error of the statement after the last row.
lib::Result<SearchResults> scanAddressRows(Statement& rows, const std::string& source, std::string_view match_type,
                                           double score);
lib::Result<SearchResults> scanAddressRowsWithScore(Statement& rows, const std::string& source);
// One row of the thirteen address columns.
lib::Result<Address> readAddressRow(const Statement& row);

// A parameter of a statement: text or an integer.
using Param = std::variant<std::string_view, std::int64_t>;
lib::Status BindParams(Statement& stmt, std::initializer_list<Param> params);
lib::Status BindParams(Statement& stmt, const std::vector<Param>& params);

// Prepares `text` on a connection borrowed for the call, binds `params`,
// and hands the statement to `read`; the statement is finalised after.
template <class Read>
auto QueryOnce(const lib::ContextPtr& ctx, Database& db, std::string_view text, const std::vector<Param>& params,
               Read read) -> decltype(read(std::declval<Statement&>())) {
  auto lease = db.Borrow(ctx);
  if (!lease.ok()) return lease.error();
  auto stmt = Statement::Prepare(**lease, text);
  if (!stmt.ok()) return stmt.error();
  if (lib::Status st = BindParams(*stmt, params); !st.ok()) return st.error();
  return read(*stmt);
}

}  // namespace kestova::addressdb
