#include "server/core/transport/listener/testing/echo_service.h"

namespace kestova::testing {

void EchoService::SetOnCall(std::function<void(grpc::ServerContext*)> hook) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(hook);
}

void EchoService::OnCall(grpc::ServerContext* ctx) {
  std::function<void(grpc::ServerContext*)> hook;
  {
    std::lock_guard lock(mu_);
    hook = on_call_;
  }
  if (hook) hook(ctx);
}

grpc::Status EchoService::Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* reply) {
  OnCall(ctx);
  *reply = *req;
  return grpc::Status::OK;
}

grpc::Status EchoService::Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) {
  OnCall(ctx);
  EchoMessage m;
  while (stream->Read(&m)) {
    if (!stream->Write(m)) break;
  }
  return grpc::Status::OK;
}

}  // namespace kestova::testing
