// A small Desktop server on loopback for the desktop's link tests: it
// answers GetConfig and the transaction calls with set replies (or fails
// them), keeps the Events streams it accepts, pushes messages into them when
// told, records what the desktop writes and the metadata of its calls, and
// can refuse streams or stay silent.
//
//   testing::FakeDesktopServer server;
//   server.SetConfig(R"({"groupName": "Front desk"})");
//   app.config.Replace({.ServerURL = server.URL()});
//   link.grpcInit();
//   ASSERT_TRUE(server.WaitForOpens(1));
//   server.Push(R"({"Message": "TRANSACTION-CONFIRM"})");
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/format.h"
#include "lib/worker_pool.h"
#include "proto/services.h"
#include "testutil/wait.h"

namespace kestova::desktop::testing {

// The workers of the fake's calls, made before the service base that uses
// them, so that the fake can stop them while its own members still live.
struct FakeDesktopServerWorkers {
  lib::WorkerPool workers{2, "fake-desktop-server"};
};

class FakeDesktopServer final : private FakeDesktopServerWorkers, public proto::UnimplementedDesktopServer {
 public:
  struct Options {
    bool heartbeatOnOpen = true;  // a stream's first message
    int port = 0;
    std::string certPEM, keyPEM;  // TLS when set
    static Options Silent() {
      Options o;
      o.heartbeatOnOpen = false;
      return o;
    }
    static Options OnPort(int port) {
      Options o;
      o.port = port;
      return o;
    }
  };
  FakeDesktopServer() : FakeDesktopServer(Options{}) {}
  explicit FakeDesktopServer(Options o) : proto::UnimplementedDesktopServer(nullptr, &workers), opts_(o) {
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
  ~FakeDesktopServer() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    workers.Stop();
    std::lock_guard g(mu_);
  }

  int port() const { return port_; }
  std::string URL(const std::string& scheme = "http") const { return lib::Sprintf("%s://127.0.0.1:%d", scheme, port_); }

  void SetConfig(std::string json) {
    std::lock_guard g(mu_);
    configJSON_ = std::move(json);
  }
  // GetConfig answers with this status while it is not OK.
  void FailConfig(grpc::Status st) {
    std::lock_guard g(mu_);
    configFailure_ = std::move(st);
  }
  void SetConfirm(std::string json, std::string error = "") {
    std::lock_guard g(mu_);
    confirmJSON_ = std::move(json);
    confirmError_ = std::move(error);
  }
  void SetPrintReport(bool success, std::string html, std::string error) {
    std::lock_guard g(mu_);
    reportSuccess_ = success;
    reportHTML_ = std::move(html);
    reportError_ = std::move(error);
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
  ::testing::AssertionResult WaitForOpens(int n) const {
    return testutil::WaitUntil([&] { return opens() >= n; }) << " waiting for " << n << " stream opens";
  }

  grpc::Status GetConfig(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                         ::DesktopConfigResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    ++getConfigs_;
    if (!configFailure_.ok()) return configFailure_;
    reply->set_configjson(configJSON_);
    return grpc::Status::OK;
  }
  grpc::Status GetTransactionConfirm(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                                     ::DocumentConfirmResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    reply->set_confirmdatajson(confirmJSON_);
    reply->set_error(confirmError_);
    (*reply->mutable_previewimages())["portrait"] = "PNG";
    return grpc::Status::OK;
  }
  grpc::Status GetCzEdokladyQRPrintReport(const proto::NoCaller&, grpc::ServerContextBase* ctx, const ::Empty*,
                                          ::GetCzEdokladyQRPrintReportResponse* reply) override {
    std::lock_guard g(mu_);
    Record(ctx);
    reply->set_success(reportSuccess_);
    reply->set_htmlcontent(reportHTML_);
    reply->set_error(reportError_);
    return grpc::Status::OK;
  }
  proto::EventsReactor<proto::NoCaller>* NewEvents(grpc::CallbackServerContext* ctx) override {
    return new Stream(this, ctx);
  }

 private:
  // One Events stream: one read and one write in flight at most.
  class Stream final : public proto::EventsReactor<proto::NoCaller> {
   public:
    Stream(FakeDesktopServer* server, grpc::CallbackServerContext* ctx) : server_(server), ctx_(ctx) {}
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
    FakeDesktopServer* server_;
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
  grpc::Status configFailure_;                        // guarded by mu_
  std::string confirmJSON_, confirmError_;            // guarded by mu_
  bool reportSuccess_ = true;                         // guarded by mu_
  std::string reportHTML_, reportError_;              // guarded by mu_
  bool refuse_ = false;                               // guarded by mu_
  std::set<Stream*> streams_;                         // guarded by mu_
  std::vector<std::string> received_;                 // guarded by mu_
  std::multimap<std::string, std::string> metadata_;  // guarded by mu_
  int opens_ = 0, refusals_ = 0, getConfigs_ = 0, halfCloses_ = 0;  // guarded by mu_
};

}  // namespace kestova::desktop::testing
