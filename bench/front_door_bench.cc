// Round trips of the echo service through the server's front door against
// a grpc++ server listening on its own port with the same transport, in one
// run: clear text (the front door hands the socket to gRPC) and TLS (our TLS
// termination pumps through a socket pair). After the benchmarks the ratios
// are printed; the program fails when a front-door round trip takes 1.3 times
// (clear text) or 2 times (TLS) as long as the direct one. The TLS stream
// also has a target of 1.5, printed beside its limit, which does not fail.
// The relay throughput (64 MiB one way, both ways, clear text and TLS) is
// printed after the ratios, beside the direct server's.
//
//   ./build/bench/front_door_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "grpcclient/grpcclient.h"
#include "lib/format.h"
#include "server/core/transport/listener/grpc_settings.h"
#include "server/core/transport/listener/testing/echo_service.h"
#include "server/core/transport/listener/testing/test_server.h"
#include "server/core/transport/listener/testing/testing.h"

namespace {

using namespace kestova;
namespace kt = kestova::testing;

struct Setup {
  Setup() : certs(kt::MakeTestCertificates()) {
    for (bool tls : {false, true}) {
      kt::TestServerOptions o;
      o.config.addresses = {"127.0.0.1"};
      o.config.port = kt::FreePort();
      if (tls) {
        o.config.certificates = {"srv"};
        o.certificates = [this](const std::string&) -> lib::Result<std::optional<server::ServerCertificate>> {
          return std::optional<server::ServerCertificate>(server::ServerCertificate{certs.certPEM, certs.keyPEM});
        };
      }
      targets[tls ? "FrontDoor/TLS" : "FrontDoor/Plain"] = lib::Sprintf("127.0.0.1:%d", int(o.config.port));
      auto srv = std::make_unique<kt::TestServer>(std::move(o));
      srv->WaitListening(1);
      front.push_back(std::move(srv));
    }
    // The same gRPC server settings, on ports of its own.
    grpc::ServerBuilder b;
    server::ApplyGRPCServerSettings(b, server::GRPCServerSettings{});
    int plain_port = kt::FreePort();
    b.AddListeningPort(lib::Sprintf("127.0.0.1:%d", plain_port), grpc::InsecureServerCredentials());
    grpc::SslServerCredentialsOptions ssl;
    ssl.pem_key_cert_pairs.push_back({certs.keyPEM, certs.certPEM});
    int tls_port = kt::FreePort();
    b.AddListeningPort(lib::Sprintf("127.0.0.1:%d", tls_port), grpc::SslServerCredentials(ssl));
    b.RegisterService(&echo);
    direct = b.BuildAndStart();
    targets["Direct/Plain"] = lib::Sprintf("127.0.0.1:%d", plain_port);
    targets["Direct/TLS"] = lib::Sprintf("127.0.0.1:%d", tls_port);
    for (const auto& [name, target] : targets) {
      bool tls = name.find("TLS") != std::string::npos;
      grpc::SslCredentialsOptions o;
      o.pem_root_certs = certs.caPEM;
      auto creds = tls ? grpc::SslCredentials(o) : grpc::InsecureChannelCredentials();
      // The desktop's channel, with its message limits.
      grpcclient::ChannelOptions transport;
      transport.MaxReceiveMessageBytes = transport.MaxSendMessageBytes = 20 << 20;
      grpc::ChannelArguments args;
      grpcclient::ApplyTransportSettings(args, transport);
      channels[name] = grpc::CreateCustomChannel(target, creds, args);
      // Connect before measuring.
      auto stub = kt::Echo::NewStub(channels[name]);
      grpc::ClientContext ctx;
      kt::EchoMessage m;
      stub->Unary(&ctx, m, &m);
    }
  }
  kt::TestCertificates certs;
  std::vector<std::unique_ptr<kt::TestServer>> front;
  kt::EchoService echo;
  std::unique_ptr<grpc::Server> direct;
  std::map<std::string, std::string> targets;
  std::map<std::string, std::shared_ptr<grpc::Channel>> channels;
};

Setup& Get() {
  static Setup* s = new Setup();  // lives until exit: servers outlive every benchmark
  return *s;
}

void Unary(benchmark::State& state, const std::string& which) {
  auto stub = kt::Echo::NewStub(Get().channels[which]);
  kt::EchoMessage req, reply;
  req.set_text("ping");
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::Status st = stub->Unary(&ctx, req, &reply);
    if (!st.ok()) {
      state.SkipWithError(st.error_message().c_str());
      break;
    }
  }
}

void Stream(benchmark::State& state, const std::string& which) {
  auto stub = kt::Echo::NewStub(Get().channels[which]);
  grpc::ClientContext ctx;
  auto stream = stub->Bidi(&ctx);
  kt::EchoMessage m, back;
  m.set_text("ping");
  for (auto _ : state) {
    if (!stream->Write(m) || !stream->Read(&back)) {
      state.SkipWithError("stream broke");
      break;
    }
  }
  stream->WritesDone();
  stream->Finish();
}

// 64 MiB one way in 1 MiB messages: the server streams them to the client
// (Down) or the client to the server (Up).
constexpr std::int64_t kRelayBytes = 64 << 20;
constexpr std::int64_t kRelayChunk = 1 << 20;

