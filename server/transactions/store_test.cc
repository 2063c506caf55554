/*
 * Exercises the live transaction table through its public interface: look-ups by device, guarded
 * updates, cancelling, clean-up and use from several threads. The fixture binds a store to a fake
 * clock that stands at 10:00 until a test moves it, so creation times and idle times are exact
 * offsets from that moment. Tests build a record while nobody else holds it, put it in under its
 * own id and compare the id that a look-up finds. Where only one thread runs, record fields are
 * read directly; the concurrent test goes through the store's locked calls.
 */
#include "server/transactions/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "server/transactions/status.h"

namespace kestova::server {
namespace {

using ::testing::UnorderedElementsAre;

// A function, so that the local zone of the test program is in place.
lib::Time Now0() { return lib::Time::DateLocal(2026, 3, 14, 10, 0, 0); }

// The record is not shared yet, so its fields are set without the store's lock. Passing no
// `created` makes a record that the newest-record look-ups skip. Fields not covered here, such as
// LastUsage and DataSourceType, must be set by the test before it puts the record in.
TransactionPtr Tx(std::string id, std::string device, std::string status, std::optional<lib::Time> created,
                  std::string hostname = "") {
  auto tx = std::make_shared<document::Transaction>();
  tx->TransactionInfo.ID = std::move(id);
  tx->TransactionInfo.DeviceID = std::move(device);
  tx->TransactionInfo.DeviceHostname = std::move(hostname);
  tx->TransactionInfo.Status = std::move(status);
  tx->TransactionInfo.CreatedAt = created;
  return tx;
}

// An offset from the 10:00 start: Minute(5) is 10:05. It does not follow the fake clock, so the
// value stays the same after a test advances it.
lib::Time Minute(int m) { return Now0().Add(std::chrono::minutes(m)); }

// GoogleTest builds a new fixture object for each test, so no record and no clean-up figure
// carries over from one test to the next.
class StoreTest : public ::testing::Test {
 protected:
  // Takes the key from the record, which keeps the store's rule that a record lies under its own
  // id.
  void Put(const TransactionPtr& tx) { store.Set(tx->TransactionInfo.ID, tx); }
  // Turns a match into text, so that a failed comparison prints the ids involved instead of a bare
  // true or false.
  std::string Found(const TransactionMatch& m) { return m ? m.id : "<none>"; }

