#include "server/core/platform/sysdb/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr auto kNoWait = std::chrono::milliseconds(0);

SystemStorePtr MustOpen(const std::string& path, const StoreOptions& opts = {}) {
  auto store = SystemStore::Open(path, kNoWait, opts);
  EXPECT_TRUE(store.ok()) << store.error().message();
  if (!store.ok()) return nullptr;
  EXPECT_TRUE((*store)->CreateBuckets({"items"}).ok());
  return *store;
}

lib::Status PutAll(SystemStore& store, const std::vector<std::pair<std::string, std::string>>& pairs) {
  return store.Update([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    for (const auto& [k, v] : pairs) {
      if (auto st = b->Put(k, v); !st.ok()) return st;
    }
    return {};
  });
}

std::vector<std::string> KeysFrom(SystemStore& store, std::string_view from) {
  std::vector<std::string> keys;
  lib::Status st = store.View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    return b->ForEachFrom(from, [&](std::string_view k, std::string_view) -> lib::Status {
      keys.emplace_back(k);
      return {};
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return keys;
}

TEST(SystemStore, WalksKeysInByteOrderAndStopsOnRequest) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  // Bytes above 0x7f sort after ASCII; a prefix sorts before its extensions.
  ASSERT_TRUE(PutAll(*store, {{"b", "2"}, {"\xc3\xa1", "3"}, {"ab", "1"}, {"a", "0"}, {"B", "x"}}).ok());
  EXPECT_THAT(KeysFrom(*store, ""), ElementsAre("B", "a", "ab", "b", "\xc3\xa1"));
  EXPECT_THAT(KeysFrom(*store, "aa"), ElementsAre("ab", "b", "\xc3\xa1"));
  EXPECT_THAT(KeysFrom(*store, "c"), ElementsAre("\xc3\xa1"));

  std::vector<std::string> seen;
  lib::Status st = store->View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    return b->ForEach([&](std::string_view k, std::string_view) -> lib::Status {
      seen.emplace_back(k);
      return seen.size() == 2 ? lib::Status(ErrStopIteration()) : lib::Status();
    });
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(seen, ElementsAre("B", "a"));

  // Any other error of the visitor ends the walk and comes back as it is.
  const lib::Error boom("boom");
  st = store->View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    return b->ForEach([&](std::string_view, std::string_view) -> lib::Status { return boom; });
  });
  EXPECT_TRUE(lib::Is(st, boom));
}

TEST(SystemStore, KeyLimitsAndReadOnlyWrites) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  ASSERT_EQ(store->MaxKeySize(), 511u);

  const std::string longest(511, 'k');
  const std::string too_long(600, 'k');
  EXPECT_TRUE(PutAll(*store, {{longest, "v"}}).ok());

  lib::Status st = PutAll(*store, {{"ok", "1"}, {too_long, "v"}});
  EXPECT_TRUE(lib::Is(st, ErrKeyTooLarge()));
  EXPECT_EQ(st.message(), "key too large: 600 bytes, at most 511");
  st = PutAll(*store, {{"", "v"}});
  EXPECT_TRUE(lib::Is(st, ErrKeyRequired()));

  st = store->View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    // The failed updates above wrote nothing, not even their valid keys.
    auto ok = b->Get("ok");
    EXPECT_TRUE(ok.ok() && !ok->has_value());
    auto got = b->Get(longest);
    EXPECT_TRUE(got.ok() && got->has_value() && **got == "v");
    // A key that cannot be stored is simply absent.
    auto absent = b->Get(too_long);
    EXPECT_TRUE(absent.ok() && !absent->has_value());
    EXPECT_TRUE(lib::Is(b->Put("x", "y"), ErrTxNotWritable()));
    EXPECT_TRUE(lib::Is(b->Delete("x"), ErrTxNotWritable()));
    EXPECT_TRUE(lib::Is(b->ForEachFrom(too_long, [](auto, auto) { return lib::Status(); }), ErrKeyTooLarge()));
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();
}

TEST(SystemStore, DeleteCountAndStatistics) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(PutAll(*store, {{"a", "1"}, {"b", "2"}, {"c", "3"}}).ok());
  lib::Status st = store->Update([](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (auto d = b->Delete("b"); !d.ok()) return d;
    return b->Delete("never-stored");
  });
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_THAT(KeysFrom(*store, ""), ElementsAre("a", "c"));

  auto stats = store->Stats();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->Path, dir.Path("s.db"));
  EXPECT_GT(stats->FileSize, 0u);
  EXPECT_EQ(stats->MapSize, store->MapSize());
  EXPECT_GT(stats->PageSize, 0u);
  ASSERT_EQ(stats->Buckets.size(), 1u);
  EXPECT_EQ(stats->Buckets[0].Name, "items");
  EXPECT_EQ(stats->Buckets[0].Entries, 2u);
  st = store->View([](ReadTxn& txn) -> lib::Status {
    auto n = getBucket(txn, "items")->Count();
    EXPECT_TRUE(n.ok() && *n == 2u);
    return {};
  });
  EXPECT_TRUE(st.ok());
}

