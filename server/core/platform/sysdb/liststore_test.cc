/*
 * Checks the locking, transactions, removal and replacement of list files on real LMDB files in a
 * temporary directory. The usual course is to build a file with Make, open handles in the access
 * modes under test, and read back through Get. Handles are dropped by reset or at the end of a
 * scope, and that order is what the tests turn on: a handle still out decides whether the next
 * open, removal or replacement succeeds. Conflicts inside the process come from a second handle,
 * those across processes from a ChildHolder.
 */
#include "server/core/platform/sysdb/liststore.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/core/platform/sysdb/testing/list_holder.h"
#include "testutil/testutil.h"

namespace kestova::server {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

class ListStoreTest : public ::testing::Test {
 protected:
  std::string File(const std::string& name = "list.db") { return dir_.Path(name); }

  // A list file with the bucket "numbers" holding `pairs`.
  void Make(const std::string& path, std::vector<std::pair<std::string, std::string>> pairs) {
    // The handle is local, so the file's lock is free again once Make returns and callers can open
    // with a wait of 0s. A failed ASSERT here leaves only Make, not the calling test.
    auto h = OpenListStore(path, ListAccess::kReadWrite, 1s);
    ASSERT_TRUE(h.ok()) << h.error().message();
    ASSERT_TRUE((*h)->CreateBuckets({"numbers"}).ok());
    ASSERT_TRUE((*h)
                    ->Update([&](WriteTxn& txn) -> lib::Status {
                      auto b = getBucket(txn, "numbers");
                      if (!b.ok()) return b.error();
                      // A refused Put is returned, which rolls back the pairs before it. With no
                      // pairs the bucket exists but is empty.
                      for (auto& [k, v] : pairs)
                        if (auto st = b->Put(k, v); !st.ok()) return st;
                      return {};
                    })
                    .ok());
  }

  // An absent key gives nullopt without a failure; a missing bucket or a read error also gives
  // nullopt but is recorded by the EXPECT.
  std::optional<std::string> Get(ListStore& h, const std::string& key) {
    std::optional<std::string> out;
    EXPECT_TRUE(h.View([&](ReadTxn& txn) -> lib::Status {
                   auto b = getBucket(txn, "numbers");
                   if (!b.ok()) return b.error();
                   auto v = b->Get(key);
                   if (!v.ok()) return v.error();
                   out = *v;
                   return {};
                 }).ok());
    return out;
  }

