// GetDataSources answers per second through a real gRPC server on loopback,
// for a group with all six sources enabled: the answer carries the six
// pictures (about 3.1 MB of Base64) and is dominated by them. The same
// call goes to a grpc++ server on its own ports (clear text and TLS) and
// through the server's front door over TLS (our TLS termination relays it
// to gRPC). The clients have the desktop's channel settings.
//
//   ./build/bench/data_sources_bench [--benchmark_min_time=2]
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "grpcclient/grpcclient.h"
#include "lib/format.h"
#include "proto/services.h"
#include "server/devicelink/icons/data_source_icons.h"
#include "server/devicelink/data_sources.h"
#include "server/devicelink/desktop_config.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace {

using namespace kestova;

// Hands every call the same resolved caller, as the authorisation step would.
class FixedCaller : public proto::CallGuard<server::deviceContext> {
 public:
  explicit FixedCaller(server::deviceContext caller) : caller_(std::move(caller)) {}
  grpc::Status Unary(grpc::ServerContextBase*, std::string_view, const Handler& handler) override {
    return handler(caller_);
  }
  grpc::Status Stream(grpc::ServerContextBase*, std::string_view, const Handler& open, StreamClose*) override {
    return open(caller_);
  }

 private:
  server::deviceContext caller_;
};

class Desktop : public proto::DesktopServiceBase<server::deviceContext> {
 public:
  using DesktopServiceBase::DesktopServiceBase;
  grpc::Status GetDataSources(const server::deviceContext& caller, grpc::ServerContextBase* ctx, const ::Empty*,
                              ::DataSourcesResponse* reply) override {
    server::CallMetadata md;
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    server::CallStatus st = server::DesktopGetDataSources({}, server::extractMetadataFromContext(md), caller, reply);
    return st.ok() ? grpc::Status::OK : grpc::Status(static_cast<grpc::StatusCode>(st.code), st.message);
  }
};

server::tConfigGroup AllSources() {
  server::tConfigGroup g;
  g.uuid = "0b6f2d3a-1c4e-4f5a-8b7c-9d0e1f2a3b4c";
  g.name = "Pobočka";
  g.dataSourceEnabled = {"MRZ", "FULLPAGE_SCANNER", "CZ_EDOKLADY", "PL_MOBYWATEL", "CZ_MOJEID", "EE_SMARTID"};
  g.datasourceMrz.datasets = {{"m-1", "Pas", true, false, {{"familyName", 2}, {"portrait", 1}}}};
  g.datasourceFullpageScanner.datasets = {{"f-1", "Sken dokladu", true, true, false, {}}};
  g.datasourceCzEdoklady.datasets = {{"e-1", "Občanský průkaz", "OP", true, false, {}}};
  server::tPLDataset pl;
  pl.uuid = "p-1";
  pl.enabled = true;
  g.datasourcePlMobywatel.datasets = {pl};
  server::tCZMojeIDDataset moje;
  moje.uuid = "j-1";
  moje.enabled = true;
  g.datasourceCzMojeId.datasets = {moje};
  g.datasourceEeSmartId.datasets = {{"s-1", "Smart-ID", "Přihlášení", true}};
  return g;
}

