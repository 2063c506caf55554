#include "server/devicelink/driver_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/format.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// The fake clock, counting how often a sleep began: a test that advances
// time waits for the next sleep to know that the worker has handled the
// wake-up and waits again.
class StepClock final : public lib::Clock {
 public:
  explicit StepClock(lib::FakeClock& fake) : fake_(fake) {}
  lib::Time Now() const override { return fake_.Now(); }
  bool SleepUntil(const lib::Time& deadline, const lib::Context& ctx) const override {
    {
      std::lock_guard lock(mu_);
      ++sleeps_;
    }
    cv_.notify_all();
    return fake_.SleepUntil(deadline, ctx);
  }
  int Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  bool WaitForSleeps(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return sleeps_ >= n; });
  }

 private:
  lib::FakeClock& fake_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int sleeps_ = 0;  // guarded by mu_
};

using testutil::WaitUntil;

struct Notice {
  std::string deviceId, type, startTransactionId;
  bool operator==(const Notice&) const = default;
};

class DriverQueueTest : public ::testing::Test {
 protected:
  DriverQueueTest() : fake_(lib::Time::DateLocal(2025, 3, 1, 10, 0, 0)), clock_(fake_), store_(fake_) {
    parents_ = {{"D1", "W1"}, {"D2", "W2"}};
    queue_ = NewQueue();
  }

  std::unique_ptr<DriverQueueManager> NewQueue() {
    DriverQueueDeps deps;
    deps.Store = &store_;
    deps.Logger = log_.logger.get();
    deps.Clock = &clock_;
    deps.CreateMRZTransaction = [this](const grpcMetadata& meta, const ::MRZDataRequest& req) {
      return CreateMRZTransaction(meta, req);
    };
    deps.NotifyDesktop = [this](const std::string& id, const std::string& type,
                                const document::StartTransactionData& data) {
      std::lock_guard lock(mu_);
      notices_.push_back({id, type, data.TransactionID});
      return true;
    };
    deps.Save = [this](const TransactionPtr& tx, std::string_view label) {
      std::string line;
      store_.Read(tx, [&](const document::Transaction& t) {
        line = t.TransactionInfo.ID + " " + std::string(label) + " " + t.TransactionInfo.Status;
      });
      std::lock_guard lock(mu_);
      saves_.push_back(line);
    };
    return std::make_unique<DriverQueueManager>(std::move(deps));
  }

  // A new manager over an empty store.
  void Restart() {
    queue_.reset();
    std::vector<std::string> ids;
    store_.Range([&](const std::string& id, const TransactionPtr&) {
      ids.push_back(id);
      return true;
    });
    for (const auto& id : ids) store_.Delete(id);
    {
      std::lock_guard lock(mu_);
      created_.clear();
      numbered_ = 0;
    }
    queue_ = NewQueue();
  }

  ~DriverQueueTest() override { queue_.reset(); }

  // As the driver service does: a read from a driver whose parent is gone
  // fails; otherwise the read fills the desktop's transaction waiting for
  // MRZ, or a new transaction "tx-<n>" is stored for the parent. A reader
  // named "lost" stands for a transaction that the clean-up removed at once.
  lib::Status CreateMRZTransaction(const grpcMetadata& meta, const ::MRZDataRequest& req) {
    std::function<void()> hook;
    std::string desktop, id;
    {
      std::lock_guard lock(mu_);
      auto parent = parents_.find(meta.DeviceID);
      if (parent == parents_.end()) {
        return lib::Error(lib::Sprintf("failed to load driver device from database: key %s:DRIVER not found",
                                       meta.DeviceID));
      }
      desktop = parent->second;
      if (store_.FindByDevice(desktop, "", true)) ++activeAtCreate_;
      hook = std::move(onCreate_[req.readerid()]);
      id = "tx-" + std::to_string(++numbered_);
    }
    if (hook) hook();
    // Recorded once the transaction is in the store.
    auto done = [&] {
      std::lock_guard lock(mu_);
      created_.push_back(desktop + ":" + req.readerid());
    };
    TransactionMatch waiting = store_.FindByDeviceAndStatus(desktop, "WAITING_FOR_MRZ", "MRZ");
    if (waiting) {
      lib::Status st =
          store_.Update(waiting.id, [](document::Transaction& t) { t.TransactionInfo.Status = "PROCESSING"; });
      done();
      return st;
    }
    auto tx = std::make_shared<document::Transaction>();
    tx->TransactionInfo.ID = id;
    tx->TransactionInfo.DeviceID = desktop;
    tx->TransactionInfo.DataSourceType = "MRZ";
    tx->TransactionInfo.Status = "PROCESSING";
    // Distinct creation times while the fake clock stands still.
    tx->TransactionInfo.CreatedAt = fake_.Now().Add(std::chrono::microseconds(std::stoi(id.substr(3))));
    tx->TransactionInfo.Log = {"01.03.2025 10:00:00.000 | CREATE | MRZ transaction created by driver"};
    store_.Set(id, tx);
    if (req.readerid() == "lost") store_.Delete(id);
    done();
    return {};
  }

