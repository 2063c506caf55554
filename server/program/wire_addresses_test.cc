// The address database as the server program wires it: the start-up lines,
// the Czech source registered from the source table, the failures that
// leave one source or the whole database off, and the stop.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "server/addressdb/manager/manager.h"
#include "server/addressdb/sources/ruian/ruian.h"
#include "server/core/lifecycle/program_fixture.h"
#include "server/core/lifecycle/program_test_util.h"
#include "server/program/wire_addresses.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using testing_util::Contains;
using testing_util::InOrder;

std::shared_ptr<Subsystems> WiredAddressDB() {
  auto s = std::make_shared<Subsystems>();
  WireAddresses(*s);
  return s;
}

class WiredAddressesProgramTest : public testing_util::ProgramTest {
 protected:
  // The first line of the application log that holds `text`.
  std::string LineWith(const std::string& text) const {
    for (const std::string& l : appLog()) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }

  // The manager once the start has published it: its last start-up line is
  // written just before the program takes the manager in.
  static std::shared_ptr<AddressDatabaseManager> PublishedManager(const program& prog) {
    std::shared_ptr<AddressDatabaseManager> m;
    (void)testutil::WaitUntil([&] { return (m = prog.addressDatabase()) != nullptr; });
    return m;
  }
};

// Every row of the table registers its country's source under the row's
// id, with the row's interval as the source's own default.
TEST_F(WiredAddressesProgramTest, StartRegistersEverySourceOfTheTableAndStopClosesThem) {
  WriteConfig(R"({"initialized": true})");
  auto prog = NewProgram(WiredAddressDB());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Address DB] Progress cleanup task started"));
  auto m = PublishedManager(*prog);
  ASSERT_TRUE(m);
  for (const AddressSourceRow& row : AddressSourceTable()) {
    SCOPED_TRACE(row.id);
    auto src = m->GetSource(std::string(row.id));
    ASSERT_TRUE(src);
    EXPECT_EQ(src->ID(), row.id);
    EXPECT_EQ(src->GetAutoUpdateConfig().Interval, row.intervalHours);
    EXPECT_TRUE(src->GetDB());
  }
  EXPECT_EQ(m->GetAllSources().size(), AddressSourceTable().size());
  EXPECT_EQ(LineWith("Failed to register"), "");
  EXPECT_TRUE(m->autoUpdater().running());
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_TRUE(InOrder(appLog(), {"[Address DB] Initializing address database manager...",
                                 "[Address DB] Address database manager initialized successfully",
                                 "[Address DB] Auto-updater started", "[Address DB] Progress cleanup task started",
                                 "Stopping address database manager...", "Address database manager stopped"}));
  EXPECT_FALSE(m->autoUpdater().running());
  EXPECT_FALSE(m->GetSource("ruian")->GetDB());
}

TEST_F(WiredAddressesProgramTest, AnUnreadableDatabaseLeavesOnlyThatSourceOut) {
  WriteConfig(R"({"initialized": true})");
  std::filesystem::create_directories(dir_.Path("addresses"));
  testutil::WriteFile(dir_.Path("addresses/ruian.db"), std::string(4096, 'x'));
  auto prog = NewProgram(WiredAddressDB());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Address DB] Address database manager initialized successfully"));
  EXPECT_THAT(LineWith("Failed to register"),
              HasSubstr("[Address DB] Failed to register RUIAN source: failed to initialize database for ruian: "));
  auto m = PublishedManager(*prog);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->GetSource("ruian"));
  ASSERT_TRUE(prog->Stop().ok());
}

TEST_F(WiredAddressesProgramTest, WithoutItsFolderTheServerStartsWithoutTheDatabase) {
  WriteConfig(R"({"initialized": true})");
  testutil::WriteFile(dir_.Path("addresses"), "not a folder");
  auto prog = NewProgram(WiredAddressDB());
  ASSERT_TRUE(prog->Start().ok());
  ASSERT_TRUE(AppLogHas("[Address DB] Initializing address database manager..."));
  // The program's own line follows the manager's, once its set-up has returned.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !LineWith("Address database initialization failed: ").empty(); }));
  EXPECT_THAT(LineWith("[Address DB] Failed to initialize manager: "), HasSubstr("failed to create address data directory"));
  EXPECT_THAT(LineWith("Address database initialization failed: "), HasSubstr("failed to create address data directory"));
  EXPECT_FALSE(prog->addressDatabase());
  EXPECT_FALSE(Contains(appLog(), "[Address DB] Auto-updater started"));
  ASSERT_TRUE(prog->Stop().ok());
  EXPECT_FALSE(Contains(appLog(), "Stopping address database manager..."));
}

TEST(AddressSourceTableTest, HoldsTheSixteenSourcesInOrderEachBuilt) {
  const auto& rows = AddressSourceTable();
  ASSERT_EQ(rows.size(), 16u);
  EXPECT_EQ(rows.front().id, "ruian");
  EXPECT_EQ(rows.front().label, "RUIAN");
  EXPECT_EQ(rows.front().intervalHours, addressdb::ruian::Config().DefaultAutoUpdateInterval);
  for (const AddressSourceRow& row : rows) EXPECT_NE(row.make, nullptr) << row.id;
  EXPECT_EQ(rows[3].id, "austria");
  EXPECT_EQ(rows[3].intervalHours, 2160);
  EXPECT_EQ(rows.back().id, "portugal");
  EXPECT_EQ(rows.back().intervalHours, 8760);
}

}  // namespace
}  // namespace kestova::server
