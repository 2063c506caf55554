// The paged listing of one address database for the administration pages:
// by id without a query, the smart search's results with one.
//
//   auto page = addressdb::BrowseDatabase(ctx, db, {.Query = "", .Offset = 0, .Limit = 50});
//   lib::ToJSON(*page)  // {"results":[...] or null,"totalCount":N,"offset":0,"limit":50,"query":""}
//
// The limit is 1 to 1000 (0 or less gives 100), the offset at least 0. With a
// query the smart search asks for Limit + Offset results, at most 10,000,
// so TotalCount stays at or below 10,000 and a page past that is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "lib/record.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/search.h"

namespace kestova::addressdb {

struct BrowseOptions {
  std::string Query;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
};

struct BrowseResult {
  // Absent (null) for an empty listing without a query.
  std::optional<std::vector<Address>> Addresses;
  std::int64_t TotalCount = 0;
  std::int64_t Offset = 0;
  std::int64_t Limit = 0;
  std::string Query;

  static const lib::RecordInfo& Describe();
};

// Most results a query's listing reaches.
inline constexpr std::int64_t kBrowseMaxSearchResults = 10'000;

lib::Result<BrowseResult> BrowseDatabase(const lib::ContextPtr& ctx, SharedDatabase db, const BrowseOptions& opts);

}  // namespace kestova::addressdb
