// The tests' view of one country import: a file loaded into a fresh
// database, and the addresses that it then holds.
//
//   auto got = tabular_testing::Load(denmark::ParseAndImport, dir.Path("in.csv"), dir.Path("n.db"));
//   ASSERT_TRUE(got.ok()) << got.error().message();
//   EXPECT_EQ(got->front().Street, "Vesterbrogade");
#pragma once

#include <string>
#include <vector>

#include "lib/error.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/source/source.h"

namespace kestova::addressdb::tabular_testing {

// Every address of the new database at `dbPath` after `import` of `path`,
// in the order they were written; the import's error when it fails.
lib::Result<std::vector<Address>> Load(const source::ImportFunc& import, const std::string& path,
                                       const std::string& dbPath, const source::ProgressFunc& progress = nullptr);

}  // namespace kestova::addressdb::tabular_testing
