/*
 * Starts a Pebble process on loopback for tests and returns once its directory answers over HTTPS.
 * The constructor makes a throwaway CA and a localhost certificate, writes them and a JSON
 * configuration to the temporary directory, then launches the process and polls it. Failures are
 * not thrown but left in error_, which ok() reads, so callers must check ok() before using the
 * object. Process, port and roots stay with the object for its other methods.
 */
#include "server/certificates/acme/testing/pebble.h"

#include <csignal>
#include <vector>

#include "httpclient/httpclient.h"
#include "lib/format.h"
#include "server/certificates/ca/ca.h"
#include "server/certificates/dns01/testing/nameservers.h"
#include "testutil/wait.h"

namespace kestova::server::acme::testing {

using namespace std::chrono_literals;

Pebble::Pebble(int dns_port, Options opts) {
  auto ca_key = generateKeyPair("ecdsa-p256");
  auto key = generateKeyPair("ecdsa-p256");
  lib::Time now = lib::SystemClock().Now();
  CertificateTemplate ct;
  ct.serialNumber = *generateSerialNumber();
  ct.subject.commonName = "Pebble test CA";
  ct.notBefore = now.Add(-1h);
  ct.notAfter = now.Add(48h);
  ct.isCA = true;
  ct.keyUsage = kKeyUsageCertSign | kKeyUsageDigitalSignature;
  ct.subjectKeyID = true;
  auto ca = createCertificate(ct, *ca_key, nullptr, *ca_key);
  CertificateTemplate lt;
  lt.serialNumber = *generateSerialNumber();
  lt.subject.commonName = "localhost";
  lt.notBefore = ct.notBefore;
  lt.notAfter = ct.notAfter;
  lt.keyUsage = kKeyUsageDigitalSignature;
  lt.extKeyUsage = {ExtKeyUsage::kServerAuth};
  lt.dnsNames = {"localhost"};
  lt.ipAddresses = {"127.0.0.1"};
  auto leaf = createCertificate(lt, *key, &*ca, *ca_key);
  if (!ca.ok() || !leaf.ok()) {
    error_ = "test certificates";
    return;
  }
  roots_ = *encodeCertificatePEM(*ca);
  testutil::WriteFile(dir_.Path("cert.pem"), *encodeCertificatePEM(*leaf));
  testutil::WriteFile(dir_.Path("key.pem"), *encodePrivateKeyToPEM(*key));
  // A free port may be taken by another test before pebble binds it: such a
  // start is ended and tried again at other ports.
  for (int attempt = 0;; ++attempt) {
    port_ = FreePort();
    std::string cfg = lib::Sprintf(
        R"({"pebble":{"listenAddress":"127.0.0.1:%d","managementListenAddress":"127.0.0.1:%d","httpPort":%d,)"
        R"("tlsPort":%d,"certificate":%q,"privateKey":%q)",
        port_, FreePort(), FreePort(), FreePort(), dir_.Path("cert.pem"), dir_.Path("key.pem"));
    // The "pebble" object is still open at this point: optional members are appended with a
    // leading comma, and the two braces further down close it and the outer object.
    if (opts.validitySeconds > 0) cfg += lib::Sprintf(R"(,"certificateValidityPeriod":%d)", opts.validitySeconds);
    if (opts.eab)
      cfg += R"(,"externalAccountBindingRequired":true,"externalAccountMACKeys":{"kid-1":"zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"})";
    cfg += "}}";
    testutil::WriteFile(dir_.Path("pebble.json"), cfg);
    std::vector<std::string> env = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0", "NO_PROXY=127.0.0.1,localhost",
                                    "no_proxy=127.0.0.1,localhost"};
    if (!opts.nonceReject.empty()) env.push_back("PEBBLE_WFE_NONCEREJECT=" + opts.nonceReject);
    proc_ = std::make_unique<testutil::Process>(
        std::vector<std::string>{"pebble", "-config", dir_.Path("pebble.json"), "-dnsserver",
                                 lib::Sprintf("127.0.0.1:%d", dns_port)},
        env, dir_.Path("pebble"));
    if (!proc_->ok()) {
      error_ = "pebble did not start (Debian package pebble)";
      return;
    }
    // The client trusts only the test CA made above and goes around any proxy, so the poll reaches
    // the local process itself.
    httpclient::Client http({.Timeout = 5s, .Proxy = httpclient::ProxyMode::kNone, .RootsPEM = roots_});
    bool taken = false;
    const bool ready = testutil::WaitUntil(
        [&] {
          // The output is looked at before the request, because another server may be answering on
          // the contested port. Returning true merely ends the wait early; taken tells this
          // outcome from a real start.
          if ((proc_->out() + proc_->err()).find("address already in use") != std::string::npos) {
            taken = true;
            return true;
          }
          auto r = http.Do(lib::Background(), {.URL = DirectoryURL()});
          return r.ok() && r->Status == 200;
        },
        30s);
    if (ready && !taken) return;
    // Attempts run from 0 to 4, so five starts at most. A timeout without a port clash is final at
    // once, as other ports would not help.
    if (!taken || attempt == 4) {
      error_ = "pebble never served /dir: " + proc_->out() + proc_->err();
      return;
    }
    // The old process is ended and waited for before the next round replaces proc_ and rewrites
    // the configuration.
    proc_->Signal(SIGTERM);
    proc_->Wait();
  }
}

}  // namespace kestova::server::acme::testing