  testutil::TempDir dir_;
};

TEST_F(ListStoreTest, ReadOnlyOpenOfMissingFileFailsAndCreatesNothing) {
  auto h = OpenListStore(File(), ListAccess::kReadOnly, 0s);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().message(), HasSubstr("No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(File()));
  // LMDB creates this file when it opens an environment, so it would show an open that got that
  // far and left it behind.
  EXPECT_FALSE(std::filesystem::exists(File() + "-lock"));
}

TEST_F(ListStoreTest, ReadOnlyHandlesShareTheFileAndKeepWritersOut) {
  Make(File(), {{"AB123456", "N"}});
  auto a = OpenListStore(File(), ListAccess::kReadOnly, 0s);
  auto b = OpenListStore(dir_.Path("./list.db"), ListAccess::kReadOnly, 0s);  // another spelling, one entry
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(Get(**a, "AB123456"), "N");
  // The callback itself succeeds, so the error can come only from the handle's access mode.
  EXPECT_EQ((*a)->Update([](WriteTxn&) { return lib::Status(); }).error().message(), "transaction not writable");

  auto w = OpenListStore(File(), ListAccess::kReadWrite, 50ms);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(lib::Is(w.status(), ErrDatabaseLockTimeout())) << w.error().message();
  a->reset();
  EXPECT_FALSE(OpenListStore(File(), ListAccess::kReadWrite, 50ms).ok());  // b is still out
  EXPECT_EQ(Get(**b, "AB123456"), "N");
  b->reset();
  // A wait of 0s suffices because the last reset has released the lock by the time it returns.
  EXPECT_TRUE(OpenListStore(File(), ListAccess::kReadWrite, 0s).ok());
}

TEST_F(ListStoreTest, ReadOnlyOpenWaitsForTheWriterToFinish) {
  Make(File(), {{"A", "1"}});
  auto w = OpenListStore(File(), ListAccess::kReadWrite, 0s);
  ASSERT_TRUE(w.ok());
  std::promise<void> started;
  auto reader = std::async(std::launch::async, [&] {
    // Signals only that the thread runs, not that its open is already waiting. Either way it
    // cannot succeed before the writer's handle is gone.
    started.set_value();
    return OpenListStore(File(), ListAccess::kReadOnly, kWaitForever);
  });
  started.get_future().wait();
  ASSERT_TRUE((*w)
                  ->Update([](WriteTxn& txn) -> lib::Status {
                    auto b = getBucket(txn, "numbers");
                    if (!b.ok()) return b.error();
                    if (auto st = b->Clear(); !st.ok()) return st;
                    return b->Put("B", "2");
                  })
                  .ok());
  // The update is committed, yet the reader still waits: the lock belongs to the handle, not to
  // the transaction.
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  // Must come before reader.get(), which would otherwise block on an open that waits without
  // limit.
  w->reset();
  auto r = reader.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(Get(**r, "A"), std::nullopt);
  EXPECT_EQ(Get(**r, "B"), "2");
}

TEST_F(ListStoreTest, ClearIsRolledBackWithItsTransaction) {
  Make(File(), {{"A", "1"}});
  auto w = OpenListStore(File(), ListAccess::kReadWrite, 0s);
  ASSERT_TRUE(w.ok());
  lib::Status st = (*w)->Update([](WriteTxn& txn) -> lib::Status {
    auto b = getBucket(txn, "numbers");
    if (!b.ok()) return b.error();
    if (auto st = b->Clear(); !st.ok()) return st;
    // 600 bytes exceed LMDB's usual limit of 511, so Put fails after Clear has already emptied the
    // bucket in this transaction. Returning the error aborts it, and "A" is back.
    return b->Put(std::string(600, 'x'), "v");
  });
  EXPECT_THAT(st.error().message(), HasSubstr("key too large"));
  EXPECT_EQ(Get(**w, "A"), "1");
}

TEST_F(ListStoreTest, AnotherProcessHoldingTheFileKeepsOpensOut) {
  Make(File(), {{"A", "1"}});
  sysdb_testing::ChildHolder child(File(), ListAccess::kReadOnly);
  ASSERT_TRUE(child.Held());
  // A read-only open shares the child's lock; a read-write one waits and fails.
  EXPECT_TRUE(OpenListStore(File(), ListAccess::kReadOnly, 0s).ok());
  // WaitForFileLock polls every 25 ms, so a wait of 100 ms tries the lock about five times, at
  // roughly 0, 25, 50, 75 and 100 ms, before the timeout.
  auto w = OpenListStore(File(), ListAccess::kReadWrite, 100ms);
  ASSERT_FALSE(w.ok());
  EXPECT_THAT(w.error().message(), HasSubstr("is in use by another process: timeout"));
  EXPECT_THAT(RemoveListStore(File()).message(), HasSubstr("is in use"));
  child.Release();
  EXPECT_TRUE(OpenListStore(File(), ListAccess::kReadWrite, 1s).ok());
}

TEST_F(ListStoreTest, RemoveDeletesTheFileWithItsLockFileOnceNoHandleIsOut) {
  Make(File(), {{"A", "1"}});
  // Without this the later check that the lock file is gone would prove nothing.
  ASSERT_TRUE(std::filesystem::exists(File() + "-lock"));
  {
    auto h = OpenListStore(File(), ListAccess::kReadOnly, 0s);
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(RemoveListStore(File()).message(), "list file " + File() + " is in use");
  }
  EXPECT_TRUE(RemoveListStore(File()).ok());
  EXPECT_FALSE(std::filesystem::exists(File()));
  EXPECT_FALSE(std::filesystem::exists(File() + "-lock"));
  EXPECT_TRUE(RemoveListStore(File()).ok());  // nothing left to remove
  // An environment kept open past the removal could still serve the deleted file here.
  EXPECT_FALSE(OpenListStore(File(), ListAccess::kReadOnly, 0s).ok());
}

TEST_F(ListStoreTest, ReplaceRenamesTheNewFileOverTheOldOnceItIsFree) {
  Make(File(), {{"A", "1"}});
  // Make has closed its handle, as a replacement's source may have none out.
  Make(File("list.db.new"), {{"B", "2"}});
  {
    auto reader = OpenListStore(File(), ListAccess::kReadOnly, 0s);
    ASSERT_TRUE(reader.ok());
    lib::Status busy = ReplaceListStore(File("list.db.new"), File(), 50ms);
    EXPECT_THAT(busy.message(), HasSubstr(File() + " is in use"));
    EXPECT_EQ(Get(**reader, "A"), "1");
    auto source = OpenListStore(File("list.db.new"), ListAccess::kReadOnly, 0s);
    ASSERT_TRUE(source.ok());
    // The target is still held by `reader` too, so a message naming the source shows that the
    // source is checked before the target is waited for.
    EXPECT_EQ(ReplaceListStore(File("list.db.new"), File(), 0s).message(),
              "list file " + File("list.db.new") + " is in use");
  }
  // Another process reading the old file holds the replacement off as well.
  {
    // Both handles of this process ended with the scope above, leaving the child's flock as the
    // only obstacle.
    sysdb_testing::ChildHolder child(File(), ListAccess::kReadOnly);
    ASSERT_TRUE(child.Held());
    EXPECT_THAT(ReplaceListStore(File("list.db.new"), File(), 100ms).message(),
                HasSubstr("is in use by another process: timeout"));
  }
  // A reader that goes while the replacement waits lets it through.
  auto reader = OpenListStore(File(), ListAccess::kReadOnly, 0s);
  ASSERT_TRUE(reader.ok());
  // The replacement may start before or after the reset below; it passes in both cases, since it
  // has no time limit.
  auto replaced = std::async(std::launch::async, [&] { return ReplaceListStore(File("list.db.new"), File(), kWaitForever); });
  reader->reset();
  ASSERT_TRUE(replaced.get().ok());

  EXPECT_FALSE(std::filesystem::exists(File("list.db.new")));
  EXPECT_FALSE(std::filesystem::exists(File("list.db.new-lock")));
  auto now = OpenListStore(File(), ListAccess::kReadOnly, 0s);
  ASSERT_TRUE(now.ok());
  // "A" missing and "B" present show that the open reads the new file, not a map of the old one.
  EXPECT_EQ(Get(**now, "A"), std::nullopt);
  EXPECT_EQ(Get(**now, "B"), "2");
  // A missing target is simply created by the rename.
  now->reset();
  Make(File("other.db.new"), {{"C", "3"}});
  ASSERT_TRUE(ReplaceListStore(File("other.db.new"), File("other.db"), 0s).ok());
  auto other = OpenListStore(File("other.db"), ListAccess::kReadOnly, 0s);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(Get(**other, "C"), "3");
}

TEST_F(ListStoreTest, ClosedHandleRefusesTransactions) {
  Make(File(), {});
  auto h = OpenListStore(File(), ListAccess::kReadOnly, 0s);
  ASSERT_TRUE(h.ok());
  (*h)->Close();
  EXPECT_TRUE(lib::Is((*h)->View([](ReadTxn&) { return lib::Status(); }), ErrDatabaseNotOpen()));
  // `h` still exists, so this shows that Close alone gives up the lock.
  EXPECT_TRUE(OpenListStore(File(), ListAccess::kReadWrite, 0s).ok());
}

}  // namespace
}  // namespace kestova::server
