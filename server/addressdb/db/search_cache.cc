/*
 * Runs the five prepared search statements of an address database, with one set of them per pooled
 * connection. A set lives in the connection's state under the address of its cache's closed flag,
 * so several caches can use the same connection. A search borrows a connection, finds or prepares
 * the set there, binds the text and reads the rows, and keeps the borrow until the read is over.
 * Closing raises the flag and prunes idle connections; a borrowed connection keeps its set until
 * it is given back.
 */
#include "server/addressdb/db/search_cache.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

namespace kestova::addressdb {
namespace {

// One connection's statements of one cache, in the order of SearchCache::Which.
using StatementSet = std::array<std::optional<Statement>, 5>;
constexpr std::size_t kFirstRequired = 3;  // the substring and postal code statements

// Indexed by the value of Which, so the order must match that enum, and the full-text statements
// must stay below kFirstRequired.
const std::string* const kTexts[] = {&sql::kFTS5, &sql::kFTS5Street, &sql::kFTS5City, &sql::kLikeFallback,
                                     &sql::kPostalCode};

// The sets of every cache that has searched on this connection, by the
// cache's closed flag; a closed cache's set goes when the connection is
// given back or lies idle during the close.
class SearchStatements : public ConnectionState {
 public:
  // Sharing the flag keeps its address, which is the map key, from being reused by a later cache
  // while this set still exists.
  struct Entry {
    std::shared_ptr<const std::atomic<bool>> closed;
    StatementSet set;
  };
  std::map<const void*, Entry> sets;

  void Prune() override {
    std::erase_if(sets, [](const auto& kv) { return kv.second.closed->load(); });
  }
};

// The full-text statements may be missing (no index); the other two may not.
lib::Result<StatementSet> PrepareSet(Connection& conn) {
  StatementSet set;
  for (std::size_t i = 0; i < set.size(); ++i) {
    // A failure at index 0 to 2 leaves that slot empty and the loop goes on; at 3 or 4 it fails
    // the whole set.
    auto stmt = Statement::Prepare(conn, *kTexts[i], /*persistent=*/true);
    if (stmt.ok()) {
      set[i].emplace(std::move(*stmt));
    } else if (i >= kFirstRequired) {
      return stmt.error();
    }
  }
  return set;
}

}  // namespace

lib::Result<std::shared_ptr<SearchCache>> NewSearchCache(SharedDatabase db) {
  if (!db) return ErrNoDatabase();
  auto lease = db->Borrow(lib::Background());
  if (!lease.ok()) return lease.error();
  auto set = PrepareSet(**lease);
  if (!set.ok()) return set.error();
  const bool has_fts5 = (*set)[0].has_value();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  (*lease)->State<SearchStatements>().sets.emplace(closed.get(), SearchStatements::Entry{closed, std::move(*set)});
  // The constructor is private, so make_shared cannot reach it; this friend function can.
  return std::shared_ptr<SearchCache>(new SearchCache(std::move(db), std::move(closed), has_fts5));
}

SearchCache::~SearchCache() { (void)Close(); }

bool SearchCache::HasFTS5() const { return has_fts5_ && !closed_->load(); }

lib::Status SearchCache::Close() {
  // The exchange gives the old value, so only the first close prunes. The flag must be up before
  // that, because Prune drops only sets whose flag is set.
  if (closed_->exchange(true)) return {};
  db_->PruneIdleState();
  return {};
}

lib::Result<SearchResults> SearchCache::Run(const lib::ContextPtr& ctx, Which which, const std::string& source,
                                            std::string_view text, int limit) {
  if (closed_->load()) return ErrDatabaseClosed();
  auto lease = db_->Borrow(ctx);
  if (!lease.ok()) return lease.error();
  auto& sets = (*lease)->State<SearchStatements>().sets;
  auto it = sets.find(closed_.get());
  if (it == sets.end()) {
    auto set = PrepareSet(**lease);
    if (!set.ok()) return set.error();
    it = sets.emplace(closed_.get(), SearchStatements::Entry{closed_, std::move(*set)}).first;
  }
  // A close that came while this search waited for its connection.
  if (closed_->load()) return ErrDatabaseClosed();
  StatementSet& set = it->second.set;
  auto index = static_cast<std::size_t>(which);
  // Street and city searches take the all-columns statement in slot 0 when their own is missing.
  // The value of which stays as it was, since all three bind and read alike.
  if (!set[index] && (which == Which::kFTS5Street || which == Which::kFTS5City)) index = 0;
  if (!set[index]) return ErrDatabaseClosed();
  Statement& stmt = *set[index];

  // SQLite refuses new bindings on a statement that was stepped and not reset since, as an earlier
  // search may have left it.
  stmt.Reset();
  const std::int64_t n = limit;
  lib::Status bound;
  switch (which) {
    case Which::kFTS5:
    case Which::kFTS5Street:
    case Which::kFTS5City: {
      const std::string phrase = escapeFTS5Query(text);
      bound = BindParams(stmt, {phrase, n});
      break;
    }
    case Which::kLikeFallback: {
      // The text dlouha becomes %dlouha%, bound once for each of the three search columns.
      const std::string pattern = "%" + std::string(text) + "%";
      bound = BindParams(stmt, {pattern, pattern, pattern, n});
      break;
    }
    case Which::kPostalCode: {
      // The code 110 is bound as 110 and as 110%, so both 110 and 11000 are found.
      const std::string prefix = std::string(text) + "%";
      bound = BindParams(stmt, {text, prefix, n});
      break;
    }
  }
  if (!bound.ok()) return bound.error();
  switch (which) {
    case Which::kLikeFallback:
      return scanAddressRows(stmt, source, kMatchContains, kContainsScore);
    case Which::kPostalCode:
      return scanAddressRows(stmt, source, kMatchPostalCode, kPostalCodeScore);
    default:
      return scanAddressRowsWithScore(stmt, source);
  }
}

lib::Result<SearchResults> SearchCache::SearchFTS5(const lib::ContextPtr& ctx, const std::string& source,
                                                   std::string_view text, int limit) {
  return Run(ctx, Which::kFTS5, source, text, limit);
}

lib::Result<SearchResults> SearchCache::SearchFTS5Street(const lib::ContextPtr& ctx, const std::string& source,
                                                         std::string_view text, int limit) {
  return Run(ctx, Which::kFTS5Street, source, text, limit);
}

lib::Result<SearchResults> SearchCache::SearchFTS5City(const lib::ContextPtr& ctx, const std::string& source,
                                                       std::string_view text, int limit) {
  return Run(ctx, Which::kFTS5City, source, text, limit);
}

lib::Result<SearchResults> SearchCache::SearchLikeFallback(const lib::ContextPtr& ctx, const std::string& source,
                                                           std::string_view text, int limit) {
  return Run(ctx, Which::kLikeFallback, source, text, limit);
}

lib::Result<SearchResults> SearchCache::SearchByPostalCode(const lib::ContextPtr& ctx, const std::string& source,
                                                           std::string_view code, int limit) {
  return Run(ctx, Which::kPostalCode, source, code, limit);
}

}  // namespace kestova::addressdb
