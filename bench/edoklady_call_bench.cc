// eDoklady calls per second against the loopback fake API over mutual
// TLS 1.3: each call a new client and connection ("Connection: close"),
// with the session resumed from the package's cache and with a full
// handshake every time.
//   ./build/bench/edoklady_call_bench
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "server/identity/edoklady/client.h"
#include "server/identity/edoklady/testing/certs.h"
#include "server/identity/edoklady/testing/fake_edoklady.h"
#include "server/identity/edoklady/virtual_service.h"

namespace {

using namespace kestova;
using namespace kestova::server;
namespace ed = kestova::server::edoklady;

struct Setup {
  ed::testing::Issued ca = ed::testing::Issue("Bench CA", ed::testing::Role::kCA, nullptr);
  ed::testing::Issued srv = ed::testing::Issue("127.0.0.1", ed::testing::Role::kServer, &ca);
  ed::testing::CountingSigner signer =
      ed::testing::SignerOf(ed::testing::Issue("bench-client", ed::testing::Role::kClient, &ca), ca);
  ed::testing::FakeEDoklady api{{.CertPEM = srv.certPEM, .KeyPEM = srv.keyPEM, .ClientCAPEM = ca.certPEM}};
  Setup() {
    setenv("NO_PROXY", "127.0.0.1,localhost", 1);
    api.AddCounter("KST-BENCH");
    ed::SetSettings({.Endpoint = api.Endpoint(), .RootsPEM = ca.certPEM});
  }
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void BM_CallResumed(benchmark::State& state) {
  Setup& s = S();
  for (auto _ : state) {
    auto res = ed::apiCall(lib::Background(), "/integration/virtualServiceCounters", "size=100&page=0", "GET",
                           std::nullopt, s.signer.signer);
    if (!res.ok() || res->Status != 200) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallResumed)->UseRealTime();

// The same request through a client without a session cache.
void BM_CallFullHandshake(benchmark::State& state) {
  Setup& s = S();
  auto identity = ed::clientIdentity(s.signer.signer);
  auto client = ed::httpClient(*identity);
  httpclient::ClientOptions o = client->options();
  o.Sessions = nullptr;
  const httpclient::Client fresh(o);
  httpclient::Request req;
  req.URL = s.api.Endpoint() + "/integration/virtualServiceCounters?size=100&page=0";
  req.Header = {{"Accept", "application/json"}, {"Connection", "close"}};
  for (auto _ : state) {
    auto res = fresh.Do(lib::Background(), req);
    if (!res.ok() || res->Status != 200) state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallFullHandshake)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
