#include "server/core/platform/sysdb/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <latch>
#include <optional>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {

// The store's handle guard, for tests that need to see a growth waiting.
struct SystemStoreTestAccess {
  static std::size_t GuardWaiters(const SystemStore& store) { return store.guard_.writers_waiting(); }
  static bool NoSync(const SystemStore& store) {
    unsigned flags = 0;
    mdb_env_get_flags(store.env_, &flags);
    return (flags & MDB_NOSYNC) != 0;
  }
};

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

lib::Status PutDeferred(SystemStore& store, const std::string& key, const std::string& value) {
  return store.UpdateDeferred([&](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    return b->Put(key, value);
  });
}

std::optional<std::string> ValueOf(SystemStore& store, const std::string& key) {
  std::optional<std::string> out;
  lib::Status st = store.View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    if (!b.ok()) return b.error();
    auto v = b->Get(key);
    if (!v.ok()) return v.error();
    out = *v;
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return out;
}

TEST(SystemStoreDurability, ADeferredWriteSurvivesAProcessKilledRightAfterIt) {
  testutil::TempDir dir;
  const std::string path = dir.Path("s.db");
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child neither closes the store nor lets its syncer run first.
    auto store = SystemStore::Open(path, kNoWait);
    if (!store.ok() || !(*store)->CreateBuckets({"items"}).ok()) ::_exit(2);
    if (!PutDeferred(**store, "tx-1", "CONFIRM").ok()) ::_exit(3);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  auto store = MustOpen(path);
  ASSERT_TRUE(store);
  EXPECT_EQ(ValueOf(*store, "tx-1"), std::optional<std::string>("CONFIRM"));
}

TEST(SystemStoreDurability, DeferredWritesAreFlushedInTheBackgroundAndOthersStaySynchronous) {
  testutil::TempDir dir;
  auto store = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(store);
  EXPECT_FALSE(SystemStoreTestAccess::NoSync(*store));
  ASSERT_TRUE(PutDeferred(*store, "tx-1", "a").ok());
  // The no-sync flag belonged to that commit alone.
  EXPECT_FALSE(SystemStoreTestAccess::NoSync(*store));
  EXPECT_EQ(store->DeferredCommits(), 1u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return store->SyncerFlushes() >= 1; }));

  // Writers of both kinds at once: every commit keeps its own durability and
  // nothing is lost.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 50; ++i) {
        const std::string key = "k" + std::to_string(w) + "-" + std::to_string(i);
        lib::Status st = (w % 2 == 0) ? PutDeferred(*store, key, "v") : PutAll(*store, {{key, "v"}});
        EXPECT_TRUE(st.ok()) << st.message();
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_FALSE(SystemStoreTestAccess::NoSync(*store));
  EXPECT_EQ(store->DeferredCommits(), 101u);
  EXPECT_EQ(KeysFrom(*store, "").size(), 201u);  // and "tx-1"
  // Closing flushes what the syncer has not reached yet; the store opens with all of it.
  store->Close();
  store.reset();
  auto again = MustOpen(dir.Path("s.db"));
  ASSERT_TRUE(again);
  EXPECT_EQ(KeysFrom(*again, "").size(), 201u);
  EXPECT_EQ(ValueOf(*again, "tx-1"), std::optional<std::string>("a"));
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


// ---- Under load and at its limits ------------------------------------------

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * kKiB;

// Puts `value` under "<prefix><n>" in one transaction each until the map
// has grown past `size`; gives how many were put.
int PutUntilTheMapGrows(SystemStore& store, std::uint64_t size, const std::string& value,
                        const std::string& prefix = "k") {
  int n = 0;
  while (store.MapSize() <= size && n < 10000) {
    lib::Status st = PutAll(store, {{prefix + std::to_string(n), value}});
    EXPECT_TRUE(st.ok()) << "put " << n << ": " << st.message();
    if (!st.ok()) break;
    ++n;
  }
  return n;
}

std::uint64_t CountItems(SystemStore& store) {
  std::uint64_t count = 0;
  lib::Status st = store.View([&](ReadTxn& txn) -> lib::Status {
    auto n = getBucket(txn, "items")->Count();
    if (!n.ok()) return n.error();
    count = *n;
    return {};
  });
  EXPECT_TRUE(st.ok()) << st.message();
  return count;
}