  bool Enqueue(const std::string& desktop, const std::string& driver, const std::string& reader) {
    ::MRZDataRequest req;
    req.set_readerid(reader);
    req.add_mrzlines("IDCZE1234567890<<<<<<<<<<<<<<<");
    grpcMetadata meta;
    meta.DeviceID = driver;
    meta.DeviceType = "DRIVER";
    return queue_->EnqueueMRZ(desktop, req, meta);
  }

  std::vector<std::string> Created() {
    std::lock_guard lock(mu_);
    return created_;
  }
  std::size_t CreatedCount() { return Created().size(); }
  std::vector<Notice> Notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }
  std::vector<std::string> Saves() {
    std::lock_guard lock(mu_);
    return saves_;
  }

  document::TransactionInfo Info(const std::string& id) {
    TransactionPtr tx = store_.Get(id);
    if (!tx) return {};
    return store_.Snapshot(tx).TransactionInfo;
  }
  void SetStatus(const std::string& id, std::string_view status) {
    ASSERT_TRUE(store_.Update(id, [&](document::Transaction& t) { t.TransactionInfo.Status = status; }).ok());
  }
  // Waits until the n-th transaction was created and its worker sleeps.
  void WaitUntilWaitingFor(std::size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return CreatedCount() >= n; })) << "transaction " << n << " never created";
    ASSERT_EQ(CreatedCount(), n);
    ASSERT_TRUE(fake_.WaitForSleepers(1));
  }
  // Advances the clock for a worker that keeps waiting afterwards.
  void AdvanceWhileWaiting(lib::Duration d) {
    int before = clock_.Sleeps();
    fake_.Advance(d);
    ASSERT_TRUE(clock_.WaitForSleeps(before + 1));
  }

  testutil::CapturedLogger log_ = testutil::CapturedLogger::New();
  lib::FakeClock fake_;
  StepClock clock_;
  TransactionStore store_;
  std::mutex mu_;
  std::map<std::string, std::string> parents_;              // driver -> desktop; guarded by mu_
  std::map<std::string, std::function<void()>> onCreate_;   // by reader id; guarded by mu_
  std::vector<std::string> created_;                        // guarded by mu_
  int numbered_ = 0;                                        // guarded by mu_
  int activeAtCreate_ = 0;                                  // guarded by mu_
  std::vector<Notice> notices_;                             // guarded by mu_
  std::vector<std::string> saves_;                          // guarded by mu_
  std::unique_ptr<DriverQueueManager> queue_;
};

TEST_F(DriverQueueTest, TenReadsWaitBehindTheOneBeingProcessedAndTheEleventhIsRefused) {
  ASSERT_TRUE(Enqueue("W1", "D1", "r0"));
  WaitUntilWaitingFor(1);
  EXPECT_EQ(queue_->QueueSize("W1"), 0);
  for (int i = 1; i <= 10; ++i) EXPECT_TRUE(Enqueue("W1", "D1", "r" + std::to_string(i))) << i;
  EXPECT_EQ(queue_->QueueSize("W1"), 10);
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: enqueued MRZ for device W1 (queue size: 10)"));

  EXPECT_FALSE(Enqueue("W1", "D1", "r11"));
  EXPECT_EQ(queue_->QueueSize("W1"), 10);
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: queue full for device W1, dropping MRZ scan"));
  // Another desktop has its own room.
  EXPECT_EQ(queue_->QueueSize("W2"), 0);

  // Once the transaction ends the next read is taken, making room again.
  SetStatus("tx-1", "COMPLETED");
  queue_->SignalTransactionDone("W1", "tx-1");
  WaitUntilWaitingFor(2);
  EXPECT_EQ(queue_->QueueSize("W1"), 9);
  EXPECT_TRUE(Enqueue("W1", "D1", "r12"));
}

