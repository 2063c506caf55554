// The common loader of the sources whose import comes in parts (the entries
// of an archive): a real address database file, parts given by the test.
#include "server/addressdb/source/publisher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/context.h"
#include "server/addressdb/source/testing/fixtures.h"

namespace kestova::addressdb {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class LoadPartsTest : public source_testing::ImportTest {
 protected:
  // Three parts of one address each; `cancelIn` (when below 3) is the part
  // during which the import is cancelled, after its address was written.
  lib::Result<std::int64_t> Load(std::size_t cancelIn) {
    NewDatabase();
    auto [ctx, cancel] = lib::WithCancel(lib::Background());
    return source::LoadParts(ctx, *db_, 10, 3,
                             [&, cancel = cancel](std::size_t i, const source::InsertFunc& insert, std::int64_t) {
                               Address a;
                               a.SourceID = "P" + std::to_string(i);
                               a.Street = "Damrak";
                               a.Municipality = "Amsterdam";
                               EXPECT_TRUE(insert(a).ok());
                               if (i == cancelIn) cancel();
                               return std::int64_t{1};
                             });
  }
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    for (const Address& a : Rows()) ids.push_back(a.SourceID);
    return ids;
  }
};

TEST_F(LoadPartsTest, EveryPartIsCommittedTogether) {
  auto n = Load(3);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 3);
  EXPECT_THAT(Ids(), ElementsAre("P0", "P1", "P2"));
}

// A cancellation while a part is read, the last one included, ends the
// import with the context's error and leaves the database as it was: what
// the parts wrote before it is rolled back, never committed as a whole
// import.
TEST_F(LoadPartsTest, ACancellationDuringAnyPartRollsEverythingBack) {
  for (std::size_t part : {0u, 1u, 2u}) {
    SCOPED_TRACE(part);
    auto n = Load(part);
    ASSERT_FALSE(n.ok());
    EXPECT_TRUE(lib::Is(n.error(), lib::ErrCanceled())) << n.error().message();
    EXPECT_THAT(Ids(), IsEmpty());
  }
}

}  // namespace
}  // namespace kestova::addressdb
