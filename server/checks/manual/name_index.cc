/*
 * Finds the keys that contain a query through an inverted index from three-byte pieces to key
 * positions. Build copies the keys in bucket order, then fills the position lists from those
 * copies. A search narrows the lists of the query's pieces to a few candidates and confirms each
 * with a real substring search, so the index may return too many keys but must not lose one.
 */
#include "server/checks/manual/name_index.h"

#include <algorithm>

namespace kestova::server::manual {
namespace {

constexpr std::size_t kGram = 3;
// Candidates this few are checked one by one rather than narrowed further.
constexpr std::size_t kFewCandidates = 32;

// Packs three bytes into the low 24 bits, the first one highest: "abc" gives 0x616263. Going
// through unsigned char keeps bytes from 0x80 up from sign-extending over the others. Needs i + 2
// < s.size().
std::uint32_t GramAt(std::string_view s, std::size_t i) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

// "aaaa" gives one piece, not two; a repeated piece would enter the key's position twice into the
// same list.
std::vector<std::uint32_t> DistinctGrams(std::string_view s) {
  std::vector<std::uint32_t> out;
  if (s.size() < kGram) return out;
  out.reserve(s.size() - kGram + 1);
  for (std::size_t i = 0; i + kGram <= s.size(); ++i) out.push_back(GramAt(s, i));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

lib::Result<std::shared_ptr<const NameKeyIndex>> NameKeyIndex::Build(const Bucket& names) {
  std::shared_ptr<NameKeyIndex> index(new NameKeyIndex());
  lib::Status st = names.ForEach([&](std::string_view key, std::string_view) -> lib::Status {
    index->keys_.emplace_back(key);
    return {};
  });
  if (!st.ok()) return st.error();
  // Rising i leaves each list ascending, which set_intersection in Candidates requires.
  for (std::size_t i = 0; i < index->keys_.size(); ++i) {
    for (std::uint32_t g : DistinctGrams(index->keys_[i])) index->grams_[g].push_back(static_cast<std::uint32_t>(i));
  }
  return std::shared_ptr<const NameKeyIndex>(std::move(index));
}

// The query must have at least three bytes; with no piece, lists would be empty and front()
// invalid.
std::vector<std::uint32_t> NameKeyIndex::Candidates(std::string_view query) const {
  std::vector<const std::vector<std::uint32_t>*> lists;
  for (std::uint32_t g : DistinctGrams(query)) {
    auto it = grams_.find(g);
    if (it == grams_.end()) return {};  // no key has this piece of the query
    lists.push_back(&it->second);
  }
  // Starting from the shortest list keeps the first copy and the later intersections small.
  std::sort(lists.begin(), lists.end(), [](auto* a, auto* b) { return a->size() < b->size(); });
  std::vector<std::uint32_t> out = *lists.front();
  std::vector<std::uint32_t> next;
  // Stopping early leaves a superset of the matches, which ForEachContaining filters.
  for (std::size_t i = 1; i < lists.size() && out.size() > kFewCandidates; ++i) {
    next.clear();
    std::set_intersection(out.begin(), out.end(), lists[i]->begin(), lists[i]->end(), std::back_inserter(next));
    out.swap(next);
  }
  return out;
}

void NameKeyIndex::ForEachContaining(std::string_view query,
                                     const std::function<bool(std::string_view key)>& fn) const {
  if (query.size() < kGram) {
    for (const std::string& key : keys_) {
      if (key.find(query) != std::string::npos && !fn(key)) return;
    }
    return;
  }
  for (std::uint32_t pos : Candidates(query)) {
    const std::string& key = keys_[pos];
    // Sharing all pieces is no proof: "abc bcd" has both pieces of "abcd" but does not contain it.
    if (key.find(query) != std::string::npos && !fn(key)) return;
  }
}

}  // namespace kestova::server::manual