TEST_F(DriverQueueTest, ReadsOfOneDesktopRunInArrivalOrderAndDesktopsRunInParallel) {
  for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(Enqueue("W1", "D1", r));
  WaitUntilWaitingFor(1);
  // W1's worker waits for its first transaction; W2's read does not wait for it.
  ASSERT_TRUE(Enqueue("W2", "D2", "x"));
  ASSERT_TRUE(WaitUntil([&] { return CreatedCount() == 2; }));
  ASSERT_TRUE(fake_.WaitForSleepers(2));
  EXPECT_THAT(Created(), ElementsAre("W1:a", "W2:x"));
  EXPECT_EQ(queue_->QueueSize("W1"), 2);

  SetStatus("tx-1", "COMPLETED");
  queue_->SignalTransactionDone("W1", "tx-1");
  ASSERT_TRUE(WaitUntil([&] { return CreatedCount() == 3; }));
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: processing MRZ for device W1 (remaining: 1)"));
  ASSERT_TRUE(fake_.WaitForSleepers(2));  // both workers wait again
  SetStatus("tx-3", "CANCELED");
  queue_->SignalTransactionDone("W1", "tx-3");
  ASSERT_TRUE(WaitUntil([&] { return CreatedCount() == 4; }));
  EXPECT_THAT(Created(), ElementsAre("W1:a", "W2:x", "W1:b", "W1:c"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(activeAtCreate_, 0) << "a read was processed while the desktop's transaction was still open";
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: signaled done for transaction tx-3"));
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: transaction tx-3 signaled done"));
}

TEST_F(DriverQueueTest, DoneSignalEndsOnlyTheWaitForItsOwnTransaction) {
  ASSERT_TRUE(Enqueue("W1", "D1", "a"));
  ASSERT_TRUE(Enqueue("W1", "D1", "b"));
  ASSERT_TRUE(Enqueue("W1", "D1", "c"));
  WaitUntilWaitingFor(1);

  queue_->SignalTransactionDone("W1", "tx-other");
  queue_->SignalTransactionDone("W9", "tx-1");  // a desktop without a queue
  AdvanceWhileWaiting(500ms);
  EXPECT_EQ(CreatedCount(), 1u);

  // The poll ends the first wait; the desktop's done signal for tx-1
  // arrives late, while the worker already creates the next transaction.
  {
    std::lock_guard lock(mu_);
    onCreate_["b"] = [this] { queue_->SignalTransactionDone("W1", "tx-1"); };
  }
  SetStatus("tx-1", "COMPLETED");
  fake_.Advance(500ms);
  WaitUntilWaitingFor(2);
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: transaction tx-1 reached terminal state: COMPLETED"));
  // The late signal must not end the wait for tx-2, so "c" stays queued.
  AdvanceWhileWaiting(500ms);
  EXPECT_EQ(CreatedCount(), 2u);
  EXPECT_EQ(queue_->QueueSize("W1"), 1);

  queue_->SignalTransactionDone("W1", "tx-2");
  WaitUntilWaitingFor(3);
}

TEST_F(DriverQueueTest, PollEndsTheWaitForATransactionThatIsFinalOrGone) {
  struct Case {
    const char* name;
    std::function<void()> change;
    bool ends;
    const char* line;
  };
  const std::vector<Case> cases = {
      {"removed", [this] { store_.Delete("tx-1"); }, true,
       "DriverQueue: transaction tx-1 not found, continuing"},
      {"failed", [this] { SetStatus("tx-1", "FAILED"); }, true,
       "DriverQueue: transaction tx-1 reached terminal state: FAILED"},
      {"awaits the operator", [this] { SetStatus("tx-1", "CONFIRM"); }, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    ASSERT_TRUE(Enqueue("W1", "D1", "a"));
    ASSERT_TRUE(Enqueue("W1", "D1", "b"));
    WaitUntilWaitingFor(1);
    c.change();
    if (c.ends) {
      fake_.Advance(500ms);
      WaitUntilWaitingFor(2);
      EXPECT_THAT(log_.text(), HasSubstr(c.line));
    } else {
      AdvanceWhileWaiting(500ms);
      AdvanceWhileWaiting(500ms);
      EXPECT_EQ(CreatedCount(), 1u);
    }
  }
}

TEST_F(DriverQueueTest, DoneSignalThatComesBeforeTheWorkerKnowsItsTransactionEndsTheWait) {
  // The flow and the operator finish while the worker is still in the
  // driver service's call that makes the transaction: for the first read of
  // a fresh worker, for a read taken after another, and for a signal of
  // another transaction, which ends nothing.
  {
    std::lock_guard lock(mu_);
    onCreate_["a"] = [this] { queue_->SignalTransactionDone("W1", "tx-1"); };
    onCreate_["b"] = [this] { queue_->SignalTransactionDone("W1", "tx-2"); };
    onCreate_["c"] = [this] { queue_->SignalTransactionDone("W1", "tx-other"); };
  }
  for (const char* r : {"a", "b", "c", "d"}) ASSERT_TRUE(Enqueue("W1", "D1", r));
  // Taken without a poll: the clock has not moved.
  WaitUntilWaitingFor(3);
  EXPECT_THAT(Created(), ElementsAre("W1:a", "W1:b", "W1:c"));
  AdvanceWhileWaiting(500ms);
  EXPECT_EQ(CreatedCount(), 3u);
  EXPECT_EQ(queue_->QueueSize("W1"), 1);

  queue_->SignalTransactionDone("W1", "tx-3");
  WaitUntilWaitingFor(4);
}

TEST_F(DriverQueueTest, TimeOutFailsTheTransactionDropsTheWaitingReadsAndTellsTheDesktop) {
  for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(Enqueue("W1", "D1", r));
  WaitUntilWaitingFor(1);
  const lib::Time waitStart = fake_.Now();
  AdvanceWhileWaiting(299s);
  EXPECT_EQ(Info("tx-1").Status, "PROCESSING");

  fake_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return !Notices().empty(); }));
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("(queue empty)") != std::string::npos; }));
  document::TransactionInfo info = Info("tx-1");
  EXPECT_EQ(info.Status, "FAILED");
  EXPECT_EQ(info.ErrorCode, "CONFIRMATION_TIMEOUT");
  EXPECT_EQ(info.Error, "Transakce nebyla potvrzena v časovém limitu");
  ASSERT_TRUE(info.CompletedAt.has_value());
  EXPECT_EQ(*info.CompletedAt, waitStart.Add(300s));
  EXPECT_EQ(info.Log.size(), 1u) << "the time-out adds no log line";
  EXPECT_THAT(Saves(), ElementsAre("tx-1 handleTimeout FAILED"));
  EXPECT_THAT(Notices(), ElementsAre(Notice{"W1", "TRANSACTION-CONFIRM", ""}));
  EXPECT_EQ(queue_->QueueSize("W1"), 0);
  EXPECT_EQ(CreatedCount(), 1u) << "the dropped reads were processed";
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("DriverQueue: timeout waiting for transaction tx-1, marking as FAILED and clearing queue"));
  EXPECT_THAT(text, HasSubstr("DriverQueue: transaction tx-1 marked as FAILED due to confirmation timeout"));
  EXPECT_THAT(text, HasSubstr("DriverQueue: dropped 2 pending items due to timeout"));
  EXPECT_THAT(text, HasSubstr("DriverQueue: worker stopped for device W1 (queue empty)"));

  // The stopped worker hands over to a new one for the next read.
  ASSERT_TRUE(Enqueue("W1", "D1", "d"));
  WaitUntilWaitingFor(2);
  EXPECT_THAT(Created(), ElementsAre("W1:a", "W1:d"));
}

