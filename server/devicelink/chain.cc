/*
 * Runs a gRPC call through a list of steps that share one CallInfo; a step either answers the call
 * itself or passes it on through its continuation. Registration comes before authorisation so that
 * a device's first call can find its record, and the connection table is refreshed in between, so
 * that a heartbeat check sees the call itself as activity. The table is locked only around short
 * updates and is free while the handler runs. A stream's end work is collected while it opens and
 * handed over as one closure; a refused stream runs it at once.
 */
#include "server/devicelink/chain.h"

#include <array>
#include <chrono>
#include <exception>
#include <mutex>

#include "lib/format.h"
#include "logging/logger.h"
#include "server/core/platform/config/config.h"
#include "server/core/transport/grpc/connections.h"
#include "server/core/transport/listener/network_stats.h"
#include "server/core/transport/listener/peer_addresses.h"
#include "server/devicelink/device_record.h"
#include "server/devicelink/registry.h"

namespace kestova::server {

namespace {

// Full method names, compared byte for byte. The size must match the list: with fewer than seven
// names the rest would be empty views, and an empty method name would then count as needing a
// heartbeat.
constexpr std::array<std::string_view, 7> kHeartbeatMethods = {
    "/Desktop/GetDataSources",
    "/Desktop/StartOnlineTransaction",
    "/Desktop/GetCurrentCzEdokladyQR",
    "/Desktop/RegenerateCzEdokladyQR",
    "/Desktop/GetCzEdokladyQRPrintReport",
    "/DesktopDriver/SendMRZData",
    "/DesktopDriver/SendFullpageScannerData",
};

// A string_ref points into gRPC's own buffer and need not end in NUL, so the copy goes by its
// size.
std::string Ref(grpc::string_ref s) { return std::string(s.data(), s.size()); }

CallMetadata IncomingMetadata(const grpc::ServerContextBase& ctx) {
  CallMetadata md;
  for (const auto& [key, value] : ctx.client_metadata()) md.emplace(Ref(key), Ref(value));
  return md;
}

// The "content-type" and "authority" of a call. grpc++ keeps both out of
// the client metadata; every call it hands a handler was sent as
// "application/grpc", possibly with a suffix that it does not expose.
std::map<std::string, std::string> EntryMetadata(const grpc::ServerContextBase& ctx) {
  std::map<std::string, std::string> md;
  auto it = ctx.client_metadata().find("content-type");
  md["content-type"] = it != ctx.client_metadata().end() ? Ref(it->second) : std::string("application/grpc");
  std::string authority = Ref(ctx.ExperimentalGetAuthority());
  if (!authority.empty()) md["authority"] = std::move(authority);
  return md;
}

// Copies the strings, because a connection entry can outlive the call they came from. Without a
// server context, Metadata stays empty.
ConnectionIdentity IdentityOf(const CallInfo& call) {
  const grpcMetadata& md = call.caller.Sent;
  ConnectionIdentity id;
  id.DeviceID = md.DeviceID;
  id.Hostname = md.Hostname;
  id.DeviceType = md.DeviceType;
  id.AppName = md.AppName;
  id.AppVersion = md.AppVersion;
  if (call.ctx != nullptr) id.Metadata = EntryMetadata(*call.ctx);
  return id;
}

// Turns "%5B::1%5D:4000" into "[::1]:4000": 5 * 16 + 11 = 91 is '['. A '%' without two hex digits
// after it is copied as it stands, so malformed text never fails.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The length test comes first, so neither digit is read past the end; an escape that fills the
    // last three characters still qualifies.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Shared by both tracker steps, so unary calls and streams are refused with the same text.
constexpr std::string_view kMissingMetadata = "Missing required metadata: x-device-id and x-class are required";

}  // namespace

bool requiresHeartbeat(std::string_view fullMethod) {
  for (std::string_view m : kHeartbeatMethods)
    if (m == fullMethod) return true;
  return false;
}

// The cast relies on CallStatus using gRPC's own code numbers; a number outside gRPC's list goes
// through unchanged.
grpc::Status ToGRPCStatus(const CallStatus& st) {
  if (st.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message);
}

std::string CallPeerAddress(std::string_view grpcPeer, const GRPCPeerAddresses* peers) {
  if (peers != nullptr) {
    if (auto addr = peers->LookupPeer(grpcPeer)) return *addr;
  }
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    // Percent signs are undone only for the two IP schemes, since gRPC escapes the brackets of an
    // IPv6 address. Other text, such as an "fd:N" that the peer table does not know, falls through
    // unchanged.
    if (grpcPeer.starts_with(scheme)) return PercentDecoded(grpcPeer.substr(scheme.size()));
  }
  return std::string(grpcPeer);
}

