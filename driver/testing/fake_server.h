// A small DesktopDriver server on loopback for the driver's link tests: it
// answers GetConfig with a set reply, keeps the Events streams it accepts,
// pushes messages into them when told, records what the driver writes, and
// can refuse streams or stay silent. With a certificate it serves TLS.
//
//   testing::FakeDriverServer server;
//   server.SetConfig(R"({"inputMrz": {"desko": {"enabled": true}}})", "2026-03-02T09:30:00Z");
//   link.Init({.ServerURL = server.URL(), ...});
//   ASSERT_TRUE(server.WaitForOpens(1));
//   server.Push(R"({"Message": "QR-SHOW", "QRCode": "abc"})");
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "proto/services.h"
#include "testutil/wait.h"

namespace kestova::driver::testing {

// The workers of the fake's calls, made before the service base that uses
// them, so that the fake can stop them while its own members still live.
struct FakeDriverServerWorkers {
  lib::WorkerPool workers{2, "fake-driver-server"};
};

class FakeDriverServer final : private FakeDriverServerWorkers, public proto::UnimplementedDesktopDriverServer {
 public:
  struct Options {
    bool heartbeatOnOpen = true;  // a stream's first message
    std::string certPEM, keyPEM;  // TLS when set
    int port = 0;
  };
  FakeDriverServer() : FakeDriverServer(Options{}) {}
  explicit FakeDriverServer(Options o)
      : proto::UnimplementedDesktopDriverServer(nullptr, &workers), opts_(std::move(o)) {
    grpc::ServerBuilder b;
    b.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5000);
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (!opts_.certPEM.empty()) {
      grpc::SslServerCredentialsOptions tls;
      tls.pem_key_cert_pairs.push_back({opts_.keyPEM, opts_.certPEM});
      creds = grpc::SslServerCredentials(tls);
    }
    b.AddListeningPort(lib::Sprintf("127.0.0.1:%d", opts_.port), creds, &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // A stream's last step (its Done) may still run on a worker after the
  // server's shutdown returned: the workers end before the members go.
  ~FakeDriverServer() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    workers.Stop();
    // The streams' last steps change the members under the lock; taking it
    // orders them before the members go.
    std::lock_guard g(mu_);
  }

  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const { return lib::Sprintf("%s://127.0.0.1:%d", scheme, port_); }

  void SetConfig(std::string json, std::string modifiedAt) {
    std::lock_guard g(mu_);
    configJSON_ = std::move(json);
    modifiedAt_ = std::move(modifiedAt);
  }
  void RefuseEvents(bool refuse) {
    std::lock_guard g(mu_);
    refuse_ = refuse;
  }
  // Pushes an Events message into every open stream; false when none is open.
  bool Push(const std::string& json) {
    std::lock_guard g(mu_);
    for (Stream* s : streams_) s->Send(json);
    return !streams_.empty();
  }
  // The driver's messages, in order, and its metadata of the last call.
  std::vector<std::string> Received() const {
    std::lock_guard g(mu_);
    return received_;
  }
  std::multimap<std::string, std::string> LastMetadata() const {
    std::lock_guard g(mu_);
    return metadata_;
  }
  int opens() const {
    std::lock_guard g(mu_);
    return opens_;
  }
  int refusals() const {
    std::lock_guard g(mu_);
    return refusals_;
  }
  int openStreams() const {
    std::lock_guard g(mu_);
    return static_cast<int>(streams_.size());
  }
  int getConfigs() const {
    std::lock_guard g(mu_);
    return getConfigs_;
  }
  int deviceUpdates() const {
    std::lock_guard g(mu_);
    return deviceUpdates_;
  }
  int halfCloses() const {
    std::lock_guard g(mu_);
    return halfCloses_;
  }
  template <class F>
  static ::testing::AssertionResult Wait(F f, const char* what) {
    return testutil::WaitUntil(f) << " waiting for " << what;
  }
  ::testing::AssertionResult WaitForOpens(int n) const {
    return Wait([&] { return opens() >= n; }, "stream opens");
  }
  ::testing::AssertionResult WaitForReceived(int n) const {
    return Wait([&] { return static_cast<int>(Received().size()) >= n; }, "driver messages");
  }