TEST_F(DriverQueueTest, TransactionThatEndedJustBeforeTheTimeOutKeepsItsStatus) {
  ASSERT_TRUE(Enqueue("W1", "D1", "a"));
  ASSERT_TRUE(Enqueue("W1", "D1", "b"));
  WaitUntilWaitingFor(1);
  AdvanceWhileWaiting(299500ms);
  SetStatus("tx-1", "COMPLETED");  // no signal reached the queue

  fake_.Advance(500ms);
  ASSERT_TRUE(WaitUntil([&] { return !Notices().empty(); }));
  EXPECT_EQ(Info("tx-1").Status, "COMPLETED");
  EXPECT_EQ(Info("tx-1").ErrorCode, "");
  EXPECT_THAT(Saves(), IsEmpty());
  EXPECT_THAT(Notices(), ElementsAre(Notice{"W1", "TRANSACTION-CONFIRM", ""}));
  ASSERT_TRUE(WaitUntil([&] { return log_.text().find("(queue empty)") != std::string::npos; }));
  EXPECT_EQ(queue_->QueueSize("W1"), 0);
  EXPECT_EQ(CreatedCount(), 1u);
  EXPECT_THAT(log_.text(), Not(HasSubstr("marked as FAILED due to confirmation timeout")));
  EXPECT_THAT(log_.text(), HasSubstr("DriverQueue: dropped 1 pending items due to timeout"));
}

