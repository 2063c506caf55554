// The prepared search statements of one open address database.
//
//   auto cache = addressdb::NewSearchCache(db);   // fails without the substring or postal code statement
//   if (cache.ok() && (*cache)->HasFTS5()) ...
//   auto r = (*cache)->SearchByPostalCode(ctx, "ruian", "110", 20);
//   (*cache)->Close();                            // later calls: ErrDatabaseClosed()
//
// A prepared statement belongs to one connection and is never stepped by two
// threads, so the cache keeps one set of the five statements per pooled
// connection: NewSearchCache prepares the first set (which decides HasFTS5),
// every other connection gets its set when a search first borrows it. A
// search borrows a connection together with its set for the whole read, so
// Close never waits for a search: it marks the cache closed, finalises the
// sets of idle connections at once, and each other set when its borrower
// gives the connection back. Any number of threads may use one cache.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/error.h"
#include "server/addressdb/db/search.h"

namespace kestova::addressdb {

class SearchCache {
 public:
  ~SearchCache();  // closes
  SearchCache(const SearchCache&) = delete;
  SearchCache& operator=(const SearchCache&) = delete;

  // Text: a normalised query, street or city, turned into a phrase here.
  lib::Result<SearchResults> SearchFTS5(const lib::ContextPtr& ctx, const std::string& source, std::string_view text,
                                        int limit);
  // Limited to search_street or search_city; over all columns when the
  // database lacks their statement.
  lib::Result<SearchResults> SearchFTS5Street(const lib::ContextPtr& ctx, const std::string& source,
                                              std::string_view text, int limit);
  lib::Result<SearchResults> SearchFTS5City(const lib::ContextPtr& ctx, const std::string& source,
                                            std::string_view text, int limit);
  // "contains", 0.7.
  lib::Result<SearchResults> SearchLikeFallback(const lib::ContextPtr& ctx, const std::string& source,
                                                std::string_view text, int limit);
  // The code itself or any code that begins with it: "postal_code", 0.5.
  lib::Result<SearchResults> SearchByPostalCode(const lib::ContextPtr& ctx, const std::string& source,
                                                std::string_view code, int limit);
  // The database has the all-columns full-text statement; false once closed.
  bool HasFTS5() const;
  // A second Close returns no error.
  lib::Status Close();

  const SharedDatabase& db() const { return db_; }

 private:
  friend lib::Result<std::shared_ptr<SearchCache>> NewSearchCache(SharedDatabase db);
  enum class Which { kFTS5, kFTS5Street, kFTS5City, kLikeFallback, kPostalCode };
  SearchCache(SharedDatabase db, std::shared_ptr<std::atomic<bool>> closed, bool has_fts5)
      : db_(std::move(db)), closed_(std::move(closed)), has_fts5_(has_fts5) {}
  lib::Result<SearchResults> Run(const lib::ContextPtr& ctx, Which which, const std::string& source,
                                 std::string_view text, int limit);

  const SharedDatabase db_;
  // Shared with the sets on the connections, which may outlive the cache.
  const std::shared_ptr<std::atomic<bool>> closed_;
  const bool has_fts5_;
};

lib::Result<std::shared_ptr<SearchCache>> NewSearchCache(SharedDatabase db);

}  // namespace kestova::addressdb
