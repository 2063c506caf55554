// The gRPC channel of a workstation program to the server: the transport
// security chosen by the workstation's "serverUrl" and "validateCert", the
// keep-alive that holds an idle link open, and the identity metadata that an
// interceptor puts on every call and stream in place of any other.
//
//   grpcclient::ChannelOptions o;
//   o.Target = "kestova.example:8443";
//   o.Security = grpcclient::Security::kTLSVerified;
//   o.Identity = {{"x-device-id", id}, {"x-class", "DRIVER"}, ...};
//   auto channel = grpcclient::NewChannel(o);          // connects lazily
//   if (!channel.ok()) ...
//   auto stub = ::DesktopDriver::NewStub(*channel);
//
//   grpc::Status st = stub->GetConfig(&ctx, req, &reply);
//   if (!st.ok()) return lib::Errorf("GetConfig request failed: %w", grpcclient::StatusError(st));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.h"
#include "lib/time.h"

namespace grpc {
class Channel;
class ChannelArguments;
class Status;
}  // namespace grpc

namespace kestova::grpcclient {

// The trusted roots of the system (Debian's ca-certificates).
inline constexpr const char* kSystemRootsFile = "/etc/ssl/certs/ca-certificates.crt";

enum class Security {
  kInsecure,       // plain HTTP/2
  kTLSVerified,    // TLS, the server certificate checked against the roots and the target's host name
  kTLSUnverified,  // TLS that accepts any server certificate
};

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct ChannelOptions {
  std::string Target;  // host or host:port, as the dial target
  grpcclient::Security Security = grpcclient::Security::kInsecure;
  std::string RootsFile = kSystemRootsFile;  // kTLSVerified only
  // Replaces all outgoing metadata of every call and stream.
  Metadata Identity;
  // When set, read as each call or stream starts instead of Identity (an
  // identity that may change while the channel lives).
  std::function<Metadata()> IdentityFn;
  // A ping after this much silence, also while no call is open, and the
  // time its answer may take before the connection is given up.
  lib::Duration KeepaliveTime = std::chrono::seconds(10);
  lib::Duration KeepaliveTimeout = std::chrono::seconds(60);
  // The largest message received and sent; 0 keeps gRPC's limits.
  int MaxReceiveMessageBytes = 0;
  int MaxSendMessageBytes = 0;
};

// The dial target and transport of a workstation's "serverUrl": the URL's
// authority (host and port as written, without user information) and its
// scheme in lower case ("" without one). The URL's path is not used.
struct ServerAddress {
  std::string Target;
  std::string Scheme;
};
// Errors: "parse \"<url>\": missing protocol scheme", "...: net/url: invalid
// control character in URL", "...: missing ']' in host".
lib::Result<ServerAddress> ParseServerURL(const std::string& url);

// Sets the transport of NewChannel's channels on args: keep-alive, the
// message limits and the streams' flow-control window. For a client that
// makes its channel itself (a benchmark) and should move data as ours do.
void ApplyTransportSettings(grpc::ChannelArguments& args, const ChannelOptions& options);

// Makes the channel; no traffic happens here. Fails on roots that cannot be
// read and on a target that gRPC refuses. When its last holder lets it go,
// its reconnect back-off is ended, so that gRPC's teardown of it follows at
// once; and a program that holds no such channel at its exit waits there
// (at most 5 s) until gRPC has ended its library and joined its threads.
lib::Result<std::shared_ptr<grpc::Channel>> NewChannel(const ChannelOptions& options);

// A failed call's status as an error value: "rpc error: code = <Code> desc = <message>".
lib::Error StatusError(const grpc::Status& status);
// The name of a status code in that text ("Unavailable", "DeadlineExceeded").
std::string CodeName(int code);

// Holds gRPC up for a program's whole life; made in main once the signal mask
// is set (gRPC starts threads) and before any channel. Its end, after every
// channel and stream is gone, waits until gRPC has stopped its own threads,
// so none of them still runs, holding its per-thread OpenSSL state, when the
// process exits.
class Lifetime {
 public:
  Lifetime();
  ~Lifetime();
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
};

}  // namespace kestova::grpcclient
