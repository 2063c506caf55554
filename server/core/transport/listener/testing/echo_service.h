// The echo service of the listener's tests and benchmarks.
#pragma once

#include <functional>

#include "server/core/transport/listener/testing/echo.grpc.pb.h"

namespace kestova::testing {

class EchoService final : public Echo::Service {
 public:
  // Runs at the start of every call (tests look at the call's context).
  std::function<void(grpc::ServerContext*)> onCall;

  grpc::Status Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* reply) override;
  // Answers every message with itself until the client stops writing.
  grpc::Status Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) override;
};

}  // namespace kestova::testing
