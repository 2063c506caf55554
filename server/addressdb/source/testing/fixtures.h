// The common set-up of the country sources' tests: a temporary folder
// (loopback requests bypassing any proxy), numbered inputs with a fresh
// database each, and a fake publisher on the loopback with a fixed clock
// and the options that point a source at it.
//
//   class PolandArchiveTest : public source_testing::ImportTest {
//     lib::Result<std::int64_t> Import(const zipfile_testing::Entries& entries) {
//       const std::string path = NextPath("in", ".zip");
//       zipfile_testing::WriteZip(path, entries);
//       return ParseAndImport(lib::Background(), NewDatabase(), path, nullptr);
//     }
//   };
//   class PolandTest : public source_testing::SourceTest<Source> {
//     void SetUp() override { src_ = New(Options()); }
//   };
//   using NorwaySource = source_testing::OpenedSourceTest<Source, New>;
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "lib/time.h"
#include "server/addressdb/db/address.h"
#include "server/addressdb/db/database.h"
#include "server/addressdb/source/country.h"
#include "testutil/httpfake.h"
#include "testutil/testutil.h"

namespace kestova::addressdb::source_testing {

// Loopback requests of this process bypass any proxy.
void BypassProxy();

// The time the source tests start at: 7 March 2025, noon local time.
lib::Time DefaultNow();

// A temporary folder; loopback requests bypass any proxy.
class Fixture : public ::testing::Test {
 protected:
  Fixture() { BypassProxy(); }

  testutil::TempDir dir_;
};

// Numbered inputs and fresh databases in the folder.
class ImportTest : public Fixture {
 protected:
  // The path in the folder of the next input, "<stem><n><ext>", n counting up.
  std::string NextPath(std::string_view stem, std::string_view ext = "");
  // A new empty database of the folder, now db_.
  Database& NewDatabase();
  // The first 100 addresses of db_.
  std::vector<Address> Rows();

  std::shared_ptr<Database> db_;
  int n_ = 0;

 private:
  int databases_ = 0;
};

// A fake publisher on the loopback and a fixed clock (`now`); the derived
// fixture makes src_, commonly as New(Options()).
template <class S>
class SourceTest : public Fixture {
 protected:
  explicit SourceTest(lib::Time now = DefaultNow()) : clock_(now) {}
  // The fake as the publisher's host (`folder` its path), timed by clock_.
  source::PublisherOptions Options(std::string_view folder = "") const {
    return {.Host = fake_.URL(folder), .Clock = &clock_};
  }
  // The folder of the address databases.
  std::string Dir() const { return dir_.Path("addresses"); }

  testutil::HTTPFake fake_;
  lib::FakeClock clock_;
  std::shared_ptr<S> src_;
};

// A source built by `Make` on the fixture's options, its database opened.
template <class S, std::shared_ptr<S> (*Make)(source::PublisherOptions)>
class OpenedSourceTest : public SourceTest<S> {
 protected:
  void SetUp() override {
    this->src_ = Make(this->Options());
    ASSERT_TRUE(this->src_->InitDB(this->Dir()).ok());
  }
};

}  // namespace kestova::addressdb::source_testing