  // Declared before the store, which keeps a reference to it: members are destroyed in reverse
  // order, so the clock outlives the store.
  lib::FakeClock clock{Now0()};
  TransactionStore store{clock};
};

// The D2 record is the newest of the three (10:09) and would win if the device were ignored.
// Within D1 the finished record of 10:05 wins, until final states are skipped and the active one
// of 10:01 is left.
TEST_F(StoreTest, FindByDevicePicksNewestWithSkipFlag) {
  Put(Tx("old-active", "D1", "CONFIRM", Minute(1)));
  Put(Tx("new-done", "D1", "COMPLETED", Minute(5)));
  Put(Tx("other", "D2", "PROCESSING", Minute(9)));

  EXPECT_EQ(Found(store.FindByDevice("D1", "", false)), "new-done");
  EXPECT_EQ(Found(store.FindByDevice("D1", "", true)), "old-active");
  // With its last active record now final, D1 has nothing left for a look-up that skips final
  // states.
  ASSERT_TRUE(
      store.Update("old-active", [](document::Transaction& t) { t.TransactionInfo.Status = "CANCELED"; }).ok());
  EXPECT_EQ(Found(store.FindByDevice("D1", "", true)), "<none>");
  EXPECT_EQ(Found(store.FindByDevice("D3", "", false)), "<none>");
  TransactionMatch m = store.FindByDevice("D1", "", false);
  EXPECT_EQ(m.tx, store.Get("new-done")) << "the record itself, not a copy";
}

// The look-ups for the newest record compare CreatedAt and pass over a record that has none; the
// look-up by status ignores time and still finds it.
TEST_F(StoreTest, RecordWithoutCreatedAtIsFoundOnlyByDeviceAndStatus) {
  Put(Tx("no-time", "D1", "WAITING_FOR_MRZ", std::nullopt));
  EXPECT_FALSE(store.FindByDevice("D1", "", false));
  EXPECT_FALSE(store.FindByDeviceInStates("D1", "", {"WAITING_FOR_MRZ"}));
  // The status is final here, so the missing creation time is the only reason for the next look-up
  // to find nothing.
  store.Set("no-time-final", Tx("no-time-final", "D1", "FAILED", std::nullopt));
  EXPECT_FALSE(store.FindByDeviceInFinalState("D1", ""));
  // DataSourceType was never set on this record, and the empty third argument matches that.
  TransactionMatch m = store.FindByDeviceAndStatus("D1", "WAITING_FOR_MRZ", "");
  EXPECT_EQ(Found(m), "no-time");
}

// Each failing look-up differs from the matching one in a single value: first the source type,
// then the status, then the device.
TEST_F(StoreTest, FindByDeviceAndStatusNeedsAllThreeValues) {
  auto tx = Tx("a", "D1", "WAITING_FOR_MRZ", Minute(0));
  tx->TransactionInfo.DataSourceType = "MRZ";
  Put(tx);
  EXPECT_EQ(Found(store.FindByDeviceAndStatus("D1", "WAITING_FOR_MRZ", "MRZ")), "a");
  EXPECT_FALSE(store.FindByDeviceAndStatus("D1", "WAITING_FOR_MRZ", "FULLPAGE_SCANNER"));
  EXPECT_FALSE(store.FindByDeviceAndStatus("D1", "PROCESSING", "MRZ"));
  EXPECT_FALSE(store.FindByDeviceAndStatus("D2", "WAITING_FOR_MRZ", "MRZ"));
}

// CLIENT-B's record is newer (10:02 against 10:01), so finding ts1 shows that the host name is
// applied before the newest is chosen. The lower-case name finds nothing, as case counts.
TEST_F(StoreTest, HostnameFilterIsExactAndEmptyMatchesAll) {
  Put(Tx("ts1", "W1", "CONFIRM", Minute(1), "CLIENT-A"));
  Put(Tx("ts2", "W1", "CONFIRM", Minute(2), "CLIENT-B"));
  EXPECT_EQ(Found(store.FindByDevice("W1", "CLIENT-A", false)), "ts1");
  EXPECT_EQ(Found(store.FindByDevice("W1", "client-a", false)), "<none>");
  EXPECT_EQ(Found(store.FindByDevice("W1", "", false)), "ts2");
  EXPECT_EQ(Found(store.FindByDeviceInStates("W1", "CLIENT-A", {"CONFIRM"})), "ts1");
}

// By age the records are x (10:00), c (10:01), f (10:02) and p (10:03). The newest, p, is in none
// of the lists asked for, so each look-up has to choose among the older ones: f beats c, c beats
// x, and f beats x among the final states.
TEST_F(StoreTest, FindByStateLists) {
  Put(Tx("c", "D1", "CONFIRM", Minute(1)));
  Put(Tx("f", "D1", "FAILED", Minute(2)));
  Put(Tx("p", "D1", "PROCESSING", Minute(3)));
  Put(Tx("x", "D1", "COMPLETED", Minute(0)));
  EXPECT_EQ(Found(store.FindByDeviceInStates("D1", "", {"CONFIRM", "FAILED"})), "f");
  EXPECT_EQ(Found(store.FindByDeviceInStates("D1", "", {"CONFIRM", "COMPLETED"})), "c");
  // An empty status list matches nothing, unlike an empty host name, which matches every record.
  EXPECT_EQ(Found(store.FindByDeviceInStates("D1", "", {})), "<none>");
  EXPECT_EQ(Found(store.FindByDeviceInFinalState("D1", "")), "f");
}

TEST_F(StoreTest, CancelByDeviceCancelsActiveRecordsOnly) {
  auto active1 = Tx("a1", "D1", "PROCESSING", Minute(1));
  // ErrorCode and LastUsage are filled in beforehand to show that cancelling leaves them as they
  // were.
  active1->TransactionInfo.ErrorCode = "KEEP";
  active1->TransactionInfo.LastUsage = Minute(2);
  Put(active1);
  Put(Tx("a2", "D1", "WAITING_FOR_MRZ", Minute(2)));
  Put(Tx("done", "D1", "COMPLETED", Minute(3)));
  Put(Tx("other-host", "D1", "CONFIRM", Minute(4), "H2"));
  Put(Tx("other-dev", "D2", "CONFIRM", Minute(4)));
  // Moves the clock away from every creation time used here, so a CompletedAt of 10:10 can only
  // come from the clock at the call.
  clock.Set(Minute(10));

  std::vector<TransactionPtr> got = store.CancelByDevice("D1", "", "New transaction initiated");
  std::vector<std::string> ids;
  for (const auto& tx : got) {
    ids.push_back(tx->TransactionInfo.ID);
    EXPECT_EQ(tx->TransactionInfo.Status, "CANCELED");
    EXPECT_EQ(tx->TransactionInfo.Error, "New transaction initiated");
    EXPECT_EQ(tx->TransactionInfo.CompletedAt, Minute(10));
  }
  // The record with host name H2 is included because the empty filter matches every host. The
  // order of the result is not part of this check.
  EXPECT_THAT(ids, UnorderedElementsAre("a1", "a2", "other-host"));
  EXPECT_EQ(active1->TransactionInfo.ErrorCode, "KEEP");
  EXPECT_EQ(active1->TransactionInfo.LastUsage, Minute(2));
  EXPECT_EQ(store.Get("done")->TransactionInfo.Status, "COMPLETED");
  EXPECT_FALSE(store.Get("done")->TransactionInfo.CompletedAt.has_value());
  EXPECT_EQ(store.Get("other-dev")->TransactionInfo.Status, "CONFIRM");
  // Every D1 record is final by now, so a second call has nothing to cancel and the first reason
  // stays in place.
  EXPECT_TRUE(store.CancelByDevice("D1", "", "again").empty());

  // Both records share device, status and time, so the host name alone decides which one is
  // cancelled.
  Put(Tx("h1", "D3", "CONFIRM", Minute(1), "H1"));
  Put(Tx("h2", "D3", "CONFIRM", Minute(1), "H2"));
  EXPECT_EQ(store.CancelByDevice("D3", "H1", "r").size(), 1u);
  EXPECT_EQ(store.Get("h2")->TransactionInfo.Status, "CONFIRM");
}

// A record goes only when its status is final and its idle time is strictly above the limit:
// exactly 15 minutes stays, one nanosecond more goes. Of the eight cases three are removed and
// five remain.
TEST_F(StoreTest, CleanupOldRemovesOnlyIdleFinalRecords) {
  struct Case {
    const char* id;
    const char* status;
    std::optional<lib::Duration> idle;
    bool removed;
  } cases[] = {
      {"failed-exactly-15m", "FAILED", std::chrono::minutes(15), false},
      {"failed-15m-1ns", "FAILED", std::chrono::minutes(15) + std::chrono::nanoseconds(1), true},
      {"completed-1h", "COMPLETED", std::chrono::hours(1), true},
      {"canceled-16m", "CANCELED", std::chrono::minutes(16), true},
      {"processing-1d", "PROCESSING", std::chrono::hours(24), false},
      {"confirm-1d", "CONFIRM", std::chrono::hours(24), false},
      {"failed-no-last-usage", "FAILED", std::nullopt, false},
      {"completed-fresh", "COMPLETED", std::chrono::minutes(1), false},
  };
  for (const Case& c : cases) {
    auto tx = Tx(c.id, "D1", c.status, Now0());
    // Without an idle time LastUsage stays unset, and such a record is kept even though its status
    // is final.
    if (c.idle) tx->TransactionInfo.LastUsage = Now0().Add(-*c.idle);
    Put(tx);
  }
  EXPECT_EQ(store.CleanupOld(std::chrono::minutes(15)), 3);
  for (const Case& c : cases) EXPECT_EQ(store.Get(c.id) == nullptr, c.removed) << c.id;
  EXPECT_EQ(store.Count(), 5);
}

TEST_F(StoreTest, CleanupStats) {
  CleanupStats before = store.GetCleanupStats();
  EXPECT_TRUE(before.lastCleanup.IsZero());
  EXPECT_EQ(before.lastCleanupCount, 0);
  EXPECT_EQ(before.totalCleanedUp, 0);

  for (int i = 0; i < 3; ++i) {
    auto tx = Tx(lib::Sprintf("t%d", i), "D1", "COMPLETED", Now0());
    tx->TransactionInfo.LastUsage = Now0().Add(-std::chrono::hours(1));
    Put(tx);
  }
  EXPECT_EQ(store.CleanupOld(std::chrono::minutes(15)), 3);
  // The second run at 10:10 finds an empty table: the time of the last run moves on and its count
  // drops to 0, while the total keeps the 3 from the first run.
  clock.Advance(std::chrono::minutes(10));
  EXPECT_EQ(store.CleanupOld(std::chrono::minutes(15)), 0);
  CleanupStats after = store.GetCleanupStats();
  EXPECT_EQ(after.lastCleanup, Minute(10));
  EXPECT_EQ(after.lastCleanupCount, 0);
  EXPECT_EQ(after.totalCleanedUp, 3);
}

TEST_F(StoreTest, UpdateFamilyGuardsStatus) {
  Put(Tx("t", "D1", "COMPLETED", Now0()));
  // Counts the calls of the change function, which shows that a refused update never ran it, not
  // merely that it left no trace.
  int runs = 0;
  auto change = [&](document::Transaction& t) {
    ++runs;
    t.TransactionInfo.Error = "changed";
  };

  lib::Status st = store.UpdateIfStatus("t", "CONFIRM", change);
  EXPECT_EQ(st.message(), "status mismatch: expected CONFIRM, got COMPLETED");
  st = store.UpdateIfNotStatus("t", FinalStatuses(), change);
  EXPECT_EQ(st.message(), "status COMPLETED is excluded");
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(store.Get("t")->TransactionInfo.Error, "");

  // The same change now passes each guard once, which brings the counter from 0 to 3.
  EXPECT_TRUE(store.UpdateIfStatus("t", "COMPLETED", change).ok());
  EXPECT_TRUE(store.UpdateIfNotStatus("t", {"FAILED"}, change).ok());
  EXPECT_TRUE(store.Update("t", change).ok());
  EXPECT_EQ(runs, 3);

  // An unknown id gives the same message from all three calls, whatever the guard: even an empty
  // exclusion list, which would refuse no status, reports the missing record.
  EXPECT_EQ(store.Update("nope", change).message(), "transaction nope not found");
  EXPECT_EQ(store.UpdateIfStatus("nope", "CONFIRM", change).message(), "transaction nope not found");
  EXPECT_EQ(store.UpdateIfNotStatus("nope", {}, change).message(), "transaction nope not found");
  EXPECT_EQ(runs, 3);
}

TEST_F(StoreTest, SetGetDeleteCountAndRange) {
  Put(Tx("a", "D1", "CONFIRM", Now0()));
  Put(Tx("b", "D1", "FAILED", Now0()));
  Put(Tx("c", "D2", "FAILED", Now0()));
  EXPECT_EQ(store.Count(), 3);
  EXPECT_EQ(store.CountByStatus("FAILED"), 2);
  EXPECT_EQ(store.CountByStatus("failed"), 0);

  // Setting an id that is already there swaps the record and leaves the count at 3.
  auto replacement = Tx("a", "D1", "COMPLETED", Now0());
  store.Set("a", replacement);
  EXPECT_EQ(store.Get("a"), replacement);
  EXPECT_EQ(store.Count(), 3);

  int visits = 0;
  // The first visit returns 1 < 2, true, and the second 2 < 2, false, so the walk stops after two
  // of the three records.
  store.Range([&](const std::string&, const TransactionPtr&) { return ++visits < 2; });
  EXPECT_EQ(visits, 2);

  EXPECT_TRUE(store.Delete("b"));
  EXPECT_FALSE(store.Delete("b"));
  EXPECT_EQ(store.Get("b"), nullptr);
  EXPECT_EQ(store.Count(), 2);
}

// The look-ups by device read the device's own records only, so each way a
// record comes in, moves to another device or leaves must reach them.
TEST_F(StoreTest, DeviceLookUpsFollowEveryWayARecordComesMovesAndGoes) {
  // A final record idle for an hour, well past the 15 minutes the clean-up below allows.
  auto expired = [&](std::string id, std::string device) {
    auto tx = Tx(std::move(id), std::move(device), "COMPLETED", Minute(0));
    tx->TransactionInfo.LastUsage = Now0().Add(-std::chrono::hours(1));
    return tx;
  };
  // The cases run in order on one store and each starts from the state the one before it left, so
  // they cannot be reordered or run alone. Record "a" switches between D1 and D2 this way before
  // it is cancelled on D2.
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* d1;  // FindByDevice("D1", any state) afterwards
    const char* d2;
  } cases[] = {
      {"put", [&] { Put(Tx("a", "D1", "CONFIRM", Minute(1))); }, "a", "<none>"},
      {"replaced for another device", [&] { store.Set("a", Tx("a", "D2", "CONFIRM", Minute(1))); }, "<none>", "a"},
      {"updated to another device",
       [&] {
         ASSERT_TRUE(store.Update("a", [](document::Transaction& t) { t.TransactionInfo.DeviceID = "D1"; }).ok());
       },
       "a", "<none>"},
      {"moved by a guarded update",
       [&] {
         ASSERT_TRUE(store.UpdateIfStatus("a", "CONFIRM", [](document::Transaction& t) {
           t.TransactionInfo.DeviceID = "D2";
         }).ok());
       },
       "<none>", "a"},
      {"moved back by the other guard",
       [&] {
         ASSERT_TRUE(store.UpdateIfNotStatus("a", FinalStatuses(), [](document::Transaction& t) {
           t.TransactionInfo.DeviceID = "D1";
         }).ok());
       },
       "a", "<none>"},
      {"mutated through its pointer",
       [&] { store.Mutate(store.Get("a"), [](document::Transaction& t) { t.TransactionInfo.DeviceID = "D2"; }); },
       "<none>", "a"},
      {"a newer one beside it", [&] { Put(Tx("b", "D2", "CONFIRM", Minute(2))); }, "<none>", "b"},
      {"the newer one deleted", [&] { ASSERT_TRUE(store.Delete("b")); }, "<none>", "a"},
      {"a held record that left the table is mutated",
       [&] {
         // At 10:09 this record would be the newest on D2 if Mutate filed it again. Finding "a"
         // there shows that a record outside the table is changed but not listed.
         auto gone = Tx("gone", "D1", "CONFIRM", Minute(9));
         Put(gone);
         ASSERT_TRUE(store.Delete("gone"));
         store.Mutate(gone, [](document::Transaction& t) { t.TransactionInfo.DeviceID = "D2"; });
       },
       "<none>", "a"},
      {"cleaned up", [&] { Put(expired("old", "D1")); store.CleanupOld(std::chrono::minutes(15)); }, "<none>", "a"},
      {"cancelled where it is now",
       [&] { EXPECT_EQ(store.CancelByDevice("D2", "", "r").size(), 1u); }, "<none>", "a"},
  };
  // Both devices are checked after every step, so a record left behind under its old device shows
  // up as well as one missing under the new.
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(Found(store.FindByDevice("D1", "", false)), c.d1) << c.name;
    EXPECT_EQ(Found(store.FindByDevice("D2", "", false)), c.d2) << c.name;
  }
  // Cancelling keeps a record in the table, so "a" is still found under D2; the records b, gone
  // and old have left, which makes the count 1.
  EXPECT_EQ(store.Get("a")->TransactionInfo.Status, "CANCELED");
  EXPECT_TRUE(store.CancelByDevice("D1", "", "r").empty());
  EXPECT_EQ(store.Count(), 1);
}

