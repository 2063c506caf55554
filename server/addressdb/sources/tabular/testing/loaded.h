// The tests' view of the table sources: files imported into fresh
// databases with the addresses they then hold.
//
//   tabular_testing::Files files(denmark::ParseAndImport);
//   auto got = files.Import("adgangsadresseid,vejnavn\n...");
//   ASSERT_TRUE(got.ok()) << got.error().message();
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/source/source.h"
#include "server/addressdb/sources/tabular/tabular.h"
#include "testutil/testutil.h"
#include "zipfile/testing/zip_maker.h"

namespace kestova::addressdb::tabular_testing {

// Every address of the new database at `dbPath` after `import` of `path`,
// in the order they were written; the import's error when it fails.
lib::Result<std::vector<Address>> Load(const source::ImportFunc& import, const std::string& path,
                                       const std::string& dbPath, const source::ProgressFunc& progress = nullptr);

// Numbered input files and databases in a temporary folder.
class Files {
 public:
  explicit Files(source::ImportFunc import) : import_(std::move(import)) {}
  // `content` as the next input file, imported into a new database.
  lib::Result<std::vector<Address>> Import(std::string_view content, const source::ProgressFunc& progress = nullptr);
  // A ZIP of these entries as the next input file, imported.
  lib::Result<std::vector<Address>> ImportZip(const zipfile_testing::Entries& entries);
  // A file that is not there, imported.
  lib::Result<std::vector<Address>> ImportMissing();

 private:
  source::ImportFunc import_;
  testutil::TempDir dir_;
  int n_ = 0;
};

using Reports = std::vector<std::pair<int, std::string>>;
// A progress function that appends to `into`.
source::ProgressFunc Record(Reports& into);

}  // namespace kestova::addressdb::tabular_testing
