#include "server/core/transport/listener/testing/echo_service.h"

namespace kestova::testing {

grpc::Status EchoService::Unary(grpc::ServerContext* ctx, const EchoMessage* req, EchoMessage* reply) {
  if (onCall) onCall(ctx);
  *reply = *req;
  return grpc::Status::OK;
}

grpc::Status EchoService::Bidi(grpc::ServerContext* ctx, grpc::ServerReaderWriter<EchoMessage, EchoMessage>* stream) {
  if (onCall) onCall(ctx);
  EchoMessage m;
  while (stream->Read(&m)) {
    if (!stream->Write(m)) break;
  }
  return grpc::Status::OK;
}

}  // namespace kestova::testing
