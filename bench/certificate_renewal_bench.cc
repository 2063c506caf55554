// The costs of the certificate renewal's two hot paths: one call of a
// client-certificate signer (a handshake pays only for copying the chain),
// and one renewal run over a bucket of N records of which none is due (the
// store is read and decoded whole, every certificate opened and parsed).
//   ./build/bench/certificate_renewal_bench
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/format.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/renewal/renewal.h"
#include "server/certificates/signers/signer.h"
#include "server/certificates/store/certificate_store.h"
#include "server/certificates/store/system_certificate_database.h"
#include "server/core/platform/config/config.h"
#include "server/core/platform/secrets/secrets.h"
#include "server/core/platform/sysdb/sysdb.h"
#include "testutil/testutil.h"

namespace {

using namespace kestova;
using namespace kestova::server;
using namespace std::chrono_literals;

// Both texts are plain PEM; the benchmarks seal them with encryptSecret before they go into a
// record.
struct Issued {
  std::string certPEM, keyPEM;
};

// Without an issuer the certificate is signed with its own key, which makes a root. Otherwise the
// issuer's PEM texts are parsed back and its key signs, so a chain is built by passing each result
// to the next call: Root, then Sub, then client.
Issued Issue(const std::string& cn, bool ca, const Issued* issuer, lib::Time now) {
  auto key = generateKeyPair("ecdsa-p256");
  CertificateTemplate t;
  t.serialNumber = *generateSerialNumber();
  t.subject.commonName = cn;
  // Starting an hour back makes the certificate valid at once; the year ahead keeps the records of
  // the renewal run from being due.
  t.notBefore = now.Add(-1h);
  t.notAfter = now.Add(365 * 24h);
  t.isCA = ca;
  t.keyUsage = ca ? kKeyUsageCertSign : kKeyUsageDigitalSignature;
  t.subjectKeyID = true;
  // Only a starting value: both branches below replace it.
  lib::Result<X509Certificate> cert = lib::Error("unset");
  if (issuer == nullptr) {
    cert = createCertificate(t, *key, nullptr, *key);
  } else {
    auto ic = parseCertificatePEM(issuer->certPEM);
    auto ik = parsePrivateKeyPEM(issuer->keyPEM);
    cert = createCertificate(t, *key, &*ic, *ik);
  }
  return {*encodeCertificatePEM(*cert), *encodePrivateKeyToPEM(*key)};
}

// A system database in a temporary folder with its certificate store.
struct StoreOnDisk {
  // A failed open is kept in ok instead of ending the program, and the other members are built all
  // the same; callers test ok before they use the store.
  StoreOnDisk() {
    SetInstallationKeyMaterial("0123456789abcdef0123456789abcdef");
    SystemDatabaseOptions o;
    o.DataDir = dir.path();
    db = std::make_unique<tSystemDatabase>(dir.Path("system.db"), o);
    ok = db->Open(std::chrono::seconds(5)).ok();
    certdb = std::make_unique<SystemCertificateDatabase>(*db);
    store = std::make_shared<CertificateStore>(*certdb, lib::SystemClock(), nullptr);
  }
  // The order of the members matters. Each is built on the one before, and destruction runs
  // backwards: the store goes first, then its database adapter, then the database, and the folder
  // with the file last.
  testutil::TempDir dir;
  std::unique_ptr<tSystemDatabase> db;
  std::unique_ptr<SystemCertificateDatabase> certdb;
  std::shared_ptr<CertificateStore> store;
  bool ok = false;
};

// The signer is made once, before the loop, so reading the store and unsealing the record at that
// point are not in the measured time.
void BM_SignerCall(benchmark::State& state) {
  StoreOnDisk s;
  const lib::Time now = lib::SystemClock().Now();
  const Issued root = Issue("Root", true, nullptr, now);
  const Issued sub = Issue("Sub", true, &root, now);
  const Issued leaf = Issue("client", false, &sub, now);
  tStoredCertificate r;
  r.UUID = "0a6b0b8e-1111-4111-8111-000000000001";
  r.Name = "client";
  // The whole chain is sealed as one text with the leaf first and each issuer after it, the order
  // in which TLS sends a chain.
  r.Cert = *encryptSecret(leaf.certPEM + sub.certPEM + root.certPEM);
  r.Key = *encryptSecret(leaf.keyPEM);
  tConfig cfg;
  tConfigGroup g;
  g.uuid = "6f1e2d3c-aaaa-4aaa-8aaa-000000000001";
  g.name = "Counters";
  g.datasourceCzEdoklady.certificate = r.UUID;
  // A store that did not open or save gives an error result here, so the single check below covers
  // every failure. The CertificateSigners object is a temporary that ends with this statement,
  // while the signer is called long after.
  auto signer = (s.ok && s.store->setCertificate(r).ok())
                    ? CertificateSigners(*s.store, cfg, nullptr).createSignerForGroup(&g)
                    : lib::Result<TLSCertificateSigner>(lib::Error("no store"));
  if (!signer.ok()) {
    state.SkipWithError(signer.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto id = (*signer)({});
    benchmark::DoNotOptimize(id);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignerCall);

void BM_RenewalRunNothingDue(benchmark::State& state) {
  StoreOnDisk s;
  const lib::Time now = lib::SystemClock().Now();
  const Issued ca = Issue("Local CA", true, nullptr, now);
  const Issued leaf = Issue("leaf", false, &ca, now);
  // Sealed once and copied into every record, so that filling 10,000 records stays cheap; the
  // records differ only in UUID and name.
  const std::string sealed_cert = *encryptSecret(leaf.certPEM + "\n" + ca.certPEM);
  const std::string sealed_key = *encryptSecret(leaf.keyPEM);
  // s.ok is part of the condition, so the first record that cannot be stored ends the filling and
  // the check below reports it.
  for (int i = 0; s.ok && i < state.range(0); ++i) {
    tStoredCertificate r;
    r.UUID = lib::Sprintf("1b000000-0000-4000-8000-%012d", i);
    r.Name = lib::Sprintf("leaf %d", i);
    r.Cert = sealed_cert;
    r.Key = sealed_key;
    r.IssuerUUID = "0a000000-0000-4000-8000-00000000000a";
    r.AutoRenew = true;
    if (!s.store->SetCertificate(r).ok()) s.ok = false;
  }
  if (!s.ok) {
    state.SkipWithError("no store");
    return;
  }
  tConfig cfg;
  CertRenewalOptions o;
  o.config = &cfg;
  o.store = s.store;
  CertRenewalService service(std::move(o));
  for (auto _ : state) {
    if (!service.CheckAndRenewCertificates(lib::Background()).ok()) state.SkipWithError("run failed");
  }
  // An item is a record, not a run: 5 runs over 1,000 records count as 5,000, which makes the
  // rates of the two sizes comparable.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RenewalRunNothingDue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
