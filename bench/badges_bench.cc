// GET /api/v1/badges through the real router and serve loop over a real
// system database holding 500 sealed certificates, one template and the
// real logger: each call unseals and parses every certificate and lists the
// two folders. Our target: under 50 ms a call.
//   ./build/bench/badges_bench
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "lib/format.h"
#include "server/catalogues/templates/template_store.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/http/router/routes.h"
#include "server/core/http/router/testing/routed_server.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "server/core/transport/listener/testing/testing.h"
#include "server/operations/badges/badges.h"
#include "testutil/testutil.h"
#include "x509/test_certs.h"

namespace {

using namespace kestova;

// The database, certificates and server are set up before the loop, outside the measured time; an
// iteration is one request and its answer. The library may call this function more than once while
// it settles the iteration count, and each call starts from a fresh temporary folder.
void BM_BadgesWith500Certificates(benchmark::State& state) {
  // Set before the first encryptSecret below, so that everything in the store is sealed under this
  // key material.
  server::SetInstallationKeyMaterial("badges bench key material");
  testutil::TempDir dir;
  const std::string data = dir.Path("data");
  ::mkdir(data.c_str(), 0700);
  server::tSystemDatabase db(dir.Path("system.db"));
  if (!db.Open(std::chrono::seconds(5)).ok()) return state.SkipWithError("no database");
  server::SystemCertificateDatabase certs_db(db);
  server::CertificateStore store(certs_db, lib::SystemClock(), nullptr);
  auto key = server::testcerts::NewKey(server::testcerts::KeyType::kEC);
  // One key pair, sealed once, serves all 500 records, which keeps the setup short. The
  // certificates are still signed and sealed one by one, so their sealed texts are separate.
  const std::string key_pem = *server::encryptSecret(server::testcerts::PKCS8PEM(key));
  for (int i = 0; i < 500; ++i) {
    server::testcerts::CertOptions co;
    co.common_name = lib::Sprintf("cert-%d", i);
    co.days = 365;
    // The number fills the last group of the UUID: 7 gives 00000000-0000-4000-8000-000000000007.
    // Each record thus has an id of its own and none replaces another.
    server::tStoredCertificate rec{.UUID = lib::Sprintf("00000000-0000-4000-8000-%012d", i), .Name = co.common_name};
    rec.Cert = *server::encryptSecret(server::testcerts::CertificatePEM(server::testcerts::SelfSigned(key, co)));
    rec.Key = key_pem;
    if (!store.SetCertificate(rec).ok()) return state.SkipWithError("no certificate stored");
  }
  (void)server::TemplateSave(db, server::tTemplate{.ID = "t1", .Name = "Protokol", .Format = "html", .Content = "x"});
  auto log = testutil::CapturedLogger::New();
  server::badges::Options o;
  // The options borrow the database, store and logger; all three are declared before badges and so
  // outlive it.
  o.db = &db;
  o.certificates = &store;
  o.logger = log.logger.get();
  o.dataDir = data;
  server::badges::Badges badges(std::move(o));
  server::HandlerRegistry handlers;
  // The handlers are registered before the server below is built from the registry.
  kestova::testing::RegisterAll(handlers, badges.Handlers());
  kestova::testing::LoggedInTestServer admin(handlers, kestova::testing::FreePort());
  if (!admin.served.status().ok()) return state.SkipWithError("no server");
  for (auto _ : state) {
    auto r = admin.served.Send("GET", "/api/v1/badges");
    if (r.status != 200) state.SkipWithError("badges failed");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time, because the CPU time of the calling thread would leave out work that the server
// does on other threads.
BENCHMARK(BM_BadgesWith500Certificates)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