// A store whose map starts at 256 KiB, holding "a" = "1".
SystemStorePtr SmallStoreWithA(const std::string& path) {
  StoreOptions opts;
  opts.InitialMapSize = 256 * kKiB;
  auto store = MustOpen(path, opts);
  if (store) { EXPECT_TRUE(PutAll(*store, {{"a", "1"}}).ok()); }
  return store;
}

// Reads "a", which must hold "1".
lib::Status ReadA(ReadTxn& txn) {
  auto v = getBucket(txn, "items")->Get("a");
  if (!v.ok()) return v.error();
  return v->value_or("") == "1" ? lib::Status() : lib::Status(lib::Error("wrong value"));
}

TEST(SystemStoreReaders, ReaderSlotsCoverEveryThreadAndStreamWithOneNestedRead) {
  struct Case {
    std::uint64_t threads, streams;
    unsigned slots;
  } cases[] = {
      {0, 0, 1024},                        // never below the floor
      {40, 0, 1024},
      {40, 10000, 20080},                  // 32 workers and 8 network threads, the default connection cap
      {300, 300, 1200},
      {~std::uint64_t{0}, 5, 1u << 20},    // a ceiling, and no overflow on the way
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReaderSlotsFor(c.threads, c.streams), c.slots) << c.threads << " threads, " << c.streams << " streams";
  }

  testutil::TempDir dir;
  auto plain = MustOpen(dir.Path("plain.db"));
  ASSERT_TRUE(plain);
  auto stats = plain->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_GE(stats->MaxReaders, 1024u);  // LMDB's own default is 126

  StoreOptions opts;
  opts.MaxReaders = ReaderSlotsFor(40, 10000);
  auto sized = MustOpen(dir.Path("sized.db"), opts);
  ASSERT_TRUE(sized);
  stats = sized->Stats();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->MaxReaders, 20080u);
}

TEST(SystemStoreReaders, MoreReadTransactionsAtOnceThanLMDBsDefaultTable) {
  testutil::TempDir dir;
  auto store = SmallStoreWithA(dir.Path("s.db"));
  ASSERT_TRUE(store);
  // Every reader holds its transaction until all of them have one open.
  constexpr int kReaders = 300;
  std::latch all_open(kReaders);
  std::vector<std::string> errors(kReaders);
  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      bool counted = false;
      lib::Status st = store->View([&](ReadTxn& txn) -> lib::Status {
        counted = true;
        all_open.arrive_and_wait();
        return ReadA(txn);
      });
      if (!counted) all_open.count_down();  // no transaction: do not hold the others up
      if (!st.ok()) errors[t] = st.message();
    });
  }
  for (auto& r : readers) r.join();
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(errors[t], "") << "reader " << t;
}

TEST(SystemStoreLimits, AFullMapRefusesTheWriteAndKeepsWhatWasStored) {
  testutil::TempDir dir;
  StoreOptions opts;
  opts.InitialMapSize = 256 * kKiB;
  opts.MaxMapSize = 1 * kMiB;
  auto store = MustOpen(dir.Path("s.db"), opts);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->MaxMapSize(), 1 * kMiB);

  // Small writes grow the map to its maximum and no further.
  const std::string value(4000, 'v');
  const int first = PutUntilTheMapGrows(*store, 512 * kKiB, value);
  ASSERT_EQ(store->MapSize(), 1 * kMiB);

  // A write larger than the room left is refused whole, at once.
  int runs = 0;
  lib::Status st = store->Update([&](WriteTxn& txn) -> lib::Status {
    ++runs;
    auto b = getBucket(txn, "items");
    for (int n = 0; n < 300; ++n) {
      if (auto put = b->Put("big" + std::to_string(n), value); !put.ok()) return put;
    }
    return {};
  });
  EXPECT_TRUE(lib::Is(st, ErrDatabaseFull())) << st.message();
  EXPECT_EQ(st.message(),
            "system database is full: its map may not grow beyond 1 MiB (limits.capacity.systemDatabaseMaxMB)");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store->MapSize(), 1 * kMiB);
  EXPECT_EQ(CountItems(*store), static_cast<std::uint64_t>(first));
  auto from_big = KeysFrom(*store, "big");
  ASSERT_FALSE(from_big.empty());
  EXPECT_EQ(from_big.front(), "k0");  // no "big..." key was kept

  // Writes that fit still succeed, until the map holds no more.
  int more = 0;
  for (; more < 1000; ++more) {
    st = PutAll(*store, {{"m" + std::to_string(more), value}});
    if (!st.ok()) break;
  }
  EXPECT_GT(more, 0);
  EXPECT_TRUE(lib::Is(st, ErrDatabaseFull())) << st.message();
  EXPECT_EQ(CountItems(*store), static_cast<std::uint64_t>(first + more));
  lib::Status read = store->View([&](ReadTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "items");
    for (const std::string& key : {std::string("k0"), "k" + std::to_string(first - 1), "m" + std::to_string(more - 1)}) {
      auto v = b->Get(key);
      EXPECT_TRUE(v.ok() && v->value_or("") == value) << key;
    }
    return {};
  });
  EXPECT_TRUE(read.ok());

  // Reopened with a smaller maximum than the file: it opens, keeps its
  // content, and takes nothing that needs more map.
  store->Close();
  opts.MaxMapSize = 512 * kKiB;
  auto smaller = MustOpen(dir.Path("s.db"), opts);
  ASSERT_TRUE(smaller);
  EXPECT_EQ(CountItems(*smaller), static_cast<std::uint64_t>(first + more));
  st = PutAll(*smaller, {{"big", std::string(300 * kKiB, 'b')}});
  EXPECT_EQ(st.message(),
            "system database is full: its map may not grow beyond 512 KiB (limits.capacity.systemDatabaseMaxMB)");
}

