// What every gRPC call of the Desktop and DesktopDriver services passes
// before its handler runs: auto-registration of unknown devices, the call
// log and the request count (unary calls only), the connection table, and
// the authorisation that resolves the calling device into its
// `deviceContext`. The handler gets the caller as the chain found it (a
// `CallerIdentity`: what the call sent, its address, the resolved device).
//
//   server::GRPCCallChainOptions o;
//   o.Config = &cfg;  o.Devices = &registry;  o.Connections = &conns;  o.Peers = &peers;
//   o.AppLog = appLog;  o.GRPCLog = grpcLog;  o.Stats = &stats;  o.Root = rootCtx;
//   server::GRPCCallChain chain(o);
//   grpcDesktop desktop(&chain, deps);    // a proto::DesktopServiceBase<CallerIdentity>
//   builder.RegisterService(&desktop);
//
// Order, outermost first: unary calls go through auto-registration, logging,
// stats, connection tracker and authorisation; Events streams through
// auto-registration, connection tracker and authorisation. For a stream the
// chain's "next" is the stream's opening: what a step does after it runs
// when the stream ends (CallInfo::atStreamEnd), or at once when the stream
// did not open.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/time.h"
#include "proto/services.h"
#include "server/devicelink/identity.h"

namespace kestova::logging {
class Logger;
}

namespace kestova::server {

struct tConfig;
struct NetworkStats;
class DeviceRegistry;
class GRPCConnections;
class GRPCPeerAddresses;

// Whether a method needs a recent heartbeat of its device.
bool requiresHeartbeat(std::string_view fullMethod);

// The gRPC status of a call outcome, and back.
grpc::Status ToGRPCStatus(const CallStatus& st);

// The client address of a call: the front door's address of an adopted
// descriptor ("fd:N"), the address part of "ipv4:..." / "ipv6:...", else
// the peer text as gRPC gives it ("" when there is none).
std::string CallPeerAddress(std::string_view grpcPeer, const GRPCPeerAddresses* peers);

// One call on its way through the chain.
struct CallInfo {
  grpc::ServerContextBase* ctx = nullptr;
  std::string method;     // "/Desktop/GetConfig"
  bool stream = false;    // an Events stream
  // What the handler gets: the metadata and the peer address from the
  // start, the device once the authorisation has resolved it.
  CallerIdentity caller;
  // The steps of an Events stream that opened, still to run at its end;
  // the outer steps add theirs last.
  std::vector<std::function<void()>> atStreamEnd;
};

using CallNext = std::function<grpc::Status(CallInfo&)>;
using CallInterceptor = std::function<grpc::Status(CallInfo&, const CallNext&)>;

// Runs `final` inside the interceptors, the first of the list outermost.
grpc::Status RunInterceptors(const std::vector<CallInterceptor>& chain, CallInfo& call, const CallNext& final);

struct GRPCCallChainOptions {
  tConfig* Config = nullptr;               // required
  DeviceRegistry* Devices = nullptr;       // required
  GRPCConnections* Connections = nullptr;  // required
  const GRPCPeerAddresses* Peers = nullptr;
  logging::Logger* AppLog = nullptr;       // registration and authorisation lines
  logging::Logger* GRPCLog = nullptr;      // call log; AppLog when null
  NetworkStats* Stats = nullptr;           // no counting when null
  const lib::Clock* Clock = nullptr;       // the system clock when null
  // The run sequence's root context: the entries of open streams end with it.
  lib::ContextPtr Root;
};

class GRPCCallChain : public proto::CallGuard<CallerIdentity> {
 public:
  explicit GRPCCallChain(GRPCCallChainOptions opts);

  grpc::Status Unary(grpc::ServerContextBase* ctx, std::string_view method, const Handler& handler) override;
  // `close` is required: an open stream's entry goes only when it runs.
  grpc::Status Stream(grpc::ServerContextBase* ctx, std::string_view method, const Handler& open,
                      StreamClose* close) override;

  // The steps, for tests that run them on their own.
  grpc::Status autoRegistration(CallInfo& call, const CallNext& next);
  grpc::Status logging(CallInfo& call, const CallNext& next);
  grpc::Status stats(CallInfo& call, const CallNext& next);
  grpc::Status connectionTracker(CallInfo& call, const CallNext& next);
  grpc::Status connectionTrackerStream(CallInfo& call, const CallNext& next);
  grpc::Status authorization(CallInfo& call, const CallNext& next);

  // Waits until the entry's context has ended, then removes the entry under
  // `key` when it is still `entry` and logs the removal.
  void monitorConnectionContext(const lib::ContextPtr& entryCtx, const std::string& key, const void* entry);

 private:
  CallInfo Begin(grpc::ServerContextBase* ctx, std::string_view method, bool stream) const;
  logging::Logger* callLog() const;

  GRPCCallChainOptions opts_;
  const lib::Clock* clock_;
  std::vector<CallInterceptor> unary_;
  std::vector<CallInterceptor> stream_;
};

}  // namespace kestova::server
