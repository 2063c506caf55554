// The echo service of the listener's tests and benchmarks.
#pragma once

#include <functional>
#include <mutex>

#include "server/core/transport/listener/testing/echo.grpc.pb.h"

namespace kestova::testing {

class EchoService final : public Echo::Service {
 public:
  // Runs at the start of every call (tests look at the call's context). Set
  // while the server runs: a call reaches the hook only through the network,
  // an order ThreadSanitizer cannot see, so the hook is handed over under a lock.
  void SetOnCall(std::function<void(grpc::ServerContext*)> hook);

  grpc::Status Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* reply) override;
  // Answers every message with itself until the client stops writing.
  grpc::Status Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) override;

 private:
  void OnCall(grpc::ServerContext* ctx);

  std::mutex mu_;
  std::function<void(grpc::ServerContext*)> on_call_;  // guarded by mu_
};

}  // namespace kestova::testing
