// The echo service of the listener's tests and benchmarks.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "server/core/transport/listener/testing/echo.grpc.pb.h"

namespace kestova::testing {

// The payload byte at `offset` of a Download.
inline char TransferByte(std::int64_t offset) { return static_cast<char>(offset % 251); }

class EchoService final : public Echo::Service {
 public:
  // Runs at the start of every call (tests look at the call's context). Set
  // while the server runs: a call reaches the hook only through the network,
  // an order ThreadSanitizer cannot see, so the hook is handed over under a lock.
  void SetOnCall(std::function<void(grpc::ServerContext*)> hook);

  grpc::Status Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* reply) override;
  // Answers every message with itself until the client stops writing.
  grpc::Status Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) override;
  // The payload of every message is the byte of its offset in the whole
  // transfer (offset mod 251), so that a client can check what it got.
  grpc::Status Download(grpc::ServerContext* ctx, const Transfer* req, grpc::ServerWriter<EchoMessage>* writer) override;
  // Answers the total payload bytes (`bytes`) and messages (`chunk`).
  grpc::Status Upload(grpc::ServerContext* ctx, grpc::ServerReader<EchoMessage>* reader, Transfer* reply) override;

 private:
  void OnCall(grpc::ServerContext* ctx);

  std::mutex mu_;
  std::function<void(grpc::ServerContext*)> on_call_;  // guarded by mu_
};

}  // namespace kestova::testing
