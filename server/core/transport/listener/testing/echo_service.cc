/*
 * Implements gRPC calls that echo, generate or count payload bytes, so that a client can check a
 * transport byte for byte. A call first runs the hook set by SetOnCall, then does its work on its
 * own stack. The hook is the only state the calls share, so they can run side by side.
 */
#include "server/core/transport/listener/testing/echo_service.h"

#include <algorithm>
#include <string>

namespace kestova::testing {

void EchoService::SetOnCall(std::function<void(grpc::ServerContext*)> hook) {
  std::lock_guard lock(mu_);
  on_call_ = std::move(hook);
}

void EchoService::OnCall(grpc::ServerContext* ctx) {
  // The hook is copied and then run without the lock, so a hook that blocks holds up neither other
  // calls nor SetOnCall.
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

grpc::Status EchoService::Download(grpc::ServerContext* ctx, const Transfer* req,
                                   grpc::ServerWriter<EchoMessage>* writer) {
  OnCall(ctx);
  if (req->bytes() < 0 || req->chunk() <= 0) return {grpc::StatusCode::INVALID_ARGUMENT, "bad transfer"};
  // The cap keeps a huge chunk with few bytes from allocating a huge pattern. Zero bytes is valid
  // and sends no message.
  const auto chunk = static_cast<std::size_t>(std::min(req->chunk(), req->bytes()));
  // Every message is a slice of one pattern, which repeats every 251 bytes.
  std::string pattern(chunk + 251, '\0');
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = TransferByte(static_cast<std::int64_t>(i));
  EchoMessage m;
  for (std::int64_t at = 0; at < req->bytes();) {
    const std::int64_t n = std::min(req->chunk(), req->bytes() - at);
    // The slice always fits: with chunk 1000 and at 1000 it starts at 247 and ends before 1247,
    // and the pattern has 1251 bytes.
    m.mutable_payload()->assign(pattern, static_cast<std::size_t>(at % 251), static_cast<std::size_t>(n));
    if (!writer->Write(m)) return {grpc::StatusCode::CANCELLED, "client gone"};
    at += n;
  }
  return grpc::Status::OK;
}

grpc::Status EchoService::Upload(grpc::ServerContext* ctx, grpc::ServerReader<EchoMessage>* reader, Transfer* reply) {
  OnCall(ctx);
  EchoMessage m;
  std::int64_t bytes = 0, count = 0;
  while (reader->Read(&m)) {
    bytes += static_cast<std::int64_t>(m.payload().size());
    ++count;
  }
  reply->set_bytes(bytes);
  reply->set_chunk(count);
  return grpc::Status::OK;
}

}  // namespace kestova::testing
