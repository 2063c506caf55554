// What grpc.cc and grpc_events.cc share inside the link.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>

#include "desktop/grpc.h"
#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::desktop {

// One channel and its Desktop client.
struct Link::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::Desktop::Stub> stub;
};

inline constexpr const char* kNotInitialized = "gRPC Desktop client is not initialized";

}  // namespace kestova::desktop