// Everything happens on the caller's stack: the continuations refer to the local `step`, so an
// interceptor must call its `next` before it returns and must not keep it. An interceptor that
// does not call it ends the call with its own status. An empty chain goes straight to `final`.
grpc::Status RunInterceptors(const std::vector<CallInterceptor>& chain, CallInfo& call, const CallNext& final) {
  // Step i calls interceptor i with a continuation that runs step i + 1;
  // the last step is the handler itself.
  std::function<grpc::Status(std::size_t, CallInfo&)> step = [&](std::size_t i, CallInfo& c) -> grpc::Status {
    if (i == chain.size()) return final(c);
    return chain[i](c, [&step, i](CallInfo& next) { return step(i + 1, next); });
  };
  return step(0, call);
}

// clock_ reads opts_, not the moved-from parameter, so opts_ has to stay declared before clock_.
GRPCCallChain::GRPCCallChain(GRPCCallChainOptions opts)
    : opts_(std::move(opts)), clock_(opts_.Clock != nullptr ? opts_.Clock : &lib::SystemClock()) {
  // The bound steps hold `this`: the chain must stay where it was built, and a copy would still
  // call the steps of the original.
  auto bind = [this](grpc::Status (GRPCCallChain::*fn)(CallInfo&, const CallNext&)) -> CallInterceptor {
    return [this, fn](CallInfo& call, const CallNext& next) { return (this->*fn)(call, next); };
  };
  // Logging and stats sit outside the tracker and the authorisation, so calls refused there are
  // logged and counted too. Registration runs before the log's timer starts.
  unary_ = {bind(&GRPCCallChain::autoRegistration), bind(&GRPCCallChain::logging), bind(&GRPCCallChain::stats),
            bind(&GRPCCallChain::connectionTracker), bind(&GRPCCallChain::authorization)};
  stream_ = {bind(&GRPCCallChain::autoRegistration), bind(&GRPCCallChain::connectionTrackerStream),
             bind(&GRPCCallChain::authorization)};
}

logging::Logger* GRPCCallChain::callLog() const { return opts_.GRPCLog != nullptr ? opts_.GRPCLog : opts_.AppLog; }

// With a null context the caller stays empty: registration and the trackers let such a call
// through, and the authorisation refuses it for its missing device id.
CallInfo GRPCCallChain::Begin(grpc::ServerContextBase* ctx, std::string_view method, bool stream) const {
  CallInfo call;
  call.ctx = ctx;
  call.stream = stream;
  call.method = std::string(method);
  if (ctx != nullptr) {
    call.caller.Sent = extractMetadataFromContext(IncomingMetadata(*ctx));
    call.caller.Peer = CallPeerAddress(ctx->peer(), opts_.Peers);
  }
  return call;
}

grpc::Status GRPCCallChain::Unary(grpc::ServerContextBase* ctx, std::string_view method, const Handler& handler) {
  CallInfo call = Begin(ctx, method, false);
  return RunInterceptors(unary_, call, [&handler](CallInfo& c) { return handler(c.caller); });
}

