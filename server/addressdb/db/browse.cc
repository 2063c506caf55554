/*
 * Serves one page of addresses for a listing, either by id straight from the table or out of the
 * smart search's results. BrowseDatabase brings the options into range and stores them in the
 * result, and one of the two helpers then reads Offset, Limit and Query from there and fills in
 * the rows and the total. On an error the partly filled result is dropped and the error alone is
 * returned.
 */
#include "server/addressdb/db/browse.h"

#include <algorithm>
#include <utility>

#include "lib/format.h"
#include "lib/record_builder.h"
#include "server/addressdb/db/smart_search.h"
#include "server/addressdb/db/statement.h"

namespace kestova::addressdb {
namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;
constexpr double kBrowseMinScore = 0.2;

const std::string kCount = "SELECT COUNT(*) FROM addresses";
// The order by id is what keeps successive pages from overlapping. The search columns and the
// import time are not selected, so listed addresses carry those members' defaults.
const std::string kPage =
    "SELECT id, region, district, municipality, municipal_part, street, house_number, orientation_num, "
    "postal_code, source_id FROM addresses ORDER BY id LIMIT ? OFFSET ?";

// The search is asked for everything up to the end of the page, and the page is cut from that.
// Offset 100 with limit 50 asks for 150 results and returns those from 100 on. Offset 9,950 with
// limit 100 is capped at 10,000, which leaves at most 50 rows. TotalCount is the number of results
// the search gave back for this request.
lib::Status BrowseByQuery(const lib::ContextPtr& ctx, SharedDatabase db, BrowseResult& out) {
  // Offset is at least 0 and Limit at most 1000: no overflow once the
  // offset is below the cap.
  const std::int64_t want = out.Offset >= kBrowseMaxSearchResults
                                ? kBrowseMaxSearchResults
                                : std::min(out.Limit + out.Offset, kBrowseMaxSearchResults);
  auto r = SmartSearch(ctx, std::move(db), "", out.Query, static_cast<int>(want), kBrowseMinScore);
  if (!r.ok()) return lib::Errorf("smart search failed: %w", r.error());
  const auto count = static_cast<std::int64_t>(r->size());
  out.TotalCount = count;
  // Created even without results, so a query that finds nothing gives an empty list and not null.
  out.Addresses.emplace();
  if (out.Offset >= count) return {};
  const std::int64_t end = std::min(count, out.Offset + out.Limit);  // Offset < count <= 10,000 here
  for (std::int64_t i = out.Offset; i < end; ++i) out.Addresses->push_back(std::move((*r)[i].Address));
  return {};
}

lib::Status BrowseAll(const lib::ContextPtr& ctx, Database& db, BrowseResult& out) {
  // One connection serves both statements, but no transaction spans them, so a write in between
  // can make the total differ from the page.
  auto lease = db.Borrow(ctx);
  if (!lease.ok()) return lib::Errorf("failed to count records: %w", lease.error());
  {
    auto count = Statement::Prepare(**lease, kCount);
    if (!count.ok()) return lib::Errorf("failed to count records: %w", count.error());
    auto row = count->Step();
    if (!row.ok()) return lib::Errorf("failed to count records: %w", row.error());
    out.TotalCount = *row ? count->ColumnInt64(0) : 0;
  }
  auto rows = Statement::Prepare(**lease, kPage);
  if (!rows.ok()) return lib::Errorf("failed to query addresses: %w", rows.error());
  if (lib::Status st = BindParams(*rows, {out.Limit, out.Offset}); !st.ok())
    return lib::Errorf("failed to query addresses: %w", st.error());
  for (;;) {
    auto row = rows->Step();
    if (!row.ok()) return lib::Errorf("error iterating rows: %w", row.error());
    if (!*row) break;
    // A NULL municipality fails the whole listing, not just its row; the check is made before the
    // columns are copied.
    if (rows->ColumnIsNull(3)) {
      return lib::Errorf("failed to scan address: %w",
                         lib::Error("failed to read column municipality: NULL where text is required"));
    }
    Address a;
    a.ID = rows->ColumnInt64(0);
    a.Region = rows->ColumnText(1);
    a.District = rows->ColumnText(2);
    a.Municipality = rows->ColumnText(3);
    a.MunicipalPart = rows->ColumnText(4);
    a.Street = rows->ColumnText(5);
    a.HouseNumber = rows->ColumnText(6);
    a.OrientationNum = rows->ColumnText(7);
    a.PostalCode = rows->ColumnText(8);
    a.SourceID = rows->ColumnText(9);
    // Created with the first row, so a page without rows leaves the list absent.
    if (!out.Addresses) out.Addresses.emplace();
    out.Addresses->push_back(std::move(a));
  }
  return {};
}

}  // namespace

const lib::RecordInfo& BrowseResult::Describe() {
  using Self = BrowseResult;
  static const lib::RecordInfo info = lib::RecordBuilder<Self>("BrowseResult")
                                          .KESTOVA_FIELD(Addresses, "results", kAlways)
                                          .KESTOVA_FIELD(TotalCount, "totalCount", kAlways)
                                          .KESTOVA_FIELD(Offset, "offset", kAlways)
                                          .KESTOVA_FIELD(Limit, "limit", kAlways)
                                          .KESTOVA_FIELD(Query, "query", kAlways)
                                          .Build();
  return info;
}

// The result reports the values in use, not those asked for: a limit of 0 comes back as 100, 5000
// as 1000, and an offset of -3 as 0. A null database is refused before anything is read.
lib::Result<BrowseResult> BrowseDatabase(const lib::ContextPtr& ctx, SharedDatabase db, const BrowseOptions& opts) {
  if (!db) return ErrNoDatabase();
  BrowseResult out;
  out.Offset = std::max<std::int64_t>(opts.Offset, 0);
  out.Limit = opts.Limit <= 0 ? kDefaultLimit : std::min(opts.Limit, kMaxLimit);
  out.Query = opts.Query;
  lib::Status st = out.Query.empty() ? BrowseAll(ctx, *db, out) : BrowseByQuery(ctx, std::move(db), out);
  if (!st.ok()) return st.error();
  return out;
}

}  // namespace kestova::addressdb
