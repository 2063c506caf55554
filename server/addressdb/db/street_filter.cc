/*
 * Answers whether a street name may be in the database without running a query. A fill clears the
 * bits, streams the distinct names through Add and sets the built flag last, so until then
 * MayContain rules out no name but the empty one. Add and MayContain derive the same bit positions
 * from the same pair of hashes, so a name that was added is always found, while an absent one may
 * be reported by chance. One shared mutex lets lookups run together and shuts them out only during
 * a write.
 */
#include "server/addressdb/db/street_filter.h"

#include <algorithm>
#include <mutex>

#include "server/addressdb/db/statement.h"

namespace kestova::addressdb {
namespace {

constexpr std::uint64_t kFNVPrime = 0x100000001b3ULL;
constexpr std::uint64_t kOffsetBasis1 = 0xcbf29ce484222325ULL;  // the standard one
constexpr std::uint64_t kOffsetBasis2 = 0x9ea7c9b1d1777670ULL;

}  // namespace

// Rounds up to whole words, so a bit count that is not a multiple of 64 would still fit.
StreetBloomFilter::StreetBloomFilter() : bits_((kNumBits + 63) / 64, 0) {}

std::pair<std::uint64_t, std::uint64_t> StreetBloomFilter::hash(std::string_view text) {
  std::uint64_t h1 = kOffsetBasis1;
  std::uint64_t h2 = kOffsetBasis2;
  for (char c : text) {
    // Plain char may be signed. Without this cast a UTF-8 byte such as 0xC4 would be sign-extended
    // and change the upper 56 bits of the hash too.
    const auto byte = static_cast<std::uint8_t>(c);
    h1 = (h1 ^ byte) * kFNVPrime;
    h2 = (h2 ^ byte) * kFNVPrime;
  }
  return {h1, h2};
}

void StreetBloomFilter::Add(std::string_view text) {
  if (text.empty()) return;
  const auto [h1, h2] = hash(text);
  std::unique_lock lock(mu_);
  for (int i = 0; i < numHash_; ++i) {
    // The sum may wrap at 64 bits, which is well defined for unsigned values. With h1 = 10 and h2
    // = 7 the probes are 10, 17, 24 and so on up to 52. MayContain must use the same formula.
    const std::uint64_t p = (h1 + static_cast<std::uint64_t>(i) * h2) % numBits_;
    // Position 130, for example, is bit 2 of word 2.
    bits_[p / 64] |= std::uint64_t{1} << (p % 64);
  }
}

bool StreetBloomFilter::MayContain(std::string_view text) const {
  if (text.empty()) return false;
  const auto [h1, h2] = hash(text);
  std::shared_lock lock(mu_);
  // Tested under the lock, before the bits: in a cleared or half-filled filter a zero bit proves
  // nothing.
  if (!built_) return true;
  for (int i = 0; i < numHash_; ++i) {
    const std::uint64_t p = (h1 + static_cast<std::uint64_t>(i) * h2) % numBits_;
    if ((bits_[p / 64] & (std::uint64_t{1} << (p % 64))) == 0) return false;
  }
  return true;
}

void StreetBloomFilter::MarkBuilt() {
  std::unique_lock lock(mu_);
  built_ = true;
}

bool StreetBloomFilter::IsBuilt() const {
  std::shared_lock lock(mu_);
  return built_;
}

void StreetBloomFilter::Reset() {
  std::unique_lock lock(mu_);
  std::fill(bits_.begin(), bits_.end(), 0);
  built_ = false;
}

std::int64_t StreetBloomFilter::MemoryUsage() const {
  std::shared_lock lock(mu_);
  return static_cast<std::int64_t>(bits_.size() * sizeof(std::uint64_t));
}

lib::Status StreetBloomFilter::BuildFromDatabase(const lib::ContextPtr& ctx, Database& db) {
  Reset();
  auto lease = db.Borrow(ctx);
  if (!lease.ok()) return lease.error();
  // Declared after the lease, so the statement is finalised before the connection is given back.
  auto rows = Statement::Prepare(**lease, "SELECT DISTINCT search_street FROM addresses WHERE search_street != ''");
  if (!rows.ok()) return rows.error();
  for (;;) {
    // Checked before each row, so a cancelled context stops a long scan and leaves the filter not
    // built.
    if (lib::Status why = ctx->Err(); !why.ok()) return why;
    auto row = rows->Step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    if (rows->ColumnIsNull(0)) continue;  // unreadable as text
    // Add takes the lock for one name at a time, so lookups can go on between rows.
    Add(rows->ColumnText(0));
  }
  MarkBuilt();
  return {};
}

}  // namespace kestova::addressdb
