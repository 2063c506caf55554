// What grpc.cc and grpc_events.cc share inside the link.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>

#include "driver/grpc.h"
#include "proto/Kestova-Server.grpc.pb.h"

namespace kestova::driver {

// One channel and its client. A disconnect marks it closed: later calls on
// it fail as on a closed transport.
struct GRPCLink::Conn {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<::DesktopDriver::Stub> stub;
  std::atomic<bool> closed{false};
  std::string target;                 // host:port, for the log
  std::atomic<bool> announced{false};  // the first success was logged
};

// The error of a call on a closed connection.
lib::Error ClosedConnError();

inline void CloseSending(EventsCall& call) { call.CloseSend(); }

}  // namespace kestova::driver
