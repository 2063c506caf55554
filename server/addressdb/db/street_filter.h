// The set of every normalised street name of one address database, as a
// Bloom filter: the cached smart search skips its street query when the
// filter is built and says the street cannot be there.
//
//   auto filter = std::make_shared<addressdb::StreetBloomFilter>();
//   (void)filter->BuildFromDatabase(ctx, *db);   // not built on failure: MayContain says true
//   filter->MayContain(addressdb::NormalizeStreet("Vodičkova"))
//
// 5,000,000 bits (78,125 words, 625,000 bytes), 7 probes from two 64-bit
// FNV-1a values. Any number of threads may ask it; only one filling may run
// at a time (a filling starts with Reset), which its owner ensures.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context.h"
#include "lib/error.h"
#include "server/addressdb/db/database.h"

namespace kestova::addressdb {

class StreetBloomFilter {
 public:
  static constexpr std::uint64_t kNumBits = 5'000'000;
  static constexpr int kNumHash = 7;

  StreetBloomFilter();

  // "" does nothing.
  void Add(std::string_view text);
  // "" gives false; a filter not built gives true.
  bool MayContain(std::string_view text) const;
  void MarkBuilt();
  bool IsBuilt() const;
  // Every bit clear, not built.
  void Reset();
  // Bytes of the bit set.
  std::int64_t MemoryUsage() const;
  // Reset, then every distinct non-empty search_street; built only when
  // every row was read. Fails with the query's, the context's or the row
  // stream's error.
  lib::Status BuildFromDatabase(const lib::ContextPtr& ctx, Database& db);

  // The two FNV-1a values of the text's bytes.
  static std::pair<std::uint64_t, std::uint64_t> hash(std::string_view text);

 private:
  std::vector<std::uint64_t> bits_;  // bit p is bit p % 64 of word p / 64
  const std::uint64_t numBits_ = kNumBits;
  const int numHash_ = kNumHash;
  mutable std::shared_mutex mu_;  // guards bits_ and built_
  bool built_ = false;
};

}  // namespace kestova::addressdb
