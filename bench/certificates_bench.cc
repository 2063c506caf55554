// The local CA's costs per key profile: a new key pair, and a certificate
// signed by a CA key of that profile (a P-256 leaf key, as "sign" makes by
// default). Items per second are keys, respectively certificates.
//   ./build/bench/certificates_bench
#include <benchmark/benchmark.h>

#include <ctime>

#include "server/certificates/ca/ca.h"

namespace {

using namespace kestova;

// The benchmark argument is an index into this list. Both DenseRange(0, 4) calls below cover
// exactly these five entries, so a change in the list's length means changing both.
const char* const kProfiles[] = {"ecdsa-p256", "ecdsa-p384", "rsa-2048", "rsa-4096", "ed25519"};

void BM_GenerateKeyPair(benchmark::State& state) {
  const char* profile = kProfiles[state.range(0)];
  // Shows the profile's name in the results, which would otherwise carry only its index.
  state.SetLabel(profile);
  for (auto _ : state) {
    auto key = server::generateKeyPair(profile);
    if (!key.ok()) state.SkipWithError("key generation failed");
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenerateKeyPair)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

// The CA and the leaf key are made once, outside the measured time. The leaf key stays P-256 for
// every profile, so differences between the rows come from the CA's key.
void BM_SignCertificate(benchmark::State& state) {
  const char* profile = kProfiles[state.range(0)];
  state.SetLabel(profile);
  const lib::Time now = lib::Time::FromUnix(std::time(nullptr));
  auto ca_key = server::generateKeyPair(profile);
  server::CertificateTemplate ca_t;
  ca_t.serialNumber = *server::generateSerialNumber();
  ca_t.subject = {.country = "CZ", .commonName = "Bench CA"};
  ca_t.notBefore = now.Add(-std::chrono::hours(1));
  ca_t.notAfter = now.AddDate(10, 0, 0);
  ca_t.isCA = true;
  // A path length of zero lets this CA sign end certificates but no further CA.
  ca_t.maxPathLen = 0;
  ca_t.keyUsage = server::kKeyUsageDigitalSignature | server::kKeyUsageCertSign | server::kKeyUsageCRLSign;
  ca_t.subjectKeyID = true;
  // No issuer and its own key: the CA certificate is self-signed.
  auto ca = server::createCertificate(ca_t, *ca_key, nullptr, *ca_key);
  auto leaf_key = server::generateKeyPair("ecdsa-p256");
  if (!ca.ok() || !leaf_key.ok()) {
    state.SkipWithError("no CA");
    return;
  }
  server::CertificateTemplate t;
  t.subject = {.country = "CZ", .commonName = "bench.local"};
  // The leaf starts with the CA and ends after one year against the CA's ten, so its validity lies
  // within the CA's.
  t.notBefore = ca_t.notBefore;
  t.notAfter = now.AddDate(1, 0, 0);
  t.keyUsage = server::kKeyUsageDigitalSignature | server::kKeyUsageKeyEncipherment;
  t.extKeyUsage = {server::ExtKeyUsage::kServerAuth};
  t.dnsNames = {"bench.local"};
  t.ipAddresses = {"10.0.0.1"};
  t.crlDistributionPoint = "https://bench.local/crl/Bench_CA.crl";
  for (auto _ : state) {
    // A new serial number for each certificate, as a CA must not repeat one; making it is part of
    // the measured time.
    t.serialNumber = *server::generateSerialNumber();
    auto cert = server::createCertificate(t, *leaf_key, &*ca, *ca_key);
    if (!cert.ok()) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(cert);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignCertificate)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
