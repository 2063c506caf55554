#include "grpcclient/grpcclient.h"

#include <grpc/grpc.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "lib/format.h"
#include "lib/fs.h"
#include "lib/text.h"

namespace kestova::grpcclient {

namespace {

// Puts the identity on a call in place of whatever metadata it carries.
class IdentityInterceptor final : public grpc::experimental::Interceptor {
 public:
  IdentityInterceptor(const Metadata* identity, const std::function<Metadata()>* fn) : identity_(identity), fn_(fn) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      md->clear();
      if (*fn_) {
        for (const auto& [k, v] : (*fn_)()) md->emplace(k, v);
      } else {
        for (const auto& [k, v] : *identity_) md->emplace(k, v);
      }
    }
    methods->Proceed();
  }

 private:
  const Metadata* identity_;
  const std::function<Metadata()>* fn_;
};

// One factory per channel; it owns the identity that its interceptors read.
class IdentityInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  IdentityInterceptorFactory(Metadata identity, std::function<Metadata()> fn)
      : identity_(std::move(identity)), fn_(std::move(fn)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new IdentityInterceptor(&identity_, &fn_);
  }

 private:
  const Metadata identity_;
  const std::function<Metadata()> fn_;
};

// Channels made by NewChannel that a holder still has.
std::atomic<int> g_liveChannels{0};

// At the program's exit, once no channel is held: gRPC ends its library when
// its last internal user goes, and when that is a subchannel whose back-off
// ran out, it does so on a detached thread of its own that stops and joins
// its other threads. An exit in the middle of that leaves threads that ended
// unjoined (and under ThreadSanitizer, a report). grpc_is_initialized holds
// gRPC's library lock, which that teardown keeps to its end, so it turns
// false only once gRPC is wholly down; gRPC offers no event for the time
// before, when the last subchannel still waits out its back-off, hence the
// bounded polling.
void WaitForGRPCEnd() {
  if (g_liveChannels.load() > 0) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (grpc_is_initialized() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Millis(lib::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

lib::Result<ServerAddress> ParseServerURL(const std::string& url) {
  // scheme ":" ["//" authority] path ["?" query] ["#" fragment]
  const std::size_t colon = url.find(':');
  if (colon == 0) return lib::Errorf("parse %s: missing protocol scheme", lib::Quote(url));
  std::string scheme;
  if (colon != std::string::npos) {
    scheme = url.substr(0, colon);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    for (char c : scheme) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') valid = false;
    }
    if (!valid) scheme.clear();  // a path with a colon, no scheme
  }
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return lib::Errorf("parse %s: net/url: invalid control character in URL", lib::Quote(url));
    }
  }
  ServerAddress a;
  a.Scheme = lib::AsciiLower(scheme);
  if (scheme.empty()) return a;
  std::string_view rest = std::string_view(url).substr(colon + 1);
  if (lib::StartsWith(rest, "//")) {
    rest.remove_prefix(2);
    const std::size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (lib::StartsWith(authority, "[") && authority.find(']') == std::string_view::npos) {
      return lib::Errorf("parse %s: missing ']' in host", lib::Quote(url));
    }
    a.Target = std::string(authority);
  }
  return a;
}

void ApplyTransportSettings(grpc::ChannelArguments& args, const ChannelOptions& options) {
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(options.KeepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(options.KeepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  if (options.MaxReceiveMessageBytes > 0) {
    args.SetMaxReceiveMessageSize(options.MaxReceiveMessageBytes);
    // A whole message of that size may come without waiting for a window
    // update, each of which costs the server a round trip.
    args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, options.MaxReceiveMessageBytes);
  }
  if (options.MaxSendMessageBytes > 0) args.SetMaxSendMessageSize(options.MaxSendMessageBytes);
}

lib::Result<std::shared_ptr<grpc::Channel>> NewChannel(const ChannelOptions& options) {
  std::shared_ptr<grpc::ChannelCredentials> creds;
  switch (options.Security) {
    case Security::kInsecure:
      creds = grpc::InsecureChannelCredentials();
      break;
    case Security::kTLSVerified: {
      auto roots = lib::ReadFile(options.RootsFile);
      if (!roots.ok()) return lib::Errorf("reading trusted roots: %w", roots.error());
      grpc::SslCredentialsOptions tls;
      tls.pem_root_certs = *roots;
      creds = grpc::SslCredentials(tls);
      break;
    }
    case Security::kTLSUnverified: {
      grpc::experimental::TlsChannelCredentialsOptions tls;
      tls.set_verify_server_certs(false);
      tls.set_check_call_host(false);
      tls.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
      creds = grpc::experimental::TlsCredentials(tls);
      break;
    }
  }
  if (!creds) return lib::Error("creating transport credentials");
  grpc::ChannelArguments args;
  ApplyTransportSettings(args, options);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<IdentityInterceptorFactory>(options.Identity, options.IdentityFn));
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      options.Target, creds, args, std::move(interceptors));
  if (!channel) return lib::Errorf("target %s refused", options.Target);
  static const bool waitsAtExit = (std::atexit(WaitForGRPCEnd), true);
  (void)waitsAtExit;
  // A subchannel that waits out a reconnect back-off is kept alive by its
  // retry timer after its channel is gone (gRPC does not cancel that timer
  // when the channel lets the subchannel go), and with it the gRPC library
  // and its threads, for up to the whole back-off. Ending the back-off as
  // the last holder lets go lets the subchannel go with the channel; at
  // worst a connection attempt already under way arms the first, shortest
  // back-off again.
  grpc::Channel* raw = channel.get();
  g_liveChannels.fetch_add(1);
  return std::shared_ptr<grpc::Channel>(raw, [channel = std::move(channel)](grpc::Channel* c) mutable {
    grpc::experimental::ChannelResetConnectionBackoff(c);
    channel.reset();
    g_liveChannels.fetch_sub(1);
  });
}

std::string CodeName(int code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",          "Unknown",         "InvalidArgument",    "DeadlineExceeded",
      "NotFound", "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",        "Unimplemented",   "Internal",           "Unavailable",
      "DataLoss", "Unauthenticated"};
  if (code >= 0 && code < static_cast<int>(std::size(kNames))) return kNames[code];
  return lib::Sprintf("Code(%d)", code);
}

lib::Error StatusError(const grpc::Status& status) {
  return lib::Error(lib::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()),
                                 status.error_message()));
}

Lifetime::Lifetime() { grpc_init(); }

Lifetime::~Lifetime() { grpc_shutdown_blocking(); }

}  // namespace kestova::grpcclient
