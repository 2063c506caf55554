/*
 * Runs address searches over SQLite, through the full-text index where possible and a LIKE scan
 * otherwise, and turns the rows into scored results. The entry points refuse a null database,
 * answer an empty query with no results, and either hand over to the smart search or normalise the
 * query and run it directly or through the cache. The SQL texts and the row readers are tied
 * together by column position: columns 0 to 12 are the address in the order of kAddressColumns,
 * and full-text queries add the score as column 13.
 */
#include "server/addressdb/db/search.h"

#include <algorithm>
#include <utility>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "server/addressdb/db/normalize.h"
#include "server/addressdb/db/search_cache.h"
#include "server/addressdb/db/smart_search.h"

namespace kestova::addressdb {
namespace {

// Minimum combined score of the smart search behind the plain entry points.
constexpr double kSmartMinScore = 0.3;
// Results the row readers make room for at once.
constexpr std::size_t kResultsReserve = 32;

// bm25() gives better matches lower values, so the sign is turned and a descending sort puts the
// best first. `condition` becomes part of the SQL text and must be a constant; values come in
// through its "?", with the limit as the last parameter.
std::string FTSSelect(std::string_view condition) {
  return "SELECT a.id, a.region, a.district, a.municipality, a.municipal_part, a.street, a.house_number, "
         "a.orientation_num, a.postal_code, a.search_street, a.search_city, a.search_full, a.source_id, "
         "-bm25(addresses_fts) as score FROM addresses_fts f JOIN addresses a ON f.rowid = a.id WHERE " +
         std::string(condition) + " ORDER BY score DESC LIMIT ?";
}

}  // namespace

const lib::Error& ErrNoDatabase() {
  static const lib::Error err("database not initialized");
  return err;
}

namespace sql {
// Must stay above kLikeFallback and kPostalCode, which read it while they are being initialised,
// in order of definition. Moving a column here means changing FTSSelect and readAddressRow as
// well.
const std::string kAddressColumns =
    "id, region, district, municipality, municipal_part, street, house_number, orientation_num, postal_code, "
    "search_street, search_city, search_full, source_id";
const std::string kFTS5 = FTSSelect("addresses_fts MATCH ?");
// The bound value is appended to the column filter inside SQL, so a quoted phrase such as "nova"
// in quotes becomes search_street:"nova" and looks at that column alone.
const std::string kFTS5Street = FTSSelect("addresses_fts MATCH 'search_street:' || ?");
const std::string kFTS5City = FTSSelect("addresses_fts MATCH 'search_city:' || ?");
// Takes the pattern three times and then the limit. Without an ORDER BY, which rows survive the
// limit is up to SQLite.
const std::string kLikeFallback = "SELECT " + kAddressColumns +
                                  " FROM addresses WHERE search_full LIKE ? OR search_city LIKE ? OR "
                                  "search_street LIKE ? LIMIT ?";
const std::string kPostalCode =
    "SELECT " + kAddressColumns + " FROM addresses WHERE postal_code = ? OR postal_code LIKE ? LIMIT ?";
}  // namespace sql

const lib::RecordInfo& SearchResult::Describe() {
  using Self = SearchResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("SearchResult")
                                          .KESTOVA_FIELD(Address, "Address", kAlways)
                                          .KESTOVA_FIELD(Source, "Source", kAlways)
                                          .KESTOVA_FIELD(Score, "Score", kAlways)
                                          .KESTOVA_FIELD(MatchType, "MatchType", kAlways)
                                          .Build();
  return info;
}

// Entry points ---------------------------------------------------------------

lib::Result<SearchResults> SearchInDatabase(const lib::ContextPtr& ctx, SharedDatabase db, const std::string& source,
                                            std::string_view query, const SearchOptions& opts) {
  if (!db) return ErrNoDatabase();
  if (query.empty()) return SearchResults{};
  // The smart search gets the query as typed, before any normalisation here.
  if (opts.SmartSearch) return SmartSearch(ctx, std::move(db), source, query, opts.Limit, kSmartMinScore);
  const std::string q = NormalizeForSearch(query);
  // A query such as "---" normalises to nothing. Without this check the LIKE fallback would search
  // for "%%", which matches any text.
  if (q.empty()) return SearchResults{};
  auto r = searchFTS5(ctx, *db, source, q, opts.Limit);
  // The fallback runs when the full-text query fails, for instance because the index is absent. A
  // successful search with no rows is returned as it is.
  if (r.ok()) return r;
  return searchLikeFallback(ctx, *db, source, q, opts.Limit);
}

lib::Result<SearchResults> SearchInDatabaseCached(const lib::ContextPtr& ctx, SharedDatabase db,
                                                  std::shared_ptr<SearchCache> cache,
                                                  std::shared_ptr<StreetBloomFilter> filter, const std::string& source,
                                                  std::string_view query, const SearchOptions& opts) {
  if (!db) return ErrNoDatabase();
  if (query.empty()) return SearchResults{};
  if (opts.SmartSearch) {
    return SmartSearchCached(ctx, std::move(db), std::move(cache), std::move(filter), source, query, opts.Limit,
                             kSmartMinScore);
  }
  const std::string q = NormalizeForSearch(query);
  if (q.empty()) return SearchResults{};
  if (cache) {
    // A cache without full-text support goes straight to LIKE, and one whose full-text query fails
    // ends up there too.
    if (cache->HasFTS5()) {
      auto r = cache->SearchFTS5(ctx, source, q, opts.Limit);
      if (r.ok()) return r;
    }
    return cache->SearchLikeFallback(ctx, source, q, opts.Limit);
  }
  // Without a cache this path does not try FTS5, unlike SearchInDatabase.
  return searchLikeFallback(ctx, *db, source, q, opts.Limit);
}

lib::Result<SearchResults> searchFTS5(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                      std::string_view normalized, int limit) {
  // The query becomes one quoted phrase, so its words must stand next to each other in this order.
  // Parameters hold text as a string_view, so the string must live until QueryOnce returns.
  const std::string phrase = escapeFTS5Query(normalized);
  return QueryOnce(ctx, db, sql::kFTS5, {phrase, std::int64_t{limit}},
                   [&](Statement& rows) { return scanAddressRowsWithScore(rows, source); });
}

lib::Result<SearchResults> searchLikeFallback(const lib::ContextPtr& ctx, Database& db, const std::string& source,
                                              std::string_view normalized, int limit) {
  // "nova" becomes "%nova%". The text must already be normalised: that has turned "%" and "_" into
  // blanks, which LIKE would otherwise read as wildcards.
  const std::string pattern = "%" + std::string(normalized) + "%";
  return QueryOnce(ctx, db, sql::kLikeFallback, {pattern, pattern, pattern, std::int64_t{limit}},
                   [&](Statement& rows) { return scanAddressRows(rows, source, kMatchContains, kContainsScore); });
}

// Scores ---------------------------------------------------------------------

std::string escapeFTS5Query(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (char c : text) {
    // A quote inside an FTS5 string is written twice, so a"b becomes "a""b" and cannot end the
    // phrase early.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

double normalizeScore(double rank) {
  // Written as a negation so that NaN takes this branch along with zero and negative ranks.
  if (!(rank > 0)) return 0.1;
  // Squeezes an open-ended rank into the range below 1 while keeping the order: 10 gives 10/20 =
  // 0.5 and 30 gives 30/40 = 0.75.
  return std::min(rank / (10 + rank), 1.0);
}

// Counts edits between bytes, not characters, so replacing "a" with the two-byte "á" costs 2. Two
// rows of the table are enough, because each cell needs just the row above and the cell to its
// left.
int levenshteinDistance(std::string_view a, std::string_view b) {
  if (a.empty()) return static_cast<int>(b.size());
  if (b.empty()) return static_cast<int>(a.size());
  std::vector<int> prev(b.size() + 1), cur(b.size() + 1);
  // The row for an empty prefix of `a`: reaching j bytes of `b` takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The cheapest of dropping a byte of `a`, inserting a byte of `b`, and keeping or replacing
      // one.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    // The finished row becomes `prev`, which is why the result is read from there after the loop.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

double CalculateLevenshteinScore(std::string_view a, std::string_view b) {
  // Also covers two empty strings, which would otherwise divide zero by zero below.
  if (a == b) return 1.0;
  const std::size_t longer = std::max(a.size(), b.size());
  // "nova" and "novy" differ in one of 4 bytes, which gives 1 - 1/4 = 0.75. If one side is empty
  // the distance equals the longer length and the score is 0.
  return 1.0 - static_cast<double>(levenshteinDistance(a, b)) / static_cast<double>(longer);
}

// Rows -----------------------------------------------------------------------

lib::Status BindParams(Statement& stmt, const std::vector<Param>& params) {
  // SQLite numbers parameters from 1, while the columns read below start at 0. The first failed
  // bind ends the loop and leaves the later parameters unset.
  int index = 1;
  for (const Param& p : params) {
    lib::Status st = std::holds_alternative<std::string_view>(p) ? stmt.BindText(index, std::get<std::string_view>(p))
                                                                 : stmt.BindInt64(index, std::get<std::int64_t>(p));
    if (!st.ok()) return st;
    ++index;
  }
  return {};
}

lib::Status BindParams(Statement& stmt, std::initializer_list<Param> params) {
  return BindParams(stmt, std::vector<Param>(params));
}

lib::Result<Address> readAddressRow(const Statement& row) {
  Address a;
  a.ID = row.ColumnInt64(0);
  // Text that must not be NULL: the loader always writes a string.
  const std::pair<int, std::string*> required[] = {
      {1, &a.Region},      {2, &a.District},       {3, &a.Municipality}, {4, &a.MunicipalPart}, {5, &a.Street},
      {6, &a.HouseNumber}, {7, &a.OrientationNum}, {8, &a.PostalCode},   {12, &a.SourceID},
  };
  for (const auto& [index, field] : required) {
    // One NULL fails the whole row, and the error names the column.
    if (row.ColumnIsNull(index)) {
      return lib::Errorf("failed to read column %s: NULL where text is required", row.ColumnName(index));
    }
    *field = row.ColumnText(index);
  }
  // The search columns are read without the NULL check, so a NULL here is not reported as an
  // error.
  a.SearchStreet = row.ColumnText(9);
  a.SearchCity = row.ColumnText(10);
  a.SearchFull = row.ColumnText(11);
  return a;
}

namespace {

// Reads every row; `score` gives each result's score from its row.
template <class Score>
lib::Result<SearchResults> ScanRows(Statement& rows, const std::string& source, std::string_view match_type,
                                    Score score) {
  SearchResults out;
  out.reserve(kResultsReserve);
  for (;;) {
    auto row = rows.Step();
    if (!row.ok()) {
      rows.Reset();
      return row.error();
    }
    if (!*row) break;
    auto a = readAddressRow(rows);
    if (!a.ok()) {
      rows.Reset();
      return a.error();
    }
    // The score is taken here while the statement still stands on this row; the next Step would
    // move it on.
    out.push_back(SearchResult{
        .Address = std::move(*a), .Source = source, .Score = score(rows), .MatchType = std::string(match_type)});
  }
  rows.Reset();
  return out;
}

}  // namespace

lib::Result<SearchResults> scanAddressRows(Statement& rows, const std::string& source, std::string_view match_type,
                                           double score) {
  return ScanRows(rows, source, match_type, [score](const Statement&) { return score; });
}

lib::Result<SearchResults> scanAddressRowsWithScore(Statement& rows, const std::string& source) {
  // Column 13 exists in the FTSSelect queries alone; rows selected through kAddressColumns end at
  // 12 and belong to scanAddressRows.
  return ScanRows(rows, source, kMatchFTS5, [](const Statement& row) { return normalizeScore(row.ColumnDouble(13)); });
}

}  // namespace kestova::addressdb
