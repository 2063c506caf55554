// Many Events streams at once through the front door: each gets its
// heartbeats, and the server holds them without a thread per stream.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/format.h"
#include "server/core/transport/grpc/connections.h"
#include "server/devicelink/events.h"
#include "server/devicelink/testing/harness.h"
#include "testutil/sanitizers.h"
#include "testutil/wait.h"

namespace kestova::server {
namespace {

using testing::Client;
using testing::DeviceLinkHarness;

constexpr const char* kGroup = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";

// The process's thread count, from /proc/self/status.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// What the streams of the test have seen, counted across all of them.
struct Tally {
  std::mutex mu;
  std::condition_variable cv;
  int first = 0;   // streams with their first heartbeat
  int second = 0;  // streams with a second one
  int ended = 0;
  int endedBadly = 0;  // ended with another status than CANCELLED

  // Waits until `pred` holds, and fails once `stall` passes without any
  // stream moving on: a loaded machine slows a thousand streams down, a
  // stream the server forgot stops them.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds stall) {
    std::unique_lock lock(mu);
    for (;;) {
      const int seen = first + second + ended;
      if (!cv.wait_for(lock, stall, [&] { return pred(*this) || first + second + ended != seen; })) return false;
      if (pred(*this)) return true;
    }
  }
};

// One client stream on the callback API, so that the client side holds no
// thread per stream either: counts the server's heartbeats.
class Listener final : public grpc::ClientBidiReactor<::Event, ::Event> {
 public:
  Listener(Client& client, bool driver, Tally& tally) : tally_(tally) {
    Handed();  // what was set up here comes before the reactions
    client.Apply(ctx_);
    if (driver) {
      client.driver().async()->Events(&ctx_, this);
    } else {
      client.desktop().async()->Events(&ctx_, this);
    }
    StartRead(&in_);
    StartCall();
  }
  void Cancel() { ctx_.TryCancel(); }

  void OnReadDone(bool ok) override {
    Handed();
    if (!ok) return;
    if (in_.message().find("\"Message\":\"HEARTBEAT\"") != std::string::npos) {
      ++beats_;
      std::lock_guard lock(tally_.mu);
      if (beats_ == 1) ++tally_.first;
      if (beats_ == 2) ++tally_.second;
      tally_.cv.notify_all();
    }
    StartRead(&in_);
  }
  void OnDone(const grpc::Status& st) override {
    std::lock_guard lock(tally_.mu);
    ++tally_.ended;
    if (st.error_code() != grpc::StatusCode::CANCELLED) ++tally_.endedBadly;
    tally_.cv.notify_all();
  }

 private:
  // gRPC orders the reactions after the set-up inside its libraries, out of
  // ThreadSanitizer's sight; an empty lock shows it the same order.
  void Handed() { std::lock_guard lock(order_); }

  std::mutex order_;
  Tally& tally_;
  grpc::ClientContext ctx_;
  ::Event in_;
  int beats_ = 0;  // only the reactions touch it, one at a time
};

TEST(EventsLoadTest, AThousandStreamsGetTheirHeartbeatsWithABoundedThreadCount) {
  // Every registration is a database commit; the sanitizers' runtime makes
  // 1,000 of them take over a minute, so their builds run a tenth of the
  // streams through the same paths (the thread bound is the same).
  constexpr int kPerSide = testutil::kSanitized ? 50 : 500;
  DeviceLinkHarness h({.configJSON = lib::Sprintf(R"({"intervals": {"desktopEventsSeconds": 1,
      "driverHeartbeatSeconds": 1}, "groups": [{"uuid": "%s", "name": "Default"}]})",
                                                  kGroup),
                       .level = logging::kInfo,
                       .frontDoor = true});
  // All streams share the harness's one TLS connection to the front door.
  std::vector<Client> clients;
  for (int i = 0; i < kPerSide; ++i) {
    clients.push_back(h.Desktop(lib::Sprintf("D%03d", i), lib::Sprintf("pc%03d", i)));
    clients.push_back(h.Driver(lib::Sprintf("V%03d", i), lib::Sprintf("pc%03d", i)));
  }
  {
    // One stream first brings up the connection and the server's threads.
    Tally warmTally;
    Client warm = h.Desktop("WARM", "warm");
    Listener first(warm, false, warmTally);
    ASSERT_TRUE(warmTally.WaitFor([](Tally& t) { return t.first == 1; }, std::chrono::seconds(20)));
    first.Cancel();
    ASSERT_TRUE(warmTally.WaitFor([](Tally& t) { return t.ended == 1; }, std::chrono::seconds(20)));
  }
  const int before = ThreadCount();

  Tally tally;
  std::vector<std::unique_ptr<Listener>> streams;
  for (std::size_t i = 0; i < clients.size(); ++i)
    streams.push_back(std::make_unique<Listener>(clients[i], /*driver=*/i % 2 == 1, tally));
  const int total = static_cast<int>(streams.size());
  EXPECT_TRUE(tally.WaitFor([&](Tally& t) { return t.first == total; }, std::chrono::seconds(30)))
      << tally.first << " of " << total << " streams had their first heartbeat";
  EXPECT_TRUE(tally.WaitFor([&](Tally& t) { return t.second == total; }, std::chrono::seconds(30)))
      << tally.second << " of " << total << " streams had a periodic heartbeat";
  const int during = ThreadCount();
  EXPECT_EQ(h.streams().registry().Keys().size(), static_cast<std::size_t>(total));
  EXPECT_NE(h.streams().registry().Get("V007:DRIVER"), nullptr);
  EXPECT_NE(h.connections().Get("D007"), nullptr);
  // A thread per stream would add a thousand; the server's pools and the
  // streams' ticker are fixed.
  EXPECT_LT(during, before + 64) << "threads before " << before << ", with " << total << " streams " << during;
  std::printf("threads: %d before the streams, %d with %d streams\n", before, during, total);

  for (auto& s : streams) s->Cancel();
  EXPECT_TRUE(tally.WaitFor([&](Tally& t) { return t.ended == total; }, std::chrono::seconds(30)));
  EXPECT_EQ(tally.endedBadly, 0);
  // Every stream took down its own queue and entry.
  EXPECT_TRUE(testutil::WaitUntil([&] { return h.streams().registry().Keys().empty(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(testutil::WaitUntil([&] { return h.connections().Get("D007") == nullptr; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace kestova::server