// Many devices: each finds its own records among everyone's.
TEST_F(StoreTest, EachOfManyDevicesFindsItsOwn) {
  for (int d = 0; d < 50; ++d) {
    for (int i = 0; i < 20; ++i) {
      // Record 7 is the only one of a device's twenty that is not final, and record 19 is the
      // newest. The look-up that skips final states must therefore give 7 and the plain one 19.
      auto tx = Tx(lib::Sprintf("d%d-%d", d, i), lib::Sprintf("D%d", d), i == 7 ? "WAITING_FOR_MRZ" : "COMPLETED",
                   Minute(i));
      tx->TransactionInfo.DataSourceType = "MRZ";
      Put(tx);
    }
  }
  for (int d = 0; d < 50; ++d) {
    const std::string dev = lib::Sprintf("D%d", d);
    EXPECT_EQ(Found(store.FindByDevice(dev, "", false)), lib::Sprintf("d%d-19", d));
    EXPECT_EQ(Found(store.FindByDevice(dev, "", true)), lib::Sprintf("d%d-7", d));
    EXPECT_EQ(Found(store.FindByDeviceAndStatus(dev, "WAITING_FOR_MRZ", "MRZ")), lib::Sprintf("d%d-7", d));
  }
  EXPECT_EQ(store.Count(), 1000);
  // None of these records has a LastUsage, so the clean-up removes nothing although most of them
  // are final.
  EXPECT_EQ(store.CleanupOld(std::chrono::minutes(15)), 0);
}