  grpc::Status GetConfig(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++getConfigs_;
    reply->set_configjson(configJSON_);
    reply->set_groupconfigmodifiedat(modifiedAt_);
    return grpc::Status::OK;
  }
  grpc::Status UpdateConnectedDevices(const proto::NoCaller&, grpc::ServerContextBase* ctx,
                                      const ::UpdateConnectedDevicesRequest*, ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++deviceUpdates_;
    return grpc::Status::OK;
  }
  grpc::Status SendMRZData(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::MRZDataRequest*,
                           ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    return grpc::Status::OK;
  }
  grpc::Status SendStatusMessage(const proto::NoCaller&, grpc::ServerContextBase* ctx,
                                 const ::DriverStatusMessageRequest*, ::Empty*) override {
    std::lock_guard g(mu_);
    Record(ctx);
    return grpc::Status::OK;
  }
  proto::EventsReactor<proto::NoCaller>* NewEvents(grpc::CallbackServerContext* ctx) override {
    return new Stream(this, ctx);
  }

 private:
  // One Events stream: one read and one write in flight at most.
  class Stream final : public proto::EventsReactor<proto::NoCaller> {
   public:
    Stream(FakeDriverServer* server, grpc::CallbackServerContext* ctx) : server_(server), ctx_(ctx) {}
    grpc::Status Open(const proto::NoCaller&) override {
      std::lock_guard g(server_->mu_);
      server_->Record(ctx_);
      if (server_->refuse_) {
        ++server_->refusals_;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "events refused");
      }
      ++server_->opens_;
      server_->streams_.insert(this);
      StartRead(&in_);
      if (server_->opts_.heartbeatOnOpen) {
        Send(R"({"Message":"HEARTBEAT","initialData":{}})");
      } else {
        StartSendInitialMetadata();
      }
      return grpc::Status::OK;
    }
    // With the server's lock held.
    void Send(const std::string& json) {
      std::lock_guard g(mu_);
      if (ended_) return;
      ::Event ev;
      ev.set_timestamp("2026-03-02T09:30:00+01:00");
      ev.set_message(json);
      out_.push_back(std::move(ev));
      if (out_.size() == 1) StartWrite(&out_.front());
    }

   protected:
    void ReadDone(bool ok) override {
      if (ok) {
        {
          std::lock_guard g(server_->mu_);
          server_->received_.push_back(in_.message());
        }
        StartRead(&in_);
        return;
      }
      {
        std::lock_guard g(server_->mu_);
        ++server_->halfCloses_;
      }
      EndWith(grpc::Status::OK);
    }
    void WriteDone(bool ok) override {
      std::lock_guard g(mu_);
      out_.pop_front();
      if (!ok) ended_ = true;
      if (!ended_ && !out_.empty()) StartWrite(&out_.front());
    }
    void Cancelled() override { EndWith(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); }
    void Closing() override {
      std::lock_guard g(server_->mu_);
      server_->streams_.erase(this);
    }
    void Done() override {
      {
        std::lock_guard g(server_->mu_);
        server_->streams_.erase(this);
      }
      delete this;
    }

   private:
    void EndWith(grpc::Status st) {
      {
        std::lock_guard g(mu_);
        ended_ = true;
      }
      End(std::move(st));
    }
    FakeDriverServer* server_;
    grpc::CallbackServerContext* ctx_;
    ::Event in_;
    std::mutex mu_;
    std::deque<::Event> out_;  // guarded by mu_: the front is in flight
    bool ended_ = false;       // guarded by mu_
  };

  // With mu_ held.
  void Record(grpc::ServerContextBase* ctx) {
    metadata_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
  }

  Options opts_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  std::string configJSON_ = "{}";                     // guarded by mu_
  std::string modifiedAt_;                            // guarded by mu_
  bool refuse_ = false;                               // guarded by mu_
  std::set<Stream*> streams_;                         // guarded by mu_
  std::vector<std::string> received_;                 // guarded by mu_
  std::multimap<std::string, std::string> metadata_;  // guarded by mu_
  int opens_ = 0, refusals_ = 0, getConfigs_ = 0, deviceUpdates_ = 0, halfCloses_ = 0;  // guarded by mu_
};

}  // namespace kestova::driver::testing
