/*
 * Tests column lookup, progress figures and rollback of the table loader. The fixture creates one
 * empty database per test, and Run loads a generated one-column table into it while collecting the
 * progress reports. The declared size is passed apart from the text, so a test can choose the
 * progress base freely. Failure cases check both the error text and, where rows could have been
 * written, that the record count is still 0.
 */
#include "server/addressdb/sources/tabular/tabular.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/addressdb/db/file.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::tabular {
namespace {

using ::testing::ElementsAre;
using Report = std::pair<int, std::string>;

TEST(TabularColumns, ByNameInTheirForm) {
  const std::vector<std::string> header = {" Street ", "\xEF\xBB\xBFid", "CITY", "street", "x"};
  Columns lower = FindColumns(header, {"street", "id", "city", "zip"}, HeaderForm::kLower);
  EXPECT_EQ(lower["street"], 3);  // the later of two
  EXPECT_EQ(lower["id"], -1);     // the byte-order mark stays part of the name
  EXPECT_EQ(lower["city"], 2);
  EXPECT_EQ(lower["zip"], -1);
  // With the mark removed "ID" is found at 1, where the lower-case form gave -1.
  Columns upper = FindColumns(header, {"STREET", "ID", "CITY"}, HeaderForm::kUpperNoBOM);
  EXPECT_EQ(upper["ID"], 1);
  EXPECT_EQ(upper["STREET"], 3);

  const std::vector<std::string> rec = {"  a b ", "c"};
  EXPECT_EQ(GetField(rec, 0), "a b");
  EXPECT_EQ(GetField(rec, 1), "c");
  EXPECT_EQ(GetField(rec, 2), "");
  EXPECT_EQ(GetField(rec, -1), "");
}

class TabularLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = CreateDatabase(dir_.Path("n.db"));
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
  }
  // A header line and then "Gate 0", "Gate 1" and so on, so `rows` is also the number of addresses
  // expected.
  static std::string Table(int rows) {
    std::string text = "name\n";
    for (int i = 0; i < rows; ++i) text += "Gate " + std::to_string(i) + "\n";
    return text;
  }
  lib::Result<std::int64_t> Run(const std::string& text, std::int64_t size, const Spec& spec,
                                const lib::ContextPtr& ctx = lib::Background()) {
    return Load(ctx, *db_, {csv::StringSource(text), size}, spec,
                [](const Row& row, Address& a) {
                  a.Street = row["name"];
                  return !a.Street.empty();
                },
                [this](int p, const std::string& m) { reports_.emplace_back(p, m); });
  }
  testutil::TempDir dir_;
  DatabasePtr db_;
  std::vector<Report> reports_;
};

TEST_F(TabularLoad, BytePaceReportsAgainstTheSizeWhenThereIsOne) {
  const std::string text = Table(100'000);
  const Spec spec{.Columns = {"name"}};
  // The rows take 1,088,890 bytes and the text 1,088,895 with its header line. 5 + 1,088,890 ÷
  // 2,177,790 × 90 stays just below 50 and is cut to 49.
  auto n = Run(text, static_cast<std::int64_t>(text.size()) * 2, spec);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100'000);
  // Every field and its separator of the rows, against twice the file's size.
  EXPECT_THAT(reports_, ElementsAre(Report{49, "100000"}));

  reports_.clear();
  // A size of 0 gives no base for a percentage, so nothing is reported.
  auto none = Run(text, 0, spec);
  ASSERT_TRUE(none.ok()) << none.error().message();
  EXPECT_TRUE(reports_.empty());
}

TEST_F(TabularLoad, RowPaceReportsAgainstTheExpectedRows) {
  const std::string text = Table(100'000);
  // 100,000 of 1,000,000 expected rows give 5 + 0.1 × 90 = 14. The size of 0 does not matter at
  // this pace.
  auto n = Run(text, 0, {.Columns = {"name"}, .Pacing = Pace::kRows, .ExpectedRows = 1'000'000});
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_THAT(reports_, ElementsAre(Report{14, "100000 adres z 100000 řádků"}));
}

TEST_F(TabularLoad, FailuresRollBack) {
  // The bytes fail after the header and one row.
  int calls = 0;
  // The first call delivers a complete row, so there is something to undo when the second one
  // fails.
  csv::ByteSource failing = [&](char* buf, std::size_t) -> lib::Result<std::size_t> {
    if (++calls > 1) return lib::Error("read: I/O error");
    const std::string_view head = "name\nGate\n";
    std::copy(head.begin(), head.end(), buf);
    return head.size();
  };
  auto broken = Load(lib::Background(), *db_, {failing, 100}, {.Columns = {"name"}},
                     [](const Row& row, Address& a) {
                       a.Street = row["name"];
                       return true;
                     },
                     nullptr);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "read: I/O error");
  EXPECT_EQ(*GetRecordCount(*db_), 0);

  auto [ctx, cancel] = lib::WithCancel(lib::Background());
  cancel();
  // Three rows are enough because the default byte pace looks for cancellation before every
  // record; the row pace looks every 10,000 rows.
  auto cancelled = Run(Table(3), 0, {.Columns = {"name"}}, ctx);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(*GetRecordCount(*db_), 0);

  // "id" is listed in both places, since the required names are looked up among the columns.
  auto required = Run(Table(3), 0, {.Columns = {"name", "id"}, .Required = {"id"}, .MissingColumns = "no id"});
  ASSERT_FALSE(required.ok());
  EXPECT_EQ(required.error().message(), "no id");
}

}  // namespace
}  // namespace kestova::addressdb::tabular