grpc::Status GRPCCallChain::Stream(grpc::ServerContextBase* ctx, std::string_view method, const Handler& open,
                                   StreamClose* close) {
  CallInfo call = Begin(ctx, method, true);
  grpc::Status st = RunInterceptors(stream_, call, [&open](CallInfo& c) { return open(c.caller); });
  // `close` is set only for a stream that opened; otherwise the steps have already done their end
  // work. The list is moved out of `call`, which is gone by the time `close` runs.
  if (st.ok()) {
    // Inner steps first, as they would unwind.
    *close = [ends = std::move(call.atStreamEnd)] {
      for (const auto& end : ends) end();
    };
  }
  return st;
}

// Never refuses a call: a failed registration is only logged, and the authorisation step later
// decides about the device. Calls lacking a peer, id or known class pass on untouched, so that a
// later step words the refusal.
grpc::Status GRPCCallChain::autoRegistration(CallInfo& call, const CallNext& next) {
  const grpcMetadata& md = call.caller.Sent;
  const std::string& peer = call.caller.Peer;
  if (peer.empty() || md.DeviceID.empty() || md.Class.empty()) return next(call);
  const bool driver = md.Class == kClassDriver;
  if (!driver && md.Class != kClassDesktop) return next(call);

  // A driver shares its id with the desktop on the same machine, so its record is looked up under
  // a suffixed key, "PC1:DRIVER" for "PC1". The register functions below get the bare id.
  const std::string key = driver ? md.DeviceID + std::string(kDriverSuffix) : md.DeviceID;
  if (!opts_.Devices->GetDevice(key).ok()) {
    const char* kind = driver ? "Driver" : "Desktop";
    lib::Status st = driver ? opts_.Devices->registerDriver(md.DeviceID, md.Hostname, md.AppName, md.AppVersion,
                                                            peer)
                            : opts_.Devices->registerDevice(md.DeviceID, md.Hostname, md.DeviceType, md.AppName,
                                                            md.AppVersion, peer, md.GroupRequest);
    if (opts_.AppLog != nullptr) {
      if (st.ok()) {
        opts_.AppLog->Infof("%s device %s automatically registered via interceptor", kind, md.DeviceID);
      } else {
        opts_.AppLog->Warnf("Automatic registration failed for %s device %s: %v", kind, md.DeviceID, st);
      }
    }
  }
  return next(call);
}

grpc::Status GRPCCallChain::logging(CallInfo& call, const CallNext& next) {
  // The steady clock rather than clock_: the duration must not jump when the wall time is set.
  const auto start = std::chrono::steady_clock::now();
  grpc::Status st;
  std::string thrown;
  bool threw = false;
  // Exceptions of the inner steps and of the handler stop here and become a status, so none of
  // them leaves a unary call through this step.
  try {
    st = next(call);
  } catch (const std::exception& e) {
    threw = true;
    thrown = e.what();
  } catch (...) {
    threw = true;
    thrown = "unknown error";
  }
  const lib::Duration took = std::chrono::steady_clock::now() - start;
  const std::string line = lib::Sprintf("%s - %v", call.method, took);
  logging::Logger* log = callLog();
  if (threw) {
    // A handler that throws has no status of its own; the client sees Unknown.
    if (log != nullptr) log->Errorf("%s - error=%s", line, thrown);
    return grpc::Status(grpc::StatusCode::UNKNOWN, thrown);
  }
  if (log == nullptr) return st;
  const int code = static_cast<int>(st.error_code());
  if (code == 0) {
    log->Info(line);
    return st;
  }
  const std::string text =
      lib::Sprintf("%s - code=%s message=%s", line, StatusCodeName(code), st.error_message());
  // The first group goes out as errors, the other known codes as warnings. A number outside the
  // enum, such as 17, reaches the default and is logged as information.
  switch (static_cast<StatusCode>(code)) {
    case StatusCode::kUnknown:
    case StatusCode::kResourceExhausted:
    case StatusCode::kInternal:
    case StatusCode::kUnavailable:
    case StatusCode::kDataLoss:
      log->Error(text);
      break;
    case StatusCode::kCanceled:
    case StatusCode::kInvalidArgument:
    case StatusCode::kDeadlineExceeded:
    case StatusCode::kNotFound:
    case StatusCode::kAlreadyExists:
    case StatusCode::kPermissionDenied:
    case StatusCode::kFailedPrecondition:
    case StatusCode::kAborted:
    case StatusCode::kOutOfRange:
    case StatusCode::kUnimplemented:
    case StatusCode::kUnauthenticated:
      log->Warn(text);
      break;
    default:
      log->Info(text);
      break;
  }
  return st;
}