struct Setup {
  Setup()
      : guard([] {
          server::deviceContext c;
          c.DeviceID = "BENCH-1";
          c.Group = AllSources();
          return c;
        }()),
        service(&guard) {
    server::DataSourceIcons();  // made once, before the clock runs
    grpc::ServerBuilder b;
    server::ApplyGRPCServerSettings(b, server::GRPCServerSettings{});  // as the server's own
    int port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    grpc::SslServerCredentialsOptions direct_ssl;
    direct_ssl.pem_key_cert_pairs.push_back({certs.keyPEM, certs.certPEM});
    int tls_port = 0;
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(direct_ssl), &tls_port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    // The desktop's channel, with its message limits.
    grpcclient::ChannelOptions transport;
    transport.MaxReceiveMessageBytes = transport.MaxSendMessageBytes = 20 << 20;
    grpc::ChannelArguments args;
    grpcclient::ApplyTransportSettings(args, transport);
    stub = ::Desktop::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));

    testing::TestServerOptions o;
    o.config.addresses = {"127.0.0.1"};
    o.config.port = testing::FreePort();
    o.config.certificates = {"srv"};
    o.certificates = [this](const std::string&) -> lib::Result<std::optional<server::ServerCertificate>> {
      return std::optional<server::ServerCertificate>(server::ServerCertificate{certs.certPEM, certs.keyPEM});
    };
    o.desktop = &service;
    const int front_port = static_cast<int>(o.config.port);
    front = std::make_unique<testing::TestServer>(std::move(o));
    front->WaitListening(1);
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = certs.caPEM;
    front_stub = ::Desktop::NewStub(
        grpc::CreateCustomChannel(lib::Sprintf("127.0.0.1:%d", front_port), grpc::SslCredentials(ssl), args));
    tls_stub = ::Desktop::NewStub(
        grpc::CreateCustomChannel(lib::Sprintf("127.0.0.1:%d", tls_port), grpc::SslCredentials(ssl), args));
  }
  ~Setup() { server->Shutdown(); }

  FixedCaller guard;
  Desktop service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<::Desktop::Stub> stub;
  testing::TestCertificates certs = testing::MakeTestCertificates();
  std::unique_ptr<testing::TestServer> front;
  std::unique_ptr<::Desktop::Stub> front_stub;
  std::unique_ptr<::Desktop::Stub> tls_stub;
};

Setup& Get() {
  static Setup* s = new Setup();  // lives until exit: the servers outlive every benchmark
  return *s;
}

void GetDataSources(benchmark::State& state, ::Desktop::Stub& stub) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-device-id", "BENCH-1");
    ctx.AddMetadata("x-device-type", "DESKTOP");
    ::DataSourcesResponse reply;
    grpc::Status st = stub.GetDataSources(&ctx, ::Empty(), &reply);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
    bytes = reply.datasourcesjson().size();
    benchmark::DoNotOptimize(reply);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
void BM_GetDataSources(benchmark::State& state) { GetDataSources(state, *Get().stub); }
BENCHMARK(BM_GetDataSources)->Unit(benchmark::kMillisecond)->UseRealTime();

// grpc++'s own TLS port: what the front door's TLS port is measured against.
void BM_GetDataSourcesDirectTLS(benchmark::State& state) { GetDataSources(state, *Get().tls_stub); }
BENCHMARK(BM_GetDataSourcesDirectTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

// Through the front door's TLS port.
void BM_GetDataSourcesFrontDoorTLS(benchmark::State& state) { GetDataSources(state, *Get().front_stub); }
BENCHMARK(BM_GetDataSourcesFrontDoorTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same answer built without the transport: the share of the handler.
void BM_DataSourcesText(benchmark::State& state) {
  const server::tConfigGroup group = AllSources();
  server::DataSourceIcons();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = server::DataSourcesJSON(server::BuildDataSources(group));
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DataSourcesText)->Unit(benchmark::kMillisecond);

// The answer's message written to and read from its wire form, as gRPC does
// on each side: a copy and protobuf's UTF-8 check of the text each way.
void BM_DataSourcesMessage(benchmark::State& state) {
  ::DataSourcesResponse reply;
  reply.set_datasourcesjson(*server::DataSourcesJSON(server::BuildDataSources(AllSources())));
  std::string wire;
  for (auto _ : state) {
    wire.clear();
    reply.SerializeToString(&wire);
    ::DataSourcesResponse back;
    back.ParseFromString(wire);
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DataSourcesMessage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::fflush(stdout);
  // The servers' threads still run; leave without tearing them down.
  std::_Exit(0);
}