TEST(SystemStoreLoad, TheMapGrowsUnderASteadyReadLoad) {
  testutil::TempDir dir;
  auto store = SmallStoreWithA(dir.Path("s.db"));
  ASSERT_TRUE(store);
  const std::uint64_t initial = store->MapSize();

  // Readers whose transactions overlap without a gap: each holds its own
  // until another one has started (or a few milliseconds have passed, so
  // that a guard that stops new readers is not waited on for ever).
  constexpr int kReaders = 4;
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> started{0};
  std::vector<std::thread> readers;
  std::vector<std::string> errors(kReaders);
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      while (!stop.load()) {
        lib::Status st = store->View([&](ReadTxn& txn) -> lib::Status {
          const std::uint64_t me = ++started;
          const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
          while (started.load() == me && !stop.load() && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
          return ReadA(txn);
        });
        if (!st.ok() && errors[t].empty()) errors[t] = st.message();
      }
    });
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return started.load() > 1000; })) << "the readers never ran";

  auto grown = std::async(std::launch::async, [&] { return PutUntilTheMapGrows(*store, initial, std::string(4000, 'v')); });
  const bool in_time = grown.wait_for(std::chrono::seconds(15)) == std::future_status::ready;
  EXPECT_TRUE(in_time) << "the map did not grow while the readers ran";
  const std::uint64_t reads_at_growth = started.load();
  // The readers carry on over the larger map.
  EXPECT_TRUE(testutil::WaitUntil([&] { return started.load() > reads_at_growth + 100; }));
  stop = true;  // also lets a starved growth through, so that the test ends
  for (auto& r : readers) r.join();
  EXPECT_GT(grown.get(), 0);
  EXPECT_EQ(store->MapSize(), 2 * initial);
  for (int t = 0; t < kReaders; ++t) EXPECT_EQ(errors[t], "") << "reader " << t;
}

TEST(SystemStoreLoad, AReadInsideATransactionPassesAWaitingGrowth) {
  testutil::TempDir dir;
  auto store = SmallStoreWithA(dir.Path("s.db"));
  ASSERT_TRUE(store);
  const std::uint64_t initial = store->MapSize();

  std::future<int> grown;
  lib::Status st = store->View([&](ReadTxn&) -> lib::Status {
    grown = std::async(std::launch::async,
                       [&] { return PutUntilTheMapGrows(*store, initial, std::string(4000, 'v')); });
    // The growth waits for this transaction ...
    EXPECT_TRUE(testutil::WaitUntil([&] { return SystemStoreTestAccess::GuardWaiters(*store) == 1; }))
        << "the growth never waited";
    // ... and a read nested in it goes past the waiting growth.
    return store->View(ReadA);
  });
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_GT(grown.get(), 0);
  EXPECT_EQ(store->MapSize(), 2 * initial);
}

}  // namespace
}  // namespace kestova::server
