/*
 * Runs the listener under test inside the test process. The constructor builds the gRPC server,
 * hands it to the serve loop together with the statistics, the peer table and the HTTP handler,
 * and starts the loop's thread last. Tests then steer the loop through the locked configuration
 * and watch it by polling the statistics. The destructor joins the thread before it frees the
 * loop.
 */
#include "server/core/transport/listener/testing/test_server.h"

#include <grpcpp/grpcpp.h>

#include <cstdlib>
#include <vector>

#include "lib/format.h"
#include "testutil/wait.h"

namespace kestova::testing {

namespace http = boost::beast::http;

void TestHTTPHandler::ServeHTTP(server::HTTPRequest& req, server::HTTPResponse& res, server::HTTPConnection& conn) {
  if (req.target() == "/hold") {
    std::unique_lock lock(mu_);
    // held_ only grows, so WaitHeld counts arrivals since the start, released ones included.
    // served rises after the wait, so a held request is not in it yet.
    ++held_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  ++served;
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (req.target() == "/large") {
    res.body().assign(kLargeBody, 'x');
    return;
  }
  res.body() = lib::Sprintf("%s %s tls=%d from %s", req.method_string(), req.target(), conn.IsTLS() ? 1 : 0,
                            conn.RemoteAddress());
}

void TestHTTPHandler::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool TestHTTPHandler::WaitHeld(std::chrono::milliseconds timeout, int count) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

TestServer::TestServer(TestServerOptions opts)
    : cfg_(opts.config), peers_(opts.peers != nullptr ? opts.peers : &ownPeers_) {
  grpc::ServerBuilder builder;
  server::ApplyGRPCServerSettings(builder, opts.grpc);
  builder.RegisterService(&echo_);
  builder.RegisterService(opts.desktop != nullptr ? opts.desktop : &desktop_);
  builder.RegisterService(opts.driver != nullptr ? opts.driver : &driver_);
  grpc_ = builder.BuildAndStart();

  server::ServeLoopOptions lo;
  lo.config = [this] { return config(); };
  lo.certificates = std::move(opts.certificates);
  lo.stats = &stats_;
  lo.peers = peers_;
  lo.grpc = grpc_.get();
  lo.http = opts.http ? opts.http : &http_;
  lo.logger = opts.logger;
  lo.statsInterval = opts.statsInterval;
  lo.ioThreads = opts.ioThreads;
  lo.workers = opts.workers;
  loop_ = std::make_unique<server::ServeLoop>(std::move(lo));
  // Both are set before the thread starts, since the thread passes exit_ to Run.
  std::tie(exit_, cancel_) = lib::WithCancel(lib::Background());
  serving_ = std::thread([this] { loop_->Run(exit_); });
}

TestServer::~TestServer() {
  // A request still waiting in "/hold" would keep its handler from returning. A handler given in
  // opts.http is the test's own to release.
  http_.Release();
  cancel_();
  loop_->SetGRPCServer(nullptr);
  grpc_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  loop_->shutdownHTTPServer();
  // The thread is inside loop_->Run, so it must end before the loop is freed.
  serving_.join();
  loop_.reset();
}

void TestServer::SetConfig(server::ListenerConfig cfg) {
  std::lock_guard lock(cfg_mu_);
  cfg_ = std::move(cfg);
}

server::ListenerConfig TestServer::config() {
  std::lock_guard lock(cfg_mu_);
  return cfg_;
}

bool TestServer::WaitListening(std::size_t count, std::chrono::milliseconds timeout) {
  return static_cast<bool>(
      testutil::WaitUntil([&] { return stats_.GetSnapshot().ActiveListeners.size() == count; }, timeout));
}

int TestServer::port() {
  std::vector<std::string> listeners = stats_.GetSnapshot().ActiveListeners;
  if (listeners.empty()) return 0;
  // "127.0.0.1:51201 (tcp4)", "[::1]:51201 (tcp6)"
  const std::string& l = listeners.front();
  const std::size_t space = l.find(' ');
  const std::size_t colon = l.rfind(':', space);
  if (colon == std::string::npos) return 0;
  return std::atoi(l.substr(colon + 1, space - colon - 1).c_str());
}

bool TestServer::WaitActiveConnections(std::int64_t value, std::chrono::milliseconds timeout) {
  return static_cast<bool>(
      testutil::WaitUntil([&] { return stats_.GetSnapshot().ActiveConnections == value; }, timeout));
}

}  // namespace kestova::testing