grpc::Status GRPCCallChain::stats(CallInfo& call, const CallNext& next) {
  // Counted before the rest runs, so a call that is refused or throws counts as well.
  if (opts_.Stats != nullptr) opts_.Stats->AddGRPCRequest();
  return next(call);
}

// Updates the table in two short locked sections, before and after the call. The lock is not held
// across `next`, where a handler may take long and the registry may ask for this device's last
// activity.
grpc::Status GRPCCallChain::connectionTracker(CallInfo& call, const CallNext& next) {
  const grpcMetadata& md = call.caller.Sent;
  if (call.caller.Peer.empty()) return next(call);
  if (md.DeviceID.empty() || md.Class.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kMissingMetadata));
  const std::string key = ConnectionKey(md);
  GRPCConnections& conns = *opts_.Connections;
  {
    const lib::Time now = clock_->Now();
    std::unique_lock lock(conns.mu);
    // operator[] leaves a null pointer under a new key; it is filled before the lock is released,
    // so other holders of the lock do not meet it.
    GRPCConnectionInfoPtr& entry = conns.Connections[key];
    if (!entry) {
      // The entry outlives the call: its context is not the call's.
      auto [ctx, cancel] = lib::WithCancel(lib::Background());
      entry = std::make_shared<GRPCConnectionInfo>();
      entry->ConnectionID = key;
      entry->RemoteAddr = call.caller.Peer;
      entry->StartTime = now;
      entry->UserAgent = md.UserAgent;
      entry->ctx = std::move(ctx);
      entry->cancelFunc = std::move(cancel);
      entry->identity = IdentityOf(call);
    }
    // Done before the authorisation runs, so that its heartbeat check can count this very call as
    // activity.
    entry->LastActivity = now;
    entry->RequestCount++;
    entry->CurrentMethod = call.method;
  }
  grpc::Status st = next(call);
  {
    const lib::Time now = clock_->Now();
    std::unique_lock lock(conns.mu);
    // Looked up again, because the entry may have been removed or replaced while the lock was
    // free; find() does not bring a removed one back.
    auto it = conns.Connections.find(key);
    if (it != conns.Connections.end()) {
      it->second->CurrentMethod.clear();
      it->second->LastActivity = now;
    }
  }
  return st;
}

