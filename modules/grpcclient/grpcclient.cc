#include "grpcclient/grpcclient.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>

#include "lib/format.h"
#include "lib/fs.h"

namespace kestova::grpcclient {

namespace {

// Puts the identity on a call in place of whatever metadata it carries.
class IdentityInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit IdentityInterceptor(const Metadata* identity) : identity_(identity) {}
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::multimap<std::string, std::string>* md = methods->GetSendInitialMetadata();
      md->clear();
      for (const auto& [k, v] : *identity_) md->emplace(k, v);
    }
    methods->Proceed();
  }

 private:
  const Metadata* identity_;
};

// One factory per channel; it owns the identity that its interceptors read.
class IdentityInterceptorFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  explicit IdentityInterceptorFactory(Metadata identity) : identity_(std::move(identity)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo*) override {
    return new IdentityInterceptor(&identity_);
  }

 private:
  const Metadata identity_;
};

int Millis(lib::Duration d) {
  return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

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
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, Millis(options.KeepaliveTime));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, Millis(options.KeepaliveTimeout));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<IdentityInterceptorFactory>(options.Identity));
  std::shared_ptr<grpc::Channel> channel = grpc::experimental::CreateCustomChannelWithInterceptors(
      options.Target, creds, args, std::move(interceptors));
  if (!channel) return lib::Errorf("target %s refused", options.Target);
  return channel;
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

}  // namespace kestova::grpcclient
