// The stream managers' bookkeeping with stand-in streams: which stream is
// current, whose stop each call fires, and what the link's end reaches.
#include "grpcclient/stream_managers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "testutil/wait.h"

namespace kestova::grpcclient {
namespace {

struct FakeCall {
  std::atomic<int> cancels{0};
  void Cancel() { ++cancels; }
};

// Managers that hand their stop to the test and wait for it.
class Managers {
 public:
  bool Start() {
    return m_.Start([this](lib::ContextPtr stop) {
      {
        std::lock_guard g(mu_);
        stops_.push_back(stop);
      }
      stop->Wait();
    });
  }
  // The stop of the i-th manager to run, once it runs.
  lib::ContextPtr StopOf(std::size_t i) {
    lib::ContextPtr out;
    EXPECT_TRUE(testutil::WaitUntil([&] {
      std::lock_guard g(mu_);
      if (stops_.size() <= i) return false;
      out = stops_[i];
      return true;
    }));
    return out;
  }
  StreamManagers<FakeCall> m_;

 private:
  std::mutex mu_;
  std::vector<lib::ContextPtr> stops_;  // guarded by mu_
};

TEST(StreamManagers, AManagerWithACurrentStreamIsNotStartedTwice) {
  Managers ms;
  ASSERT_TRUE(ms.Start());
  lib::ContextPtr first = ms.StopOf(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(ms.m_.Running(), 1);
  EXPECT_FALSE(ms.m_.Open());

  auto stream = std::make_shared<FakeCall>();
  ms.m_.Adopt(stream);
  EXPECT_TRUE(ms.m_.Open());
  EXPECT_EQ(ms.m_.Current(), stream);
  EXPECT_FALSE(ms.Start());
  EXPECT_EQ(ms.m_.Running(), 1);

  // Stop fires the manager's stop and hands over the stream, once.
  EXPECT_EQ(ms.m_.Stop(), stream);
  EXPECT_TRUE(first->Done());
  EXPECT_FALSE(ms.m_.Open());
  EXPECT_EQ(ms.m_.Stop(), nullptr);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ms.m_.Running() == 0; }));
  EXPECT_EQ(stream->cancels.load(), 0);
  ms.m_.EndAll();
  EXPECT_EQ(stream->cancels.load(), 1);  // still alive: the link's end cancels it
}

TEST(StreamManagers, AnEndedStreamIsReleasedOnlyWhileCurrent) {
  StreamManagers<FakeCall> m;
  auto a = std::make_shared<FakeCall>();
  auto b = std::make_shared<FakeCall>();
  m.Adopt(a);
  m.Adopt(b);
  m.Release(a);  // no longer current: b stays
  EXPECT_EQ(m.Current(), b);
  m.Release(b);
  EXPECT_EQ(m.Current(), nullptr);
}

TEST(StreamManagers, TheEndReachesEveryManagerAndEveryLiveStream) {
  Managers ms;
  ASSERT_TRUE(ms.Start());
  ASSERT_TRUE(ms.Start());  // no stream yet: a second manager runs
  lib::ContextPtr first = ms.StopOf(0), second = ms.StopOf(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ms.m_.Running(), 2);

  auto live = std::make_shared<FakeCall>();
  ms.m_.Adopt(live);
  {
    auto gone = std::make_shared<FakeCall>();
    ms.m_.Adopt(gone);
  }
  ms.m_.EndAll();  // returns only when both managers have ended
  EXPECT_TRUE(first->Done());
  EXPECT_TRUE(second->Done());
  EXPECT_EQ(ms.m_.Running(), 0);
  EXPECT_EQ(live->cancels.load(), 1);
}

TEST(StreamManagers, ConnectivityStatesHaveTheirNames) {
  const struct {
    grpc_connectivity_state state;
    const char* name;
  } cases[] = {{GRPC_CHANNEL_IDLE, "IDLE"},
               {GRPC_CHANNEL_CONNECTING, "CONNECTING"},
               {GRPC_CHANNEL_READY, "READY"},
               {GRPC_CHANNEL_TRANSIENT_FAILURE, "TRANSIENT_FAILURE"},
               {GRPC_CHANNEL_SHUTDOWN, "SHUTDOWN"}};
  for (const auto& c : cases) EXPECT_STREQ(ConnectivityStateName(c.state), c.name) << c.name;
}

}  // namespace
}  // namespace kestova::grpcclient