TEST(SystemStore, BucketsAreCreatedAndDeletedWhole) {
  testutil::TempDir dir;
  const std::string path = dir.Path("s.db");
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  ASSERT_TRUE(PutAll(*store, {{"a", "1"}}).ok());
  ASSERT_TRUE(store->CreateBuckets({"zeta", "alpha", "items"}).ok());
  lib::Status st = store->View([](ReadTxn& txn) -> lib::Status {
    EXPECT_THAT(txn.BucketNames(), ElementsAre("alpha", "items", "zeta"));
    auto missing = getBucket(txn, "nope");
    EXPECT_FALSE(missing.ok());
    EXPECT_EQ(missing.status().message(), "bucket nope does not exist");
    return {};
  });
  EXPECT_TRUE(st.ok());

  ASSERT_TRUE(store->DeleteBucket("items").ok());
  EXPECT_EQ(store->DeleteBucket("items").message(), "bucket items does not exist");
  // Structural changes wait for the guard, so they cannot run from inside a
  // transaction of the same thread.
  st = store->View([&](ReadTxn&) -> lib::Status { return store->CreateBuckets({"inner"}); });
  EXPECT_THAT(st.message(), HasSubstr("inside a transaction"));

  // What the file holds survives a reopen: buckets are found again.
  store->Close();
  auto again = SystemStore::Open(path, kNoWait);
  ASSERT_TRUE(again.ok()) << again.error().message();
  st = (*again)->View([](ReadTxn& txn) -> lib::Status {
    EXPECT_THAT(txn.BucketNames(), ElementsAre("alpha", "zeta"));
    return {};
  });
  EXPECT_TRUE(st.ok());
}

TEST(SystemStore, FullMapIsDoubledAndTheUpdateRunsAgain) {
  testutil::TempDir dir;
  StoreOptions opts;
  opts.InitialMapSize = 256 * 1024;
  auto store = MustOpen(dir.Path("s.db"), opts);
  ASSERT_TRUE(store);
  const std::uint64_t initial = store->MapSize();

  const std::string value(4000, 'v');
  int runs_of_growing_update = 0;
  int i = 0;
  // Small updates until one of them no longer fits: that one must still
  // succeed, after the map has been doubled and the function run again.
  while (store->MapSize() == initial && i < 1000) {
    int runs = 0;
    lib::Status st = store->Update([&](WriteTxn& txn) -> lib::Status {
      ++runs;
      auto b = getBucket(txn, "items");
      return b->Put("k" + std::to_string(i), value);
    });
    ASSERT_TRUE(st.ok()) << "update " << i << ": " << st.message();
    if (store->MapSize() != initial) runs_of_growing_update = runs;
    ++i;
  }
  EXPECT_EQ(store->MapSize(), 2 * initial);
  EXPECT_EQ(runs_of_growing_update, 2);
  lib::Status st = store->View([&](ReadTxn& txn) -> lib::Status {
    auto n = getBucket(txn, "items")->Count();
    EXPECT_TRUE(n.ok() && *n == static_cast<std::uint64_t>(i));
    auto last = getBucket(txn, "items")->Get("k" + std::to_string(i - 1));
    EXPECT_TRUE(last.ok() && last->has_value() && **last == value);
    return {};
  });
  EXPECT_TRUE(st.ok());

  // A transaction larger than even the doubled map fails after its one
  // retry, writes nothing, and leaves the store usable.
  const std::uint64_t before = store->MapSize();
  int runs = 0;
  st = store->Update([&](WriteTxn& txn) -> lib::Status {
    ++runs;
    auto b = getBucket(txn, "items");
    for (std::uint64_t n = 0; n < 6 * before / value.size(); ++n) {
      if (auto put = b->Put("big" + std::to_string(n), value); !put.ok()) return put;
    }
    return {};
  });
  EXPECT_THAT(st.message(), HasSubstr("MDB_MAP_FULL"));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(store->MapSize(), 2 * before);
  auto from_big = KeysFrom(*store, "big");
  ASSERT_FALSE(from_big.empty());
  EXPECT_EQ(from_big.front(), "k0");  // no "big..." key was kept
  EXPECT_TRUE(PutAll(*store, {{"after", "1"}}).ok());
}

TEST(SystemStore, CopyIsAConsistentStoreOfItsOwn) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(PutAll(*store, {{"a", "1"}, {"b", "2"}}).ok());
  const std::string copy = dir.Path("copy.db");
  ASSERT_TRUE(store->CopyTo(copy).ok());
  EXPECT_EQ(testutil::FileMode(copy), 0600);
  EXPECT_FALSE(store->CopyTo(copy).ok());  // never replaces a file

  auto other = SystemStore::Open(copy, kNoWait);
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_THAT(KeysFrom(**other, ""), ElementsAre("a", "b"));
}

TEST(SystemStore, TransactionsAfterCloseFailWithoutTouchingTheHandle) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  ASSERT_TRUE(PutAll(*store, {{"a", "1"}}).ok());

  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  std::vector<std::string> errors[4];
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (;;) {
        lib::Status st = store->View([](ReadTxn& txn) -> lib::Status {
          auto b = getBucket(txn, "items");
          if (!b.ok()) return b.error();
          auto v = b->Get("a");
          if (!v.ok()) return v.error();
          return v->has_value() && **v == "1" ? lib::Status() : lib::Status(lib::Error("wrong value"));
        });
        if (st.ok()) {
          ++reads;
        } else {
          errors[t].push_back(st.message());
          if (lib::Is(st, ErrDatabaseNotOpen())) return;
        }
      }
    });
  }
  while (reads.load() < 200) std::this_thread::yield();
  std::thread closer([&] { store->Close(); });
  closer.join();
  for (auto& r : readers) r.join();
  for (const auto& errs : errors) {
    ASSERT_FALSE(errs.empty());  // each reader ran into the closed store
    for (const auto& e : errs) EXPECT_EQ(e, "database not open");
  }
  EXPECT_FALSE(store->IsOpen());
  EXPECT_TRUE(lib::Is(PutAll(*store, {{"b", "2"}}), ErrDatabaseNotOpen()));
  EXPECT_TRUE(lib::Is(store->Stats().status(), ErrDatabaseNotOpen()));
  store->Close();  // a second close does nothing
}

}  // namespace
}  // namespace kestova::server