// Differs from the unary step in ownership: an entry this stream creates lives under the stream's
// context and goes with it, while an entry that was already there is only refreshed and stays when
// the stream ends.
grpc::Status GRPCCallChain::connectionTrackerStream(CallInfo& call, const CallNext& next) {
  const grpcMetadata& md = call.caller.Sent;
  if (call.caller.Peer.empty()) return next(call);
  if (md.DeviceID.empty() || md.Class.empty())
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(kMissingMetadata));
  const std::string key = ConnectionKey(md);
  GRPCConnections& conns = *opts_.Connections;

  // The stream's own context: it ends when the stream does (or the server stops).
  auto [streamCtx, endStream] = lib::WithCancel(opts_.Root ? opts_.Root : lib::Background());
  lib::ContextPtr created_ctx;
  // Stays null when the key already had an entry. Used only to recognise the entry, never to read
  // it.
  const GRPCConnectionInfo* created = nullptr;
  {
    const lib::Time now = clock_->Now();
    std::unique_lock lock(conns.mu);
    GRPCConnectionInfoPtr& entry = conns.Connections[key];
    if (!entry) {
      auto [ctx, cancel] = lib::WithCancel(streamCtx);
      entry = std::make_shared<GRPCConnectionInfo>();
      entry->ConnectionID = key;
      entry->RemoteAddr = call.caller.Peer;
      entry->StartTime = now;
      entry->UserAgent = md.UserAgent;
      entry->ctx = ctx;
      entry->cancelFunc = std::move(cancel);
      entry->identity = IdentityOf(call);
      created_ctx = std::move(ctx);
      created = entry.get();
    }
    entry->LastActivity = now;
    entry->RequestCount++;
  }

  // The stream's end: its entry's activity, the stream's context, and the
  // entry it made.
  auto atEnd = [this, key, endStream = std::move(endStream), created_ctx, created] {
    {
      const lib::Time now = clock_->Now();
      GRPCConnections& conns = *opts_.Connections;
      std::unique_lock lock(conns.mu);
      auto it = conns.Connections.find(key);
      if (it != conns.Connections.end()) it->second->LastActivity = now;
    }
    // Must come before the monitor below, which waits for the entry's context. That context is a
    // child of the stream's, so ending the stream ends it too; the other way round the wait could
    // block for good.
    endStream();
    if (created != nullptr) monitorConnectionContext(created_ctx, key, created);
  };
  grpc::Status st;
  // Streams have no logging step to catch an exception, so the entry is cleaned up here before it
  // travels on.
  try {
    st = next(call);
  } catch (...) {
    atEnd();
    throw;
  }
  // An opened stream keeps its entry until `close` runs. A refused one drops the entry it made
  // right away.
  if (st.ok()) {
    call.atStreamEnd.push_back(std::move(atEnd));
  } else {
    atEnd();
  }
  return st;
}

void GRPCCallChain::monitorConnectionContext(const lib::ContextPtr& entryCtx, const std::string& key,
                                             const void* entry) {
  // Returns at once when called from a stream's end, which has just cancelled this context; any
  // other caller blocks until it ends.
  entryCtx->Wait();
  // A quick reconnect (or an Events stream) may have put its own entry
  // under the key meanwhile; that one stays.
  if (opts_.Connections->RemoveIfSame(key, static_cast<const GRPCConnectionInfo*>(entry))) {
    if (logging::Logger* log = callLog()) log->Infof("GRPC connection removed (connection monitor): %s", key);
  }
}

grpc::Status GRPCCallChain::authorization(CallInfo& call, const CallNext& next) {
  const bool stream = call.stream;
  const grpcMetadata& md = call.caller.Sent;
  logging::Logger* log = opts_.AppLog;
  // The trackers already refuse a missing id with INVALID_ARGUMENT, but only when the call has a
  // peer address; a call without one gets this answer instead.
  if (md.DeviceID.empty()) {
    if (log != nullptr) {
      log->Warnf(stream ? "GRPC-Authorization: No deviceID in metadata for stream method %s"
                        : "GRPC-Authorization: No deviceID in metadata for method %s",
                 call.method);
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Device ID is required");
  }
  const bool heartbeat = requiresHeartbeat(call.method);
  // An exact comparison: "desktop" in lower case is refused.
  if (md.Class != kClassDriver && md.Class != kClassDesktop) {
    if (log != nullptr) {
      log->Warnf(stream ? "GRPC-Authorization: Unknown device class '%s' for stream method %s"
                        : "GRPC-Authorization: Unknown device class '%s' for method %s",
                 md.Class, call.method);
    }
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Invalid device class");
  }
  auto dc = opts_.Devices->resolveDeviceContext(AuthorizationCompositeDeviceID(md), call.method, heartbeat);
  if (!dc.ok()) return ToGRPCStatus(dc.status());
  // Set before `next`, so the handler finds the resolved device in its caller.
  call.caller.Device = std::move(*dc);
  return next(call);
}

}  // namespace kestova::server