void RelayDown(benchmark::State& state, const std::string& which) {
  auto stub = kt::Echo::NewStub(Get().channels[which]);
  kt::Transfer req;
  req.set_bytes(kRelayBytes);
  req.set_chunk(kRelayChunk);
  for (auto _ : state) {
    grpc::ClientContext ctx;
    auto reader = stub->Download(&ctx, req);
    kt::EchoMessage m;
    std::int64_t got = 0;
    while (reader->Read(&m)) got += static_cast<std::int64_t>(m.payload().size());
    grpc::Status st = reader->Finish();
    if (!st.ok() || got != kRelayBytes) {
      state.SkipWithError(st.ok() ? "short transfer" : st.error_message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRelayBytes);
}

void RelayUp(benchmark::State& state, const std::string& which) {
  auto stub = kt::Echo::NewStub(Get().channels[which]);
  kt::EchoMessage m;
  m.mutable_payload()->assign(static_cast<std::size_t>(kRelayChunk), 'u');
  for (auto _ : state) {
    grpc::ClientContext ctx;
    kt::Transfer reply;
    auto writer = stub->Upload(&ctx, &reply);
    bool written = true;
    for (std::int64_t at = 0; at < kRelayBytes && written; at += kRelayChunk) written = writer->Write(m);
    writer->WritesDone();
    grpc::Status st = writer->Finish();
    if (!written || !st.ok() || reply.bytes() != kRelayBytes) {
      state.SkipWithError(st.ok() ? "short transfer" : st.error_message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kRelayBytes);
}

// Keeps the real time of every benchmark while printing as usual.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions the median stands for the benchmark: this machine's
      // scheduling noise shows as rare slow repetitions.
      bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type != Run::RT_Iteration && !median) continue;
      std::string name = r.run_name.function_name;
      if (median || !medians.count(name)) {
        times[name] = r.GetAdjustedRealTime();
        if (auto it = r.counters.find("bytes_per_second"); it != r.counters.end()) rates[name] = it->second;
      }
      if (median) medians.insert(name);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> rates;  // bytes per second
  std::set<std::string> medians;
};

// One benchmark of `fn` for each server and transport, named <kind>/<which>.
void RegisterEach(const char* kind, void (*fn)(benchmark::State&, const std::string&), benchmark::TimeUnit unit) {
  for (const char* which : {"FrontDoor/Plain", "Direct/Plain", "FrontDoor/TLS", "Direct/TLS"}) {
    std::string name = std::string(kind) + "/" + which;
    benchmark::RegisterBenchmark(name.c_str(), [fn, which](benchmark::State& s) { fn(s, which); })
        ->UseRealTime()
        ->Unit(unit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterEach("Unary", &Unary, benchmark::kMicrosecond);
  RegisterEach("Stream", &Stream, benchmark::kMicrosecond);
  RegisterEach("RelayDown", &RelayDown, benchmark::kMillisecond);
  RegisterEach("RelayUp", &RelayUp, benchmark::kMillisecond);
  // Repetitions in random order put both sides of each ratio under the same
  // conditions; flags on the command line override these.
  std::vector<char*> args = {argv[0]};
  std::string reps = "--benchmark_repetitions=5", interleave = "--benchmark_enable_random_interleaving=true",
              min_time = "--benchmark_min_time=0.2";
  args.push_back(reps.data());
  args.push_back(interleave.data());
  args.push_back(min_time.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Get();
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);

  // A target is what the ratio should reach; only the limit fails the run.
  struct Bound {
    const char* kind;
    const char* transport;
    double limit;
    double target;  // 0: none beyond the limit
  };
  const Bound bounds[] = {{"Unary", "Plain", 1.3, 0}, {"Unary", "TLS", 2.0, 0},
                          {"Stream", "Plain", 1.3, 0}, {"Stream", "TLS", 2.0, 1.5}};
  bool ok = true;
  std::printf("\nfront door / direct (limits: clear text 1.3, TLS 2.0; target: TLS stream 1.5)\n");
  std::printf("  %-12s %11s    %11s   %5s  %-14s %s\n", "", "front", "direct", "ratio", "limit", "target");
  for (const Bound& b : bounds) {
    std::string front = std::string(b.kind) + "/FrontDoor/" + b.transport;
    std::string direct = std::string(b.kind) + "/Direct/" + b.transport;
    if (!collector.times.count(front) || !collector.times.count(direct)) continue;
    double ratio = collector.times[front] / collector.times[direct];
    bool within = ratio < b.limit;
    ok = ok && within;
    char target[32] = "-";
    if (b.target > 0) std::snprintf(target, sizeof target, "%.1f %s", b.target, ratio <= b.target ? "met" : "not met");
    std::printf("  %-6s %-5s %8.1f us / %8.1f us = %.2f  %.1f %-10s %s\n", b.kind, b.transport,
                collector.times[front], collector.times[direct], ratio, b.limit, within ? "ok" : "OVER LIMIT", target);
  }
  std::printf("\nrelay throughput, 64 MiB one way in 1 MiB messages (MB/s)\n");
  std::printf("  %-10s %-5s %9s %9s\n", "", "", "front", "direct");
  for (const char* kind : {"RelayDown", "RelayUp"}) {
    for (const char* transport : {"Plain", "TLS"}) {
      std::string front = std::string(kind) + "/FrontDoor/" + transport;
      std::string direct = std::string(kind) + "/Direct/" + transport;
      if (!collector.rates.count(front) || !collector.rates.count(direct)) continue;
      std::printf("  %-10s %-5s %9.0f %9.0f\n", kind, transport, collector.rates[front] / 1e6,
                  collector.rates[direct] / 1e6);
    }
  }
  std::fflush(stdout);
  // The servers' threads still run; leave without tearing them down.
  std::_Exit(ok ? 0 : 1);
}
