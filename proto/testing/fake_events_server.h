// The common part of the workstation programs' fake servers: a gRPC server
// on loopback (TLS with a certificate) for one of the two services, which
// keeps the Events streams it accepts, pushes messages into them when told,
// records what the client writes and the metadata of its last call, and can
// refuse streams or stay silent. A fake derives from it, answers the unary
// calls it needs under `mu_` (calling `Record`), and calls `Serve()` at the
// end of its constructor and `Shutdown()` at the start of its destructor,
// so that no call meets a member that is not there.
//
//   class FakeDriverServer final : public proto::testing::FakeEventsServer<proto::UnimplementedDesktopDriverServer> {
//    public:
//     explicit FakeDriverServer(Options o = {}) : FakeEventsServer(std::move(o)) { Serve(); }
//     ~FakeDriverServer() override { Shutdown(); }
//   };
#pragma once

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "proto/services.h"
#include "testutil/wait.h"

namespace kestova::proto::testing {

struct FakeServerOptions {
  bool heartbeatOnOpen = true;  // a stream's first message
  // Whether a stream the client half-closes is ended at once; a server that
  // is slow to answer leaves it open until the client cancels.
  bool endOnHalfClose = true;
  std::string certPEM, keyPEM;  // TLS when set
  int port = 0;
  static FakeServerOptions Silent() {
    FakeServerOptions o;
    o.heartbeatOnOpen = false;
    return o;
  }
  static FakeServerOptions OnPort(int port) {
    FakeServerOptions o;
    o.port = port;
    return o;
  }
};

// The workers of the fake's calls, made before the service base that uses
// them, so that the fake can stop them while its own members still live.
struct FakeServerWorkers {
  lib::WorkerPool workers{2, "fake-grpc-server"};
};

template <class Service>
class FakeEventsServer : private FakeServerWorkers, public Service {
 public:
  using Options = FakeServerOptions;

  explicit FakeEventsServer(Options o) : Service(nullptr, &workers), opts_(std::move(o)) {}
  ~FakeEventsServer() override { Shutdown(); }

  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const { return lib::Sprintf("%s://127.0.0.1:%d", scheme, port_); }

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
  // The client's stream messages, in order, and its metadata of the last call.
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
  int halfCloses() const {
    std::lock_guard g(mu_);
    return halfCloses_;
  }
  template <class F>
  static ::testing::AssertionResult Wait(F f, const char* what) {
    return testutil::WaitUntil(f) << " waiting for " << what;
  }
  ::testing::AssertionResult WaitForOpens(int n) const {
    return testutil::WaitUntil([&] { return opens() >= n; }) << " waiting for " << n << " stream opens";
  }
  ::testing::AssertionResult WaitForReceived(int n) const {
    return Wait([&] { return static_cast<int>(Received().size()) >= n; }, "stream messages");
  }

  proto::EventsReactor<proto::NoCaller>* NewEvents(grpc::CallbackServerContext* ctx) override {
    return new Stream(this, ctx);
  }

 protected:
  // Builds and starts the server; the deriving fake's last constructor step.
  void Serve() {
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
  // server's shutdown returned: the workers end before the members go, and
  // taking the lock orders the streams' last steps before them. The deriving
  // fake's first destructor step; a second call does nothing.
  void Shutdown() {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
    workers.Stop();
    std::lock_guard g(mu_);
  }

  // With mu_ held.
  void Record(grpc::ServerContextBase* ctx) {
    metadata_.clear();
    for (const auto& [k, v] : ctx->client_metadata()) {
      metadata_.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
  }

  mutable std::mutex mu_;
  int getConfigs_ = 0;  // guarded by mu_

 private:
  // One Events stream: one read and one write in flight at most.
  class Stream final : public proto::EventsReactor<proto::NoCaller> {
   public:
    Stream(FakeEventsServer* server, grpc::CallbackServerContext* ctx) : server_(server), ctx_(ctx) {}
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
        this->StartSendInitialMetadata();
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
        if (!server_->opts_.endOnHalfClose) return;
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
    FakeEventsServer* server_;
    grpc::CallbackServerContext* ctx_;
    ::Event in_;
    std::mutex mu_;
    std::deque<::Event> out_;  // guarded by mu_: the front is in flight
    bool ended_ = false;       // guarded by mu_
  };

  Options opts_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  bool refuse_ = false;                               // guarded by mu_
  std::set<Stream*> streams_;                         // guarded by mu_
  std::vector<std::string> received_;                 // guarded by mu_
  std::multimap<std::string, std::string> metadata_;  // guarded by mu_
  int opens_ = 0, refusals_ = 0, halfCloses_ = 0;     // guarded by mu_
};

}  // namespace kestova::proto::testing
