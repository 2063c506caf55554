// The name keys of one list file held in memory, with an index of their
// three-byte pieces, so that the keys that hold a query name are found
// without reading every key of the file.
//
//   auto index = manual::NameKeyIndex::Build(idxNameBucket);   // one walk
//   if (!index.ok()) return index.error();
//   (*index)->ForEachContaining("novak jan", [&](std::string_view key) { ...; return true; });
//
// An index is a copy of the keys of one snapshot of the file; who keeps it
// must tell by the snapshot when it is out of date (see Snapshot).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/error.h"
#include "server/core/platform/sysdb/store.h"

namespace kestova::server::manual {

// What tells one state of a list file from another: the manager's change
// count, the store's last committed transaction and the file itself.
struct Snapshot {
  std::uint64_t changes = 0;
  std::uint64_t txn = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtimeNanos = 0;
  bool operator==(const Snapshot&) const = default;
};

class NameKeyIndex {
 public:
  // Reads every key of the bucket once.
  static lib::Result<std::shared_ptr<const NameKeyIndex>> Build(const Bucket& names);

  // Calls `fn` with every key that holds `query` as a substring, in the
  // bucket's key order, until it returns false. An empty query is held by
  // every key.
  void ForEachContaining(std::string_view query, const std::function<bool(std::string_view key)>& fn) const;

  std::size_t size() const { return keys_.size(); }

 private:
  NameKeyIndex() = default;
  // The positions of the keys that may hold `query`, ascending.
  std::vector<std::uint32_t> Candidates(std::string_view query) const;

  std::vector<std::string> keys_;  // in the bucket's key order
  // Every three bytes that occur in a key -> the positions of those keys, ascending.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> grams_;
};

}  // namespace kestova::server::manual