TEST_F(DriverQueueTest, EachTransactionGetsItsFullWaitCountedFromTheStartOfItsWait) {
  ASSERT_TRUE(Enqueue("W1", "D1", "a"));
  ASSERT_TRUE(Enqueue("W1", "D1", "b"));  // queued at the same time as "a"
  WaitUntilWaitingFor(1);
  AdvanceWhileWaiting(200s);
  SetStatus("tx-1", "COMPLETED");
  queue_->SignalTransactionDone("W1", "tx-1");
  WaitUntilWaitingFor(2);

  // 300 s after "b" was queued, but only 100 s into its own wait.
  AdvanceWhileWaiting(299s);
  EXPECT_EQ(Info("tx-2").Status, "PROCESSING");
  EXPECT_THAT(Notices(), IsEmpty());

  fake_.Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return !Notices().empty(); }));
  EXPECT_EQ(Info("tx-2").ErrorCode, "CONFIRMATION_TIMEOUT");
  EXPECT_EQ(Info("tx-1").Status, "COMPLETED");
}

TEST_F(DriverQueueTest, StopEndsTheWaitWithoutFailingAnythingAndRefusesLaterReads) {
  for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(Enqueue("W1", "D1", r));
  WaitUntilWaitingFor(1);

  queue_->Stop();  // returns only once the worker has ended
  EXPECT_EQ(fake_.Sleepers(), 0);
  EXPECT_EQ(Info("tx-1").Status, "PROCESSING");
  EXPECT_EQ(Info("tx-1").ErrorCode, "");
  EXPECT_THAT(Notices(), IsEmpty());
  EXPECT_THAT(Saves(), IsEmpty());
  EXPECT_EQ(queue_->QueueSize("W1"), 0);
  EXPECT_THAT(log_.text(),
              HasSubstr("DriverQueue: worker stopped for device W1 (server stopping, 2 pending items dropped)"));

  EXPECT_FALSE(Enqueue("W1", "D1", "d"));
  EXPECT_FALSE(Enqueue("W3", "D1", "e"));
  EXPECT_EQ(queue_->QueueSize("W3"), 0);
  queue_->Stop();
  EXPECT_EQ(CreatedCount(), 1u);
}

