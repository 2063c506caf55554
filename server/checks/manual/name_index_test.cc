// The in-memory index of a list file's name keys against a plain walk of
// the same keys, over a real list store file.
#include "server/checks/manual/name_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/platform/sysdb/liststore.h"
#include "testutil/testutil.h"

namespace kestova::server::manual {
namespace {

using ::testing::ElementsAreArray;

TEST(NameKeyIndex, FindsTheKeysHoldingAQueryInKeyOrder) {
  testutil::TempDir dir;
  auto db = OpenListStore(dir.Path("l.db"), ListAccess::kReadWrite, std::chrono::seconds(5));
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE((*db)->CreateBuckets({"idx-name"}).ok());
  // The keys are put in unsorted, some are shorter than three bytes and so have no piece at all,
  // and some hold letters of two bytes in UTF-8.
  const std::vector<std::string> keys = {"novak jan",   "novak jana",     "xnovak jan", "novak",     "cerny petr",
                                         "černý petr",  "novak jan karel", "an",         "a",         "jan novak",
                                         "müller åsa",  "prijmeni050000 jan", "prijmeni500500 jan"};
  ASSERT_TRUE((*db)->Update([&](WriteTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, "idx-name");
                     if (!b.ok()) return b.error();
                     for (const std::string& k : keys) {
                       if (auto st = b->Put(k, "uuid-" + k); !st.ok()) return st;
                     }
                     return {};
                   }).ok());
  std::shared_ptr<const NameKeyIndex> index;
  // Filled by a plain walk in the same read transaction as Build, so the expected order comes from
  // the store itself and the test need not know how it sorts.
  std::vector<std::string> stored;  // in the file's key order
  ASSERT_TRUE((*db)->View([&](ReadTxn& txn) -> lib::Status {
                     auto b = getBucket(txn, "idx-name");
                     if (!b.ok()) return b.error();
                     auto built = NameKeyIndex::Build(*b);
                     if (!built.ok()) return built.error();
                     index = *built;
                     return b->ForEach([&](std::string_view k, std::string_view) -> lib::Status {
                       stored.emplace_back(k);
                       return {};
                     });
                   }).ok());
  // The keys are all different, so equal counts mean that none was lost on the way into the index,
  // not even those too short to have a piece.
  ASSERT_EQ(index->size(), keys.size());

  // "an", "a", "" and " " are under three bytes and take the full scan. "ý p" is four bytes long
  // and goes through the pieces. "zzz" has a piece that no key holds, and "nov\xc3" ends inside a
  // UTF-8 letter, since matching works on bytes.
  const std::string queries[] = {"novak jan", "novak", "jan", "an", "a", "", "cerny petr", "černý", "ý p",
                                 "müller", "zzz", "novak jana karel", "050", "500", "prijmeni050000 jan",
                                 "nov\xc3", "jan novak", " "};
  for (const std::string& q : queries) {
    std::vector<std::string> want;
    for (const std::string& k : stored) {
      // The same test as in the index, but applied to every stored key without any narrowing.
      if (k.find(q) != std::string::npos) want.push_back(k);
    }
    std::vector<std::string> got;
    index->ForEachContaining(q, [&](std::string_view k) {
      got.emplace_back(k);
      return true;
    });
    EXPECT_THAT(got, ElementsAreArray(want)) << "query \"" << q << "\"";
  }
  // The walk ends when asked to.
  int calls = 0;
  // Six keys hold "novak". The callback returns true on its first call (1 < 2) and false on its
  // second, so four matches must stay unvisited.
  index->ForEachContaining("novak", [&](std::string_view) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace kestova::server::manual