// Changes through the store's lock are never lost while readers and the
// clean-up walk the table at the same time.
TEST_F(StoreTest, ConcurrentChangesAreNotLost) {
  constexpr int kTx = 4, kWriters = 8, kRounds = 500;
  for (int i = 0; i < kTx; ++i) Put(Tx(lib::Sprintf("t%d", i), "D1", "PROCESSING", Now0()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        std::string id = lib::Sprintf("t%d", (w + r) % kTx);
        // Neither the increment nor the push_back is atomic, so two writers on one record could
        // lose a change if the store did not hold its write lock around the function.
        ASSERT_TRUE(store.Update(id, [](document::Transaction& t) {
          ++t.TransactionInfo.StatusCheckCount;
          t.TransactionInfo.Log.push_back("x");
        }).ok());
        TransactionPtr tx = store.Get(id);
        // This pair cancels out when both changes arrive. Losing either one would shift the total
        // checked at the end.
        store.Mutate(tx, [](document::Transaction& t) { --t.TransactionInfo.StatusCheckCount; });
        store.Mutate(tx, [](document::Transaction& t) { ++t.TransactionInfo.StatusCheckCount; });
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      store.FindByDevice("D1", "", true);
      // All records stay in PROCESSING, which is not final, so the clean-up walks the table but
      // never removes a record the writers are about to fetch.
      store.CleanupOld(std::chrono::minutes(15));
      for (int i = 0; i < kTx; ++i) {
        document::Transaction copy = store.Snapshot(store.Get(lib::Sprintf("t%d", i)));
        // A writer lowers a record's count only after raising it, so its own share is always 0 or
        // 1 and the sum cannot fall below zero at any moment.
        ASSERT_EQ(copy.TransactionInfo.StatusCheckCount >= 0, true);
      }
    }
  });
  // The writers are joined before the flag is set, so the reader keeps running as long as they do.
  // It is joined too before the totals are taken.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  std::int64_t total = 0;
  std::size_t lines = 0;
  store.Range([&](const std::string&, const TransactionPtr& tx) {
    total += tx->TransactionInfo.StatusCheckCount;
    lines += tx->TransactionInfo.Log.size();
    return true;
  });
  // Eight writers with 500 rounds each leave one net increment and one log line per round, 4000 of
  // both.
  EXPECT_EQ(total, kWriters * kRounds);
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kRounds));
}

}  // namespace
}  // namespace kestova::server