TEST_F(DriverQueueTest, ReadsThatGiveNoTransactionAreDroppedAndTheNextIsTaken) {
  ASSERT_TRUE(Enqueue("W1", "GONE", "a"));  // driver record deleted meanwhile
  ASSERT_TRUE(Enqueue("W1", "D1", "lost"));
  ASSERT_TRUE(Enqueue("W1", "D1", "b"));
  WaitUntilWaitingFor(2);
  EXPECT_THAT(Created(), ElementsAre("W1:lost", "W1:b"));
  EXPECT_EQ(queue_->QueueSize("W1"), 0);
  const std::string text = log_.text();
  EXPECT_THAT(text, HasSubstr("DriverQueue: failed to create MRZ transaction for device W1: "
                              "failed to load driver device from database: key GONE:DRIVER not found"));
  EXPECT_THAT(text, HasSubstr("DriverQueue: no transaction found for device W1"));
  // The worker waits for the transaction of "b".
  queue_->SignalTransactionDone("W1", "tx-2");
  EXPECT_TRUE(WaitUntil([&] { return log_.text().find("(queue empty)") != std::string::npos; }));
}

TEST_F(DriverQueueTest, ReadMergedIntoTheWaitingTransactionIsWaitedFor) {
  auto tx = std::make_shared<document::Transaction>();
  tx->TransactionInfo.ID = "desk-1";
  tx->TransactionInfo.DeviceID = "W1";
  tx->TransactionInfo.DataSourceType = "MRZ";
  tx->TransactionInfo.Status = "WAITING_FOR_MRZ";
  tx->TransactionInfo.CreatedAt = fake_.Now().Add(1h);  // the desktop's newest
  store_.Set("desk-1", tx);
  ASSERT_TRUE(Enqueue("W1", "D1", "a"));
  ASSERT_TRUE(Enqueue("W1", "D1", "b"));
  WaitUntilWaitingFor(1);
  EXPECT_EQ(Info("desk-1").Status, "PROCESSING");
  queue_->SignalTransactionDone("W1", "desk-1");
  WaitUntilWaitingFor(2);
}

TEST_F(DriverQueueTest, UnknownDesktopHasNoReads) {
  EXPECT_EQ(queue_->QueueSize("never-seen"), 0);
  queue_->SignalTransactionDone("never-seen", "tx-1");
  EXPECT_EQ(queue_->QueueSize("never-seen"), 0);
}

// Readers on several threads while the worker keeps running dry and
// stopping (every read fails at once): each accepted read is processed
// exactly once, in order, and never by two workers at a time.
TEST(DriverQueueHandOver, EveryAcceptedReadIsProcessedOnceByOneWorker) {
  lib::FakeClock clock(lib::Time::DateLocal(2025, 3, 1, 10, 0, 0));
  TransactionStore store(clock);
  std::atomic<int> inFlight{0};
  std::atomic<bool> overlap{false};
  std::mutex mu;
  std::map<std::string, std::vector<int>> seen;  // per producer; guarded by mu

  DriverQueueDeps deps;
  deps.Store = &store;
  deps.Clock = &clock;
  deps.CreateMRZTransaction = [&](const grpcMetadata& meta, const ::MRZDataRequest& req) -> lib::Status {
    if (inFlight.fetch_add(1) != 0) overlap = true;
    {
      std::lock_guard lock(mu);
      seen[meta.DeviceID].push_back(std::stoi(req.readerid()));
    }
    inFlight.fetch_sub(1);
    return lib::Error("failed to load parent desktop device W1: not found");
  };
  DriverQueueManager queue(std::move(deps));

  constexpr int kProducers = 4, kReads = 300;
  std::vector<std::vector<int>> accepted(kProducers);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      grpcMetadata meta;
      meta.DeviceID = "D" + std::to_string(p);
      for (int i = 0; i < kReads; ++i) {
        ::MRZDataRequest req;
        req.set_readerid(std::to_string(i));
        if (queue.EnqueueMRZ("W1", req, meta)) accepted[p].push_back(i);
        if (i % 16 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  std::size_t total = 0;
  for (auto& a : accepted) total += a.size();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    std::size_t n = 0;
    for (auto& [id, v] : seen) n += v.size();
    return n >= total && queue.QueueSize("W1") == 0;
  }));
  queue.Stop();
  EXPECT_FALSE(overlap);
  std::lock_guard lock(mu);
  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(seen["D" + std::to_string(p)], accepted[p]) << "producer " << p;
  }
}

}  // namespace
}  // namespace kestova::server
